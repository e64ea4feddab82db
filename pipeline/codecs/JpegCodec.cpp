// JPEG through libjpeg-turbo: grey pages as one-component JPEG, colour as YCbCr (4:2:0), the
// resolution in the JFIF density in dots per inch; quality from EncoderQuality, else 75; the
// fast integer DCT.
// Every libjpeg error, and every warning of corrupt data, ends in a longjmp back to the call
// that set it, right around the calls.

#include "pipeline/codecs/JpegCodec.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderPool.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <memory>
// after jpeglib.h, which it needs
#include <jerror.h>
#include <vector>

// libjpeg's entropy coder module, as its internal header declares it (the pointer to it is part
// of the public compression record): the banded coding replaces it by one that keeps blocks.
struct jpeg_entropy_encoder {
    void (*start_pass)(j_compress_ptr info, boolean gatherStatistics);
    boolean (*encode_mcu)(j_compress_ptr info, JBLOCKROW* blocks);
    void (*finish_pass)(j_compress_ptr info);
};

namespace quillet {

namespace {

constexpr int kDefaultQuality = 75;
// Progressive files can make the decoder walk the whole image once per scan; real files have
// a dozen scans, hostile ones thousands.
constexpr int kMaxScans = 500;

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
    std::string* error;
};

[[noreturn]] void raiseError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    manager->error->assign(text);
    std::longjmp(manager->escape, 1);
}

// Warnings (level -1) mean corrupt or missing data, such as a file cut short, which libjpeg
// would paper over with grey; they fail the call like errors. Trace messages are dropped.
void onMessage(j_common_ptr info, int level) {
    if (level < 0) {
        raiseError(info);
    }
}

void watchScans(j_common_ptr info) {
    if (info->is_decompressor) {
        auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
        if (decoder->input_scan_number > kMaxScans) {
            auto* manager = reinterpret_cast<ErrorManager*>(info->err);
            manager->error->assign("too many progressive scans");
            std::longjmp(manager->escape, 1);
        }
    }
}

void installErrors(ErrorManager& manager, std::string& error) {
    jpeg_std_error(&manager.base);
    manager.base.error_exit = raiseError;
    manager.base.emit_message = onMessage;
    manager.error = &error;
}

double dpiOf(UINT8 unit, UINT16 density) {
    if (density == 0 || unit == 0) {
        return 96.0;
    }
    return unit == 2 ? density * 2.54 : density;
}

UINT16 densityOf(double dpi) {
    return dpi < 1 ? 96 : dpi > 65535 ? 65535 : static_cast<UINT16>(dpi + 0.5);
}

// The state of one decode, kept out of the frame so that a longjmp leaves nothing half-owned
// on the stack of the function that called setjmp.
struct Decoder {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    jpeg_progress_mgr progress{};
    ImageFrame frame;
    std::vector<JSAMPROW> rows;
};

bool runDecode(Decoder& d, std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
               ImageStatus& status) {
    if (setjmp(d.errors.escape) != 0) {
        status = ImageStatus::CorruptData;
        return false;
    }
    jpeg_create_decompress(&d.info);
    d.info.mem->max_memory_to_use = static_cast<long>(limits.maxPixelBytes);
    d.progress.progress_monitor = watchScans;
    d.info.progress = &d.progress;
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.info, TRUE);
    PixelFormat format = PixelFormat::Rgb24;
    if (d.info.jpeg_color_space == JCS_GRAYSCALE) {
        d.info.out_color_space = JCS_GRAYSCALE;
        format = PixelFormat::Grey8;
    } else if (d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK) {
        d.errors.error->assign("CMYK JPEG is not supported");
        status = ImageStatus::NotImplemented;
        return false;
    } else {
        d.info.out_color_space = JCS_RGB;
    }
    status = d.frame.allocate(
        static_cast<std::int32_t>(std::min<JDIMENSION>(d.info.image_width, 1u << 30)),
        static_cast<std::int32_t>(std::min<JDIMENSION>(d.info.image_height, 1u << 30)), format,
        limits);
    if (status != ImageStatus::Ok) {
        d.errors.error->assign("JPEG image too large or out of memory");
        return false;
    }
    d.frame.xDpi = dpiOf(d.info.density_unit, d.info.X_density);
    d.frame.yDpi = dpiOf(d.info.density_unit, d.info.Y_density);
    jpeg_start_decompress(&d.info);
    if (d.info.output_width != static_cast<JDIMENSION>(d.frame.width()) ||
        d.info.output_height != static_cast<JDIMENSION>(d.frame.height())) {
        d.errors.error->assign("JPEG output size differs from its header");
        status = ImageStatus::CorruptData;
        return false;
    }
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = d.frame.row(static_cast<std::int32_t>(d.info.output_scanline));
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    status = ImageStatus::Ok;
    return true;
}

