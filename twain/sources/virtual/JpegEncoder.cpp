/*
 * Compresses a grey or colour page to JPEG in memory with libjpeg and copies the result into the
 * caller's vector. A fatal libjpeg error comes back as a longjmp to one recovery point in
 * encodeJpeg, which hands on the formatted message.
 */
#include "twain/sources/virtual/PageEncoders.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace quillet::virtualscanner {

namespace {

// base has to stay the first member: libjpeg holds only a pointer to it, and onError casts that
// pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr, int) {}

} // namespace

bool encodeJpeg(const PageImage& page, int quality, std::vector<std::uint8_t>& out,
                std::string& error, std::uint32_t xDpi, std::uint32_t yDpi) {
    if (page.kind == PixelKind::Bw || page.width == 0 || page.height == 0) {
        error = "JPEG needs a grey or colour page";
        return false;
    }
    jpeg_compress_struct info{};
    ErrorManager manager{};
    info.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = onError;
    manager.base.emit_message = onMessage;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    // Only C objects live between setjmp and the calls it guards.
    if (setjmp(manager.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        error = manager.message;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = page.width;
    info.image_height = page.height;
    info.input_components = samplesPerPixel(page.kind);
    info.in_color_space = page.kind == PixelKind::Rgb ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space and reset the density to 1:1, so this call goes after
    // the one and before the other.
    jpeg_set_defaults(&info);
    // Quality is clamped, 0 to 1 and 150 to 100; TRUE keeps the quantisation tables within
    // baseline's 8 bits.
    jpeg_set_quality(&info, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
    if (xDpi > 0 && yDpi > 0 && xDpi <= 0xFFFF && yDpi <= 0xFFFF) {
        info.density_unit = 1; // dots per inch
        info.X_density = static_cast<UINT16>(xDpi);
        info.Y_density = static_cast<UINT16>(yDpi);
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(page.row(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);

    bool ok = true;
    try {
        // jpeg_finish_compress has set buffer and size to the finished stream. The bytes are
        // copied because libjpeg allocated the buffer with malloc.
        out.assign(buffer, buffer + size);
    } catch (...) {
        ok = false;
        error = "out of memory";
    }
    std::free(buffer);
    return ok;
}

} // namespace quillet::virtualscanner
