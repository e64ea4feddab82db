// GIF through giflib: written as a 2-colour palette for 1-bit pages, a 256-grey palette for
// grey pages and a 256-colour median-cut palette (GifQuantizeBuffer) for colour. Read: the
// first image of the file on its logical screen. giflib reports through error codes only;
// their texts go to the call's error text.

#include "pipeline/codecs/GifCodec.h"

#include "pipeline/codecs/CodecFile.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>
#include <vector>

namespace quillet {

namespace {

std::string gifError(const char* what, int code) {
    const char* text = GifErrorString(code);
    return std::string(what) + ": " + (text != nullptr ? text : "unknown giflib error");
}

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

int readMemory(GifFileType* gif, GifByteType* buffer, int size) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    if (size <= 0) {
        return 0;
    }
    const std::size_t count =
        std::min(static_cast<std::size_t>(size), reader->size - reader->offset);
    std::memcpy(buffer, reader->data + reader->offset, count);
    reader->offset += count;
    return static_cast<int>(count);
}

int writeFile(GifFileType* gif, const GifByteType* data, int size) {
    auto* out = static_cast<OutputFile*>(gif->UserData);
    return size > 0 && out->write(data, static_cast<std::size_t>(size)) ? size : 0;
}

class OpenedGif {
public:
    explicit OpenedGif(GifFileType* gif) : gif_(gif) {}
    ~OpenedGif() {
        if (gif_ != nullptr) {
            int ignored = 0;
            DGifCloseFile(gif_, &ignored);
        }
    }
    OpenedGif(const OpenedGif&) = delete;
    OpenedGif& operator=(const OpenedGif&) = delete;
    GifFileType* get() const { return gif_; }

private:
    GifFileType* gif_;
};

class WrittenGif {
public:
    explicit WrittenGif(GifFileType* gif) : gif_(gif) {}
    ~WrittenGif() {
        if (gif_ != nullptr) {
            int ignored = 0;
            EGifCloseFile(gif_, &ignored);
        }
    }
    WrittenGif(const WrittenGif&) = delete;
    WrittenGif& operator=(const WrittenGif&) = delete;
    GifFileType* get() const { return gif_; }
    // Writes the trailer; the giflib error code on failure, else 0.
    int close() {
        int code = 0;
        const int result = EGifCloseFile(gif_, &code);
        gif_ = nullptr;
        return result == GIF_OK ? 0 : (code != 0 ? code : E_GIF_ERR_CLOSE_FAILED);
    }

private:
    GifFileType* gif_;
};

class GifCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override {
        return head.size() >= 6 && std::memcmp(head.data(), "GIF", 3) == 0 &&
               (std::memcmp(head.data() + 3, "87a", 3) == 0 ||
                std::memcmp(head.data() + 3, "89a", 3) == 0);
    }

    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (index != 0) {
            error = "only the first image of a GIF file is read";
            return ImageStatus::InvalidParameter;
        }
        if (!recognises(bytes)) {
            error = "not a GIF file";
            return ImageStatus::UnknownImageFormat;
        }
        MemoryReader reader{bytes.data(), bytes.size(), 0};
        int code = 0;
        OpenedGif gif(DGifOpen(&reader, readMemory, &code));
        if (gif.get() == nullptr) {
            error = gifError("cannot open GIF", code);
            return ImageStatus::CorruptData;
        }
        GifFileType* g = gif.get();
        if (g->SWidth <= 0 || g->SHeight <= 0) {
            error = "GIF screen without a size";
            return ImageStatus::CorruptData;
        }
        if (g->SWidth > limits.maxWidth || g->SHeight > limits.maxHeight) {
            error = "GIF screen exceeds the limits";
            return ImageStatus::TooLarge;
        }
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(g, &record) == GIF_ERROR) {
                error = gifError("cannot read GIF record", g->Error);
                return ImageStatus::CorruptData;
            }
            if (record == TERMINATE_RECORD_TYPE) {
                error = "GIF file without an image";
                return ImageStatus::CorruptData;
            }
            if (record == EXTENSION_RECORD_TYPE) {
                int extension = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(g, &extension, &block) == GIF_ERROR) {
                    error = gifError("cannot read GIF extension", g->Error);
                    return ImageStatus::CorruptData;
                }
                while (block != nullptr) {
                    if (DGifGetExtensionNext(g, &block) == GIF_ERROR) {
                        error = gifError("cannot read GIF extension", g->Error);
                        return ImageStatus::CorruptData;
                    }
                }
                continue;
            }
            if (record == IMAGE_DESC_RECORD_TYPE) {
                return readImage(g, limits, frame, error);
            }
        }
    }

    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        if (parameter) {
            error = "the GIF encoder takes no parameters";
            return ImageStatus::InvalidParameter;
        }
        const std::int32_t width = frame.width();
        const std::int32_t height = frame.height();
        const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

        std::vector<GifColorType> colours;
        std::vector<GifByteType> indices; // colour pages only: the quantised image
        std::vector<GifByteType> line;
        try {
            line.resize(static_cast<std::size_t>(width));
            if (frame.format() == PixelFormat::Bilevel) {
                const GifByteType zero = frame.zeroIsWhite ? 255 : 0;
                const auto one = static_cast<GifByteType>(255 - zero);
                colours = {{zero, zero, zero}, {one, one, one}};
            } else if (frame.format() == PixelFormat::Grey8) {
                colours.resize(256);
                for (std::size_t i = 0; i < 256; ++i) {
                    const auto v = static_cast<GifByteType>(i);
                    colours[i] = {v, v, v};
                }
            } else {
                colours.resize(256);
                indices.resize(pixels);
                std::vector<GifByteType> red(pixels), green(pixels), blue(pixels);
                const bool argb = frame.format() == PixelFormat::Argb32;
                std::size_t at = 0;
                for (std::int32_t y = 0; y < height; ++y) {
                    const std::uint8_t* in = frame.row(y);
                    for (std::int32_t x = 0; x < width; ++x, ++at) {
                        const std::uint8_t* p = in + (argb ? 4 : 3) * x;
                        red[at] = argb ? p[2] : p[0];
                        green[at] = p[1];
                        blue[at] = argb ? p[0] : p[2];
                    }
                }
                int size = 256;
                if (GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      &size, red.data(), green.data(), blue.data(), indices.data(),
                                      colours.data()) == GIF_ERROR) {
                    error = "cannot reduce the image to 256 colours";
                    return ImageStatus::OutOfMemory;
                }
            }
        } catch (...) {
            error = "out of memory for the GIF encoder";
            return ImageStatus::OutOfMemory;
        }

        OutputFile out;
        if (const auto status = out.open(path, error); status != ImageStatus::Ok) {
            return status;
        }
        int code = 0;
        WrittenGif gif(EGifOpen(&out, writeFile, &code));
        if (gif.get() == nullptr) {
            error = gifError("cannot start GIF", code);
            return ImageStatus::IoError;
        }
        GifFileType* g = gif.get();
        const int bits = colours.size() == 2 ? 1 : 8;
        ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
        if (map == nullptr) {
            error = "out of memory for the GIF colour map";
            return ImageStatus::OutOfMemory;
        }
        const bool started = EGifPutScreenDesc(g, width, height, bits, 0, map) == GIF_OK &&
                             EGifPutImageDesc(g, 0, 0, width, height, false, nullptr) == GIF_OK;
        GifFreeMapObject(map);
        if (!started) {
            error = gifError("cannot write GIF header", g->Error);
            return ImageStatus::IoError;
        }
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* in = frame.row(y);
            if (frame.format() == PixelFormat::Bilevel) {
                for (std::int32_t x = 0; x < width; ++x) {
                    line[static_cast<std::size_t>(x)] = in[x / 8] >> (7 - x % 8) & 1;
                }
            } else if (frame.format() == PixelFormat::Grey8) {
                std::memcpy(line.data(), in, line.size());
            } else {
                std::memcpy(line.data(), indices.data() + static_cast<std::size_t>(y) * line.size(),
                            line.size());
            }
            if (EGifPutLine(g, line.data(), width) == GIF_ERROR) {
                error = gifError("cannot write GIF pixels", g->Error);
                return ImageStatus::IoError;
            }
        }
        if (const int closeCode = gif.close(); closeCode != 0) {
            error = gifError("cannot complete GIF", closeCode);
            return ImageStatus::IoError;
        }
        return out.commit(error);
    }