// libjpeg's coded bytes gathered in large blocks for the output file: libjpeg's own stdio
// destination hands the file 4 KiB at a time.
struct FileDestination {
    jpeg_destination_mgr base{};
    OutputFile* out = nullptr;
    std::vector<JOCTET> block;
};

constexpr std::size_t kDestinationBlock = std::size_t{1} << 20;

void startDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    d->base.next_output_byte = d->block.data();
    d->base.free_in_buffer = d->block.size();
}

boolean emptyDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    if (!d->out->write(d->block.data(), d->block.size())) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
    startDestination(info);
    return TRUE;
}

void finishDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<FileDestination*>(info->dest);
    if (!d->out->write(d->block.data(), d->block.size() - d->base.free_in_buffer)) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
}

struct Encoder {
    jpeg_compress_struct info{};
    FileDestination destination;
    ErrorManager errors{};
    std::vector<std::uint8_t> row; // bilevel pages: one row widened to grey
    std::vector<JSAMPROW> rows;    // other pages: every row
};

bool runEncode(Encoder& e, const ImageFrame& frame, int quality, OutputFile& out) {
    if (setjmp(e.errors.escape) != 0) {
        return false;
    }
    jpeg_create_compress(&e.info);
    e.destination.out = &out;
    e.destination.base.init_destination = startDestination;
    e.destination.base.empty_output_buffer = emptyDestination;
    e.destination.base.term_destination = finishDestination;
    e.info.dest = &e.destination.base;
    e.info.image_width = static_cast<JDIMENSION>(frame.width());
    e.info.image_height = static_cast<JDIMENSION>(frame.height());
    const PixelFormat format = frame.format();
    const bool grey = format == PixelFormat::Bilevel || format == PixelFormat::Grey8;
    e.info.input_components = grey ? 1 : format == PixelFormat::Rgb24 ? 3 : 4;
    e.info.in_color_space = grey                           ? JCS_GRAYSCALE
                            : format == PixelFormat::Rgb24 ? JCS_EXT_RGB
                                                           : JCS_EXT_BGRA;
    jpeg_set_defaults(&e.info);
    jpeg_set_quality(&e.info, quality, TRUE);
    // The fast integer DCT, as tjCompress2 uses by default; at the qualities the program writes
    // its error is far below the quantisation's.
    e.info.dct_method = JDCT_IFAST;
    e.info.write_JFIF_header = TRUE;
    e.info.density_unit = 1;
    e.info.X_density = densityOf(frame.xDpi);
    e.info.Y_density = densityOf(frame.yDpi);
    jpeg_start_compress(&e.info, TRUE);
    if (format != PixelFormat::Bilevel) {
        // All rows in one call, so libjpeg takes them a whole MCU row at a time.
        for (std::int32_t y = 0; y < frame.height(); ++y) {
            e.rows[static_cast<std::size_t>(y)] = const_cast<JSAMPROW>(frame.row(y));
        }
        while (e.info.next_scanline < e.info.image_height) {
            jpeg_write_scanlines(&e.info, e.rows.data() + e.info.next_scanline,
                                 e.info.image_height - e.info.next_scanline);
        }
    }
    while (e.info.next_scanline < e.info.image_height) {
        const auto y = static_cast<std::int32_t>(e.info.next_scanline);
        const std::uint8_t* bits = frame.row(y);
        const std::uint8_t one = frame.zeroIsWhite ? 0 : 255;
        for (std::int32_t x = 0; x < frame.width(); ++x) {
            const bool set = (bits[x / 8] >> (7 - x % 8) & 1) != 0;
            e.row[static_cast<std::size_t>(x)] = set ? one : static_cast<std::uint8_t>(255 - one);
        }
        JSAMPROW row = e.row.data();
        jpeg_write_scanlines(&e.info, &row, 1);
    }
    jpeg_finish_compress(&e.info);
    return true;
}

