// The maker's JPEG encoder library: grey pages to baseline JPEG with libjpeg-turbo, at the
// quality and the resolution the caller gives. Built as ZOZadiRavuvoz.so in the program folder
// and bound by the core at run time (MakerJpegEncoder).

#include "pipeline/maker/MakerJpegRecords.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <jpeglib.h>

#define QUILLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using quillet::MakerJpegImage;
using quillet::MakerJpegStream;

// Largest page side JPEG can describe; the JFIF density fields are 16 bits wide.
constexpr std::uint32_t kMaxSide = JPEG_MAX_DIMENSION;
constexpr std::uint32_t kMaxDensity = 65535;

// One encoder and its one output stream. The stream record comes first, so the address handed
// out as the stream is also the address of the encoder.
struct Encoder {
    MakerJpegStream stream{};
    std::uint32_t quality = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t xDensity = 0;
    std::uint32_t yDensity = 0;
    unsigned char* output = nullptr; // libjpeg's memory destination, malloc'd by libjpeg
    unsigned long outputSize = 0;
};
static_assert(offsetof(Encoder, stream) == 0);

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

extern "C" void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}
extern "C" void onJpegMessage(j_common_ptr, int) {}

// Runs the whole compression. Only C objects live here, so the long jump on a libjpeg error
// skips no destructor; the output buffer lives in the encoder, not in a local.
bool compress(Encoder& encoder, const MakerJpegImage& image) {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    errors.base.emit_message = onJpegMessage;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&info);
        std::free(encoder.output);
        encoder.output = nullptr;
        encoder.outputSize = 0;
        return false;
    }
    jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof(info));
    jpeg_mem_dest(&info, &encoder.output, &encoder.outputSize);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, static_cast<int>(encoder.quality), TRUE);
    info.write_JFIF_header = TRUE;
    info.density_unit = 1; // dots per inch
    info.X_density = static_cast<UINT16>(encoder.xDensity);
    info.Y_density = static_cast<UINT16>(encoder.yDensity);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels) +
                       static_cast<std::size_t>(info.next_scanline) * image.bytesPerRow;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

QUILLET_EXPORT void* VMMallocJpeg(std::uint32_t mode, std::uint32_t sampleBits,
                                  std::uint32_t components, std::uint32_t quality,
                                  std::uint32_t options, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t xResolution, std::uint32_t yResolution) noexcept {
    (void)mode;
    (void)options;
    if (sampleBits != 8 || components != 1 || quality > 100)
        return nullptr;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return nullptr;
    if (xResolution > kMaxDensity || yResolution > kMaxDensity)
        return nullptr;
    auto* encoder = new (std::nothrow) Encoder;
    if (encoder == nullptr)
        return nullptr;
    encoder->quality = quality;
    encoder->width = width;
    encoder->height = height;
    encoder->xDensity = xResolution;
    encoder->yDensity = yResolution;
    return encoder;
}

QUILLET_EXPORT MakerJpegStream* VMMallocStream(void* handle) noexcept {
    if (handle == nullptr)
        return nullptr;
    return &static_cast<Encoder*>(handle)->stream;
}

QUILLET_EXPORT int ZOZadiRavuvozToStr(const MakerJpegImage* image, MakerJpegStream* stream,
                                      std::uint32_t target) noexcept {
    (void)target;
    if (image == nullptr || stream == nullptr)
        return 0;
    auto& encoder = *reinterpret_cast<Encoder*>(stream);
    if (image->pixels == nullptr || image->bitsPerPixel != 8 || image->width != encoder.width ||
        image->height != encoder.height || image->rowsToEncode != image->height ||
        image->bytesPerRow < image->width)
        return 0;
    if (encoder.output != nullptr) { // a second encoding replaces the first
        std::free(encoder.output);
        encoder.output = nullptr;
        encoder.outputSize = 0;
    }
    stream->jpegBytes = nullptr;
    stream->jpegByteCount = 0;
    if (!compress(encoder, *image))
        return 0;
    if (encoder.outputSize > UINT32_MAX)
        return 0;
    stream->jpegBytes = encoder.output;
    stream->jpegByteCount = static_cast<std::uint32_t>(encoder.outputSize);
    return 1;
}

QUILLET_EXPORT void VMFreeStream(MakerJpegStream* stream) noexcept {
    if (stream == nullptr)
        return;
    auto& encoder = *reinterpret_cast<Encoder*>(stream);
    std::free(encoder.output);
    encoder.output = nullptr;
    encoder.outputSize = 0;
    stream->jpegBytes = nullptr;
    stream->jpegByteCount = 0;
}

QUILLET_EXPORT void VMFreeJpeg(MakerJpegStream* stream) noexcept {
    if (stream == nullptr)
        return;
    auto* encoder = reinterpret_cast<Encoder*>(stream);
    std::free(encoder->output);
    delete encoder;
}
