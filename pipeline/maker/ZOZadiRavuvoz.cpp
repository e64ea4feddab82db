// The maker's JPEG encoder library: grey pages to baseline JPEG with libjpeg-turbo, at the
// quality and the resolution the caller gives, with Huffman tables optimised for the page;
// pages of a million pixels and more in bands on the machine's threads (the same stream). Built as
// ZOZadiRavuvoz.so in the program folder and bound by the core at run time (MakerJpegEncoder).

#include "pipeline/codecs/BandedJpeg.h"
#include "pipeline/maker/MakerJpegRecords.h"
#include "platform/Processors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <vector>

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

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
    unsigned char* output = nullptr; // the stream so far, malloc'd
    std::size_t outputSize = 0;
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

// The stream's bytes in the encoder's output block, which grows as they come and always holds
// what was written so far (the caller frees it whatever happened).
struct MemoryDestination {
    jpeg_destination_mgr base{};
    Encoder* encoder = nullptr;
    std::size_t capacity = 0;
};

constexpr std::size_t kFirstOutputBlock = std::size_t{1} << 20;

void startOutput(j_compress_ptr info) {
    auto& d = *reinterpret_cast<MemoryDestination*>(info->dest);
    std::free(d.encoder->output);
    d.encoder->output = static_cast<unsigned char*>(std::malloc(kFirstOutputBlock));
    d.encoder->outputSize = 0;
    if (d.encoder->output == nullptr) {
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
    }
    d.capacity = kFirstOutputBlock;
    d.base.next_output_byte = d.encoder->output;
    d.base.free_in_buffer = d.capacity;
}

boolean growOutput(j_compress_ptr info) {
    auto& d = *reinterpret_cast<MemoryDestination*>(info->dest);
    const std::size_t grown = d.capacity * 2;
    auto* block = static_cast<unsigned char*>(std::realloc(d.encoder->output, grown));
    if (block == nullptr) {
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
    }
    d.encoder->output = block;
    d.base.next_output_byte = block + d.capacity;
    d.base.free_in_buffer = grown - d.capacity;
    d.capacity = grown;
    return TRUE;
}

void finishOutput(j_compress_ptr info) {
    auto& d = *reinterpret_cast<MemoryDestination*>(info->dest);
    d.encoder->outputSize = d.capacity - d.base.free_in_buffer;
}

void setDestination(jpeg_compress_struct& info, MemoryDestination& destination, Encoder& encoder) {
    destination.encoder = &encoder;
    destination.base.init_destination = startOutput;
    destination.base.empty_output_buffer = growOutput;
    destination.base.term_destination = finishOutput;
    info.dest = &destination.base;
}

// The settings of every compression of a page: the whole page's and each band's alike.
void setUp(jpeg_compress_struct& info, const Encoder& encoder, JDIMENSION rows) {
    info.image_width = encoder.width;
    info.image_height = rows;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, static_cast<int>(encoder.quality), TRUE);
    info.optimize_coding = TRUE; // Huffman tables made for the page
    info.write_JFIF_header = TRUE;
    info.density_unit = 1; // dots per inch
    info.X_density = static_cast<UINT16>(encoder.xDensity);
    info.Y_density = static_cast<UINT16>(encoder.yDensity);
}

// The page whole, row by row. Only C objects live here, so the long jump on a libjpeg error
// skips no destructor; the output block lives in the encoder, not in a local.
bool compressWhole(Encoder& encoder, const MakerJpegImage& image) {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    MemoryDestination destination;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    errors.base.emit_message = onJpegMessage;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof(info));
    setDestination(info, destination, encoder);
    setUp(info, encoder, image.height);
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

// The page as the banded compression takes it.
class GreyPage final : public quillet::JpegBandedPage {
public:
    GreyPage(Encoder& encoder, const MakerJpegImage& image) : encoder_(encoder), image_(image) {}

    std::int32_t width() const override { return static_cast<std::int32_t>(image_.width); }
    std::int32_t height() const override { return static_cast<std::int32_t>(image_.height); }
    void setUp(jpeg_compress_struct& info, JDIMENSION rows) const override {
        ::setUp(info, encoder_, rows);
    }
    void bandRows(std::int32_t first, std::int32_t count, std::vector<std::uint8_t>&,
                  JSAMPROW* rows) const override {
        for (std::int32_t r = 0; r < count; ++r) {
            rows[r] = const_cast<JSAMPROW>(image_.pixels) +
                      static_cast<std::size_t>(first + r) * image_.bytesPerRow;
        }
    }
    void setDestination(jpeg_compress_struct& info) override {
        ::setDestination(info, destination_, encoder_);
    }

private:
    Encoder& encoder_;
    const MakerJpegImage& image_;
    MemoryDestination destination_;
};