// ---- a page coded in bands side by side -------------------------------------------------------
//
// The page is cut into bands of whole MCU rows, each compressed on its own on the encoder pool
// up to its quantised blocks, which go straight into the page's coefficient arrays; the page's
// coefficients are then entropy-coded once, in order, with the markers and tables a compression
// of the whole page writes. The file is the same, byte for byte: colour conversion, the simple
// (box) downsampling and the DCT of an MCU row look at no pixel outside it, the bottom edge is
// padded only in the last band, as in the whole page, and only the entropy coding (its DC
// prediction and its bits) runs across MCU rows.

// The settings every compression of a page starts from, the bands' and the page's alike.
void setUpCompression(jpeg_compress_struct& info, const ImageFrame& frame, JDIMENSION height,
                      int quality) {
    info.image_width = static_cast<JDIMENSION>(frame.width());
    info.image_height = height;
    const PixelFormat format = frame.format();
    const bool grey = format == PixelFormat::Bilevel || format == PixelFormat::Grey8;
    info.input_components = grey ? 1 : format == PixelFormat::Rgb24 ? 3 : 4;
    info.in_color_space = grey                           ? JCS_GRAYSCALE
                          : format == PixelFormat::Rgb24 ? JCS_EXT_RGB
                                                         : JCS_EXT_BGRA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // The fast integer DCT, as tjCompress2 uses by default; at the qualities the program writes
    // its error is far below the quantisation's.
    info.dct_method = JDCT_IFAST;
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;
    info.X_density = densityOf(frame.xDpi);
    info.Y_density = densityOf(frame.yDpi);
}

// Bilevel rows widened to grey, as the encoder takes them: a set bit is `one`.
void widenBits(const std::uint8_t* bits, std::uint8_t* out, std::int32_t width, bool zeroIsWhite) {
    const std::uint8_t one = zeroIsWhite ? 0 : 255;
    const auto zero = static_cast<std::uint8_t>(255 - one);
    for (std::int32_t x = 0; x < width; ++x) {
        out[x] = (bits[x / 8] >> (7 - x % 8) & 1) != 0 ? one : zero;
    }
}

// Pages below this many pixels are coded whole: the bands would not pay for their joining.
constexpr std::size_t kBandedMinimumPixels = std::size_t{1} << 20;
// MCU rows per band at least, so that a band's setup stays small beside its work.
constexpr std::int32_t kBandMinimumMcuRows = 4;

// The page's coefficients in arrays of the page's compression, every row in reach at once.
struct PageCoefficients {
    jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
    JBLOCKARRAY rows[MAX_COMPONENTS] = {};
    JDIMENSION blockRows[MAX_COMPONENTS] = {};
    JDIMENSION blockColumns[MAX_COMPONENTS] = {};
};

JDIMENSION roundUp(JDIMENSION value, JDIMENSION step) {
    return (value + step - 1) / step * step;
}

JDIMENSION divideUp(long long value, long long by) {
    return static_cast<JDIMENSION>((value + by - 1) / by);
}