private:
    static ImageStatus readImage(GifFileType* g, const DecodeLimits& limits, ImageFrame& frame,
                                 std::string& error) {
        if (DGifGetImageDesc(g) == GIF_ERROR) {
            error = gifError("cannot read GIF image descriptor", g->Error);
            return ImageStatus::CorruptData;
        }
        const GifImageDesc& desc = g->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > limits.maxWidth ||
            desc.Height > limits.maxHeight) {
            error = "GIF image size out of range";
            return desc.Width > 0 && desc.Height > 0 ? ImageStatus::TooLarge
                                                     : ImageStatus::CorruptData;
        }
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
        if (map == nullptr || map->ColorCount <= 0 || map->Colors == nullptr) {
            error = "GIF image without a colour map";
            return ImageStatus::CorruptData;
        }
        const auto count = static_cast<std::size_t>(std::min(map->ColorCount, 256));
        bool grey = true;
        for (std::size_t i = 0; i < count; ++i) {
            const GifColorType& c = map->Colors[i];
            grey = grey && c.Red == c.Green && c.Green == c.Blue;
        }
        const GifColorType& first = map->Colors[0];
        const bool bilevel = grey && count == 2 &&
                             ((first.Red == 0 && map->Colors[1].Red == 255) ||
                              (first.Red == 255 && map->Colors[1].Red == 0));
        const PixelFormat format = bilevel ? PixelFormat::Bilevel
                                   : grey  ? PixelFormat::Grey8
                                           : PixelFormat::Rgb24;
        if (const auto status = frame.allocate(g->SWidth, g->SHeight, format, limits, true);
            status != ImageStatus::Ok) {
            error = "GIF image too large or out of memory";
            return status;
        }
        frame.zeroIsWhite = bilevel && first.Red == 255;
        std::vector<GifPixelType> line;
        try {
            line.resize(static_cast<std::size_t>(desc.Width));
        } catch (...) {
            frame = ImageFrame();
            return ImageStatus::OutOfMemory;
        }
        if (g->SBackGroundColor >= 0 && static_cast<std::size_t>(g->SBackGroundColor) < count &&
            (desc.Left != 0 || desc.Top != 0 || desc.Width < g->SWidth ||
             desc.Height < g->SHeight)) {
            for (std::int32_t y = 0; y < frame.height(); ++y) {
                putRun(frame, y, 0, frame.width(), nullptr,
                       static_cast<GifPixelType>(g->SBackGroundColor), map, count);
            }
        }
        static constexpr int kStart[] = {0, 4, 2, 1};
        static constexpr int kStep[] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int start = desc.Interlace ? kStart[pass] : 0;
            const int step = desc.Interlace ? kStep[pass] : 1;
            for (int r = start; r < desc.Height; r += step) {
                if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) {
                    error = gifError("cannot read GIF pixels", g->Error);
                    frame = ImageFrame();
                    return ImageStatus::CorruptData;
                }
                const int y = desc.Top + r;
                if (y < 0 || y >= frame.height() || desc.Left >= frame.width()) {
                    continue;
                }
                const int run = std::min(desc.Width, frame.width() - desc.Left);
                putRun(frame, y, desc.Left, run, line.data(), 0, map, count);
            }
        }
        return ImageStatus::Ok;
    }

    // Stores `length` pixels at (x, y): the indices in `line`, or `fill` when `line` is null.
    static void putRun(ImageFrame& frame, int y, int x0, int length, const GifPixelType* line,
                       GifPixelType fill, const ColorMapObject* map, std::size_t count) {
        std::uint8_t* out = frame.row(y);
        for (int i = 0; i < length; ++i) {
            const int x = x0 + i;
            std::size_t entry = line != nullptr ? line[i] : fill;
            if (entry >= count) {
                entry = 0;
            }
            const GifColorType& c = map->Colors[entry];
            switch (frame.format()) {
            case PixelFormat::Bilevel: {
                const auto mask = static_cast<std::uint8_t>(0x80 >> (x % 8));
                if (entry != 0) {
                    out[x / 8] = static_cast<std::uint8_t>(out[x / 8] | mask);
                } else {
                    out[x / 8] = static_cast<std::uint8_t>(out[x / 8] & ~mask);
                }
                break;
            }
            case PixelFormat::Grey8:
                out[x] = c.Red;
                break;
            default:
                out[3 * x] = c.Red;
                out[3 * x + 1] = c.Green;
                out[3 * x + 2] = c.Blue;
                break;
            }
        }
    }
};

} // namespace

const ImageCodec& gifCodec() {
    static const GifCodec codec;
    return codec;
}

} // namespace quillet