// The library's threads for one page: started at the page's first run of parts, kept for its
// further runs, and joined when the page is done, before the library's call returns.
// They run on stacks of kHelperStack bytes. glibc keeps the stacks of ended threads for the
// next ones only up to 40 MiB in all, which the default of 8 MiB fills after five; beyond that
// every page's helpers mapped their stacks afresh and unmapped them again, and each unmapping
// stops every other thread of the process (the transfer of the next page among them) to flush
// its address translations.
class PageThreads final : public quillet::JpegBandRunner {
public:
    PageThreads() = default;
    PageThreads(const PageThreads&) = delete;
    PageThreads& operator=(const PageThreads&) = delete;
    ~PageThreads() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (const pthread_t helper : helpers_) {
            ::pthread_join(helper, nullptr);
        }
    }

    std::size_t threads() const override { return threads_; }

    void run(std::size_t parts, Part part, void* context) override {
        if (!started_) {
            started_ = true;
            startHelpers(std::min(threads_, parts));
        }
        {
            std::lock_guard lock(mutex_);
            next_ = 0;
            parts_ = parts;
            part_ = part;
            context_ = context;
            busy_ = helpers_.size();
            ++round_;
        }
        wake_.notify_all();
        takeParts();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    // Up to `wanted` threads in all, the calling one included; fewer when no more can be had,
    // and the calling thread takes what they do not.
    void startHelpers(std::size_t wanted) {
        if (wanted < 2) {
            return;
        }
        pthread_attr_t attributes;
        if (::pthread_attr_init(&attributes) != 0) {
            return;
        }
        try {
            if (::pthread_attr_setstacksize(&attributes, kHelperStack) == 0) {
                helpers_.reserve(wanted - 1);
                while (helpers_.size() + 1 < wanted) {
                    pthread_t helper;
                    if (::pthread_create(&helper, &attributes, &PageThreads::onHelper, this) != 0) {
                        break;
                    }
                    helpers_.push_back(helper);
                }
            }
        } catch (...) {
            // reserve() failed before any helper started
        }
        ::pthread_attr_destroy(&attributes);
    }

    void takeParts() {
        for (std::size_t i = next_++; i < parts_; i = next_++) {
            part_(context_, i);
        }
    }

    static void* onHelper(void* threads) {
        static_cast<PageThreads*>(threads)->serve();
        return nullptr;
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
                if (stopping_) {
                    return;
                }
                seen = round_;
            }
            takeParts();
            std::lock_guard lock(mutex_);
            if (--busy_ == 0) {
                done_.notify_one();
            }
        }
    }

    static constexpr std::size_t kMostThreads = 64;
    static constexpr std::size_t kHelperStack = std::size_t{1} << 20;
    const std::size_t threads_ = std::min(quillet::processorsToRunOn(), kMostThreads);
    std::vector<pthread_t> helpers_;
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable wake_; // a new round, or the end
    std::condition_variable done_; // every helper has left the round
    std::uint64_t round_ = 0;
    std::size_t busy_ = 0; // helpers still in the round
    bool stopping_ = false;
    // The round's parts; set under mutex_ while no helper is in a round.
    std::atomic<std::size_t> next_{0};
    std::size_t parts_ = 0;
    Part part_ = nullptr;
    void* context_ = nullptr;
};

// Large pages in bands on the machine's threads, others whole: the same stream either way.
bool compress(Encoder& encoder, const MakerJpegImage& image) {
    try {
        GreyPage page(encoder, image);
        PageThreads threads;
        std::string error;
        switch (quillet::compressInBands(page, threads, error)) {
        case quillet::JpegBandsResult::Written:
            return true;
        case quillet::JpegBandsResult::WriteFailed:
            return false;
        case quillet::JpegBandsResult::NotBanded:
            break;
        }
    } catch (...) {
        // Coded whole below.
    }
    return compressWhole(encoder, image);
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
    if (!compress(encoder, *image)) {
        std::free(encoder.output);
        encoder.output = nullptr;
        encoder.outputSize = 0;
        return 0;
    }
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