// Requests and realises the page's coefficient arrays, each as one piece of memory, in the
// size the transcoding coefficient controller reads them (whole MCUs).
void requestPageArrays(jpeg_compress_struct& info, PageCoefficients& page) {
    int maxH = 1;
    int maxV = 1;
    for (int ci = 0; ci < info.num_components; ++ci) {
        maxH = std::max(maxH, info.comp_info[ci].h_samp_factor);
        maxV = std::max(maxV, info.comp_info[ci].v_samp_factor);
    }
    for (int ci = 0; ci < info.num_components; ++ci) {
        const jpeg_component_info& c = info.comp_info[ci];
        const JDIMENSION columns = divideUp(
            divideUp(static_cast<long long>(info.image_width) * c.h_samp_factor, maxH), DCTSIZE);
        const JDIMENSION rows = divideUp(
            divideUp(static_cast<long long>(info.image_height) * c.v_samp_factor, maxV), DCTSIZE);
        page.blockColumns[ci] = roundUp(columns, static_cast<JDIMENSION>(c.h_samp_factor));
        page.blockRows[ci] = roundUp(rows, static_cast<JDIMENSION>(c.v_samp_factor));
        page.arrays[ci] = (*info.mem->request_virt_barray)(
            reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, FALSE, page.blockColumns[ci],
            page.blockRows[ci], page.blockRows[ci]);
    }
    (*info.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&info));
    for (int ci = 0; ci < info.num_components; ++ci) {
        page.rows[ci] = (*info.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&info), page.arrays[ci], 0, page.blockRows[ci], TRUE);
    }
}

// One band: its rows compressed with the entropy coder replaced by one that keeps every
// quantised block of the band's MCUs in its place of the page's arrays. Only C objects and
// plain pointers live here, so a long jump on a libjpeg error skips no destructor.
struct Band;

struct BlockKeeper {
    jpeg_entropy_encoder module; // first: libjpeg's pointer to the module is one to the keeper
    Band* band;
};

struct Band {
    std::int32_t firstRow = 0; // a multiple of the MCU height
    std::int32_t rows = 0;
    JDIMENSION firstMcuRow = 0;
    JDIMENSION mcusDone = 0;
    bool outside = false; // a block fell outside the page's arrays (never expected)
    const PageCoefficients* page = nullptr;
    jpeg_compress_struct compress{};
    ErrorManager errors{};
    std::string error;
    BlockKeeper keeper{};
    unsigned char* coded = nullptr; // the band's markers (libjpeg's memory destination)
    unsigned long codedSize = 0;
    bool compressCreated = false;
    std::vector<JSAMPROW> pointers;
    std::vector<std::uint8_t> widened; // bilevel bands: their rows as grey

    Band() = default;
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
    ~Band() {
        if (compressCreated) {
            jpeg_destroy_compress(&compress);
        }
        std::free(coded);
    }
};

void keeperStartPass(j_compress_ptr, boolean) {}
void keeperFinishPass(j_compress_ptr) {}

// MCUs come in raster order, whole rows of MCUs_per_row; each holds, per component of the scan,
// MCU_height rows of MCU_width blocks.
boolean keepBlocks(j_compress_ptr info, JBLOCKROW* blocks) {
    Band& band = *reinterpret_cast<BlockKeeper*>(info->entropy)->band;
    const JDIMENSION mcuRow = band.firstMcuRow + band.mcusDone / info->MCUs_per_row;
    const JDIMENSION mcuColumn = band.mcusDone % info->MCUs_per_row;
    ++band.mcusDone;
    int next = 0;
    for (int ci = 0; ci < info->comps_in_scan; ++ci) {
        const jpeg_component_info& c = *info->cur_comp_info[ci];
        const PageCoefficients& page = *band.page;
        const int index = c.component_index;
        for (int y = 0; y < c.MCU_height; ++y) {
            const JDIMENSION row =
                mcuRow * static_cast<JDIMENSION>(c.MCU_height) + static_cast<JDIMENSION>(y);
            for (int x = 0; x < c.MCU_width; ++x, ++next) {
                const JDIMENSION column =
                    mcuColumn * static_cast<JDIMENSION>(c.MCU_width) + static_cast<JDIMENSION>(x);
                if (row >= page.blockRows[index] || column >= page.blockColumns[index]) {
                    band.outside = true;
                    continue;
                }
                std::memcpy(page.rows[index][row][column], blocks[next][0], sizeof(JBLOCK));
            }
        }
    }
    return TRUE;
}

bool codeBand(Band& band, const ImageFrame& frame, int quality) {
    if (setjmp(band.errors.escape) != 0) {
        return false;
    }
    band.compress.err = &band.errors.base;
    jpeg_create_compress(&band.compress);
    band.compressCreated = true;
    jpeg_mem_dest(&band.compress, &band.coded, &band.codedSize);
    setUpCompression(band.compress, frame, static_cast<JDIMENSION>(band.rows), quality);
    jpeg_start_compress(&band.compress, TRUE);
    // The entropy coder has started its pass; the blocks go to the keeper instead.
    band.keeper.module.start_pass = keeperStartPass;
    band.keeper.module.encode_mcu = keepBlocks;
    band.keeper.module.finish_pass = keeperFinishPass;
    band.keeper.band = &band;
    band.compress.entropy = &band.keeper.module;
    jpeg_write_scanlines(&band.compress, band.pointers.data(), static_cast<JDIMENSION>(band.rows));
    jpeg_finish_compress(&band.compress);
    return !band.outside;
}

struct PageWriter {
    jpeg_compress_struct info{};
    FileDestination destination;
    ErrorManager errors{};
    PageCoefficients page;
};

bool startPage(PageWriter& w, const ImageFrame& frame, int quality, OutputFile& out) {
    if (setjmp(w.errors.escape) != 0) {
        return false;
    }
    jpeg_create_compress(&w.info);
    w.destination.out = &out;
    w.destination.base.init_destination = startDestination;
    w.destination.base.empty_output_buffer = emptyDestination;
    w.destination.base.term_destination = finishDestination;
    w.info.dest = &w.destination.base;
    setUpCompression(w.info, frame, static_cast<JDIMENSION>(frame.height()), quality);
    requestPageArrays(w.info, w.page);
    return true;
}

bool finishPage(PageWriter& w) {
    if (setjmp(w.errors.escape) != 0) {
        return false;
    }
    jpeg_write_coefficients(&w.info, w.page.arrays);
    jpeg_finish_compress(&w.info);
    return true;
}

// The page coded in bands on the encoder pool. NotImplemented when the page is not worth it or
// a band could not be coded, before anything was written (the caller then codes the page
// whole); otherwise the status of the written file.
ImageStatus encodeInBands(const ImageFrame& frame, int quality, OutputFile& out,
                          std::string& error) {
    EncoderPool& pool = EncoderPool::shared();
    const std::size_t threads = pool.threadCount();
    const PixelFormat format = frame.format();
    const bool grey = format == PixelFormat::Bilevel || format == PixelFormat::Grey8;
    const int mcuHeight = grey ? DCTSIZE : 2 * DCTSIZE; // 4:2:0 for colour
    const std::int32_t mcuRows = (frame.height() + mcuHeight - 1) / mcuHeight;
    if (threads < 2 ||
        static_cast<std::size_t>(frame.width()) * static_cast<std::size_t>(frame.height()) <
            kBandedMinimumPixels) {
        return ImageStatus::NotImplemented;
    }
    const auto bandCount = static_cast<std::int32_t>(std::min<std::size_t>(
        threads * 2, static_cast<std::size_t>(mcuRows / kBandMinimumMcuRows)));
    if (bandCount < 2) {
        return ImageStatus::NotImplemented;
    }

    PageWriter writer;
    std::vector<std::unique_ptr<Band>> bands;
    try {
        writer.destination.block.resize(kDestinationBlock);
        for (std::int32_t b = 0; b < bandCount; ++b) {
            auto band = std::make_unique<Band>();
            const std::int32_t first = mcuRows * b / bandCount;
            const std::int32_t end = mcuRows * (b + 1) / bandCount;
            band->firstRow = first * mcuHeight;
            band->firstMcuRow = static_cast<JDIMENSION>(first);
            band->rows = std::min(end * mcuHeight, frame.height()) - band->firstRow;
            band->page = &writer.page;
            band->pointers.resize(static_cast<std::size_t>(band->rows));
            if (format == PixelFormat::Bilevel) {
                band->widened.resize(static_cast<std::size_t>(frame.width()) *
                                     static_cast<std::size_t>(band->rows));
            }
            installErrors(band->errors, band->error);
            bands.push_back(std::move(band));
        }
    } catch (...) {
        return ImageStatus::NotImplemented;
    }
    installErrors(writer.errors, error);
    writer.info.err = &writer.errors.base;
    const auto codeWhole = [&] {
        // Nothing is written before the page is entropy-coded: it can still be coded whole.
        jpeg_destroy_compress(&writer.info);
        error.clear();
        return ImageStatus::NotImplemented;
    };
    if (!startPage(writer, frame, quality, out)) {
        return codeWhole();
    }

    std::vector<char> coded(bands.size(), 0);
    pool.run(bands.size(), [&](std::size_t b) {
        Band& band = *bands[b];
        for (std::int32_t r = 0; r < band.rows; ++r) {
            const std::uint8_t* row = frame.row(band.firstRow + r);
            if (format == PixelFormat::Bilevel) {
                std::uint8_t* widened =
                    band.widened.data() +
                    static_cast<std::size_t>(r) * static_cast<std::size_t>(frame.width());
                widenBits(row, widened, frame.width(), frame.zeroIsWhite);
                row = widened;
            }
            band.pointers[static_cast<std::size_t>(r)] = const_cast<JSAMPROW>(row);
        }
        coded[b] = codeBand(band, frame, quality) ? 1 : 0;
    });
    if (std::find(coded.begin(), coded.end(), 0) != coded.end()) {
        return codeWhole();
    }
    bands.clear(); // the bands' memory goes before the page is coded
    const bool written = finishPage(writer);
    jpeg_destroy_compress(&writer.info);
    if (!written) {
        return ImageStatus::IoError; // the file is removed with `out`
    }
    return out.commit(error);
}

class JpegCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override {
        return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    }

    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (index != 0) {
            error = "a JPEG file has one frame";
            return ImageStatus::InvalidParameter;
        }
        if (!recognises(bytes)) {
            error = "not a JPEG file";
            return ImageStatus::UnknownImageFormat;
        }
        Decoder decoder;
        installErrors(decoder.errors, error);
        decoder.info.err = &decoder.errors.base;
        ImageStatus status = ImageStatus::GenericError;
        const bool done = runDecode(decoder, bytes, limits, status);
        jpeg_destroy_decompress(&decoder.info);
        if (done) {
            frame = std::move(decoder.frame);
        }
        return status;
    }

    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        if (frame.width() > JPEG_MAX_DIMENSION || frame.height() > JPEG_MAX_DIMENSION) {
            error = "image too large for JPEG";
            return ImageStatus::TooLarge;
        }
        int quality = kDefaultQuality;
        if (parameter) {
            if (parameter->kind != EncoderParameterKind::Quality || parameter->value < 0 ||
                parameter->value > 100) {
                error = "the JPEG encoder takes only a quality from 0 to 100";
                return ImageStatus::InvalidParameter;
            }
            quality = parameter->value;
        }
        Encoder encoder;
        try {
            encoder.destination.block.resize(kDestinationBlock);
            if (frame.format() == PixelFormat::Bilevel) {
                encoder.row.resize(static_cast<std::size_t>(frame.width()));
            } else {
                encoder.rows.resize(static_cast<std::size_t>(frame.height()));
            }
        } catch (...) {
            return ImageStatus::OutOfMemory;
        }
        OutputFile out;
        if (const auto status = out.open(path, error); status != ImageStatus::Ok) {
            return status;
        }
        if (const auto banded = encodeInBands(frame, quality, out, error);
            banded != ImageStatus::NotImplemented) {
            return banded;
        }
        installErrors(encoder.errors, error);
        encoder.info.err = &encoder.errors.base;
        const bool done = runEncode(encoder, frame, quality, out);
        jpeg_destroy_compress(&encoder.info);
        if (!done) {
            return ImageStatus::IoError; // the file is removed with `out`
        }
        return out.commit(error);
    }
};

} // namespace

const ImageCodec& jpegCodec() {
    static const JpegCodec codec;
    return codec;
}

} // namespace quillet
