#pragma once

// A conversion set up as the program sets it up, in a folder of the test's own: the job state,
// the conversion log switched on, the maker's libraries of the build, and pages built with the
// page-header builders of the transfer loop.

#include "config/DiagLog.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"
#include "pipeline/codecs/Image.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "records/ImageFrame.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cstdio> // jpeglib.h needs FILE
#include <cstdlib>
#include <jpeglib.h>
#include <tiffio.h>

namespace quillet::test {

// The pixels of page `page` of the image file at `path`, checked to load.
inline ImageFrame decodedFile(const std::string& path, std::int32_t page = 0) {
    Image image;
    EXPECT_EQ(Image::fromFile(path, image), ImageStatus::Ok) << path;
    if (page > 0) {
        EXPECT_EQ(image.selectActiveFrame(page), ImageStatus::Ok);
    }
    ImageFrame frame;
    EXPECT_EQ(image.frame().copyTo(frame), ImageStatus::Ok);
    return frame;
}

// An uncompressed page as the transfer loop queues it: the header builder's 186- or 192-byte
// header, then the rows unpadded, 1-bit pages with black as zero.
inline PageJob uncompressedPage(const ImageFrame& frame, std::int32_t dpi, OutputFormat format,
                                std::string outputPath, std::string documentPath = {},
                                std::int32_t pageNumber = 1) {
    PageJob page;
    page.width = frame.width();
    page.height = frame.height();
    page.xResolution = dpi;
    page.yResolution = dpi;
    page.bitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel(frame.format()));
    const std::size_t rowBytes = frame.rowBytes();
    page.imageByteCount = static_cast<std::uint32_t>(rowBytes * frame.height());
    page.outputPath = std::move(outputPath);
    page.documentPath = std::move(documentPath);
    page.format = format;
    page.pageNumber = pageNumber;
    const std::size_t header = pageHeaderSize(page.bitsPerPixel);
    EXPECT_TRUE(page.imageData.allocate(header + page.imageByteCount));
    EXPECT_EQ(buildUncompressedHeader(page, {page.imageData.data(), page.imageData.size()}),
              header);
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        std::memcpy(page.imageData.data() + header + rowBytes * y, frame.row(y), rowBytes);
    }
    return page;
}

// A compressed page: the received bytes at the buffer's start, or, for Group 4 (5), behind the
// 186-byte header with the byte count set as the transfer loop sets it.
inline PageJob compressedPage(std::uint8_t compression, std::uint8_t bits, std::int32_t width,
                              std::int32_t height, std::int32_t dpi, const std::string& received,
                              OutputFormat format, std::string outputPath,
                              std::string documentPath = {}, std::int32_t pageNumber = 1) {
    PageJob page;
    page.width = width;
    page.height = height;
    page.xResolution = dpi;
    page.yResolution = dpi;
    page.bitsPerPixel = bits;
    page.compression = compression;
    page.imageByteCount = static_cast<std::uint32_t>(received.size());
    page.outputPath = std::move(outputPath);
    page.documentPath = std::move(documentPath);
    page.format = format;
    page.pageNumber = pageNumber;
    const std::size_t at = compression == 5 ? kPageHeaderSize : 0;
    EXPECT_TRUE(page.imageData.allocate(at + received.size()));
    std::span<std::uint8_t> buffer(page.imageData.data(), page.imageData.size());
    if (compression == 5) {
        EXPECT_EQ(buildGroup4Header(page, buffer), kPageHeaderSize);
        EXPECT_TRUE(setGroup4ByteCount(buffer, page.imageByteCount));
    }
    std::memcpy(page.imageData.data() + at, received.data(), received.size());
    return page;
}

// The coded strip of the 1-bit `frame` as CCITT Group 4 with white as zero, as a scanner sends
// it, written and read back by libtiff through the file `scratch`.
inline std::string group4Strip(const ImageFrame& frame, const std::string& scratch) {
    TIFF* tiff = TIFFOpen(scratch.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(frame.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(frame.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(frame.height()));
    std::vector<std::uint8_t> row(frame.rowBytes());
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] =
                static_cast<std::uint8_t>(frame.zeroIsWhite ? frame.row(y)[i] : ~frame.row(y)[i]);
        TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    tiff = TIFFOpen(scratch.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    std::string strip(static_cast<std::size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    std::remove(scratch.c_str());
    return strip;
}

// One conversion in a folder of its own.
class ConversionBench {
public:
    explicit ConversionBench(std::string programFolder = QUILLET_TEST_PROGRAM_FOLDER)
        : environment(Environment::isolatedIn(root.path())), log(environment.systemDrive()),
          conversion(job, log, environment, std::move(programFolder)) {
        createFolders(environment.home);
        createFolders(output());
        log.diagLogEnabled = 1;
        job.outputFolder = output();
        job.saveToFile = 1;
        job.osFamily = 2;
        job.scannerName = "VM-3000";
    }

    std::string output() const { return root.file("out"); }
    std::string file(const std::string& name) const { return output() + "/" + name; }

    // Queues every page before the run starts, so they are all converted by one run.
    void convertInOneRun(std::vector<PageJob> pages) {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        ConversionWorker worker(job, conversion, [opened](std::function<void()> run) {
            return std::thread([opened, run = std::move(run)] {
                opened.wait();
                run();
            });
        });
        for (PageJob& page : pages) {
            EXPECT_TRUE(worker.queuePage(std::move(page)));
        }
        gate.set_value();
        worker.waitForPreviousWorker();
        EXPECT_TRUE(job.pageQueue.empty());
    }

    // The messages of a log in the home folder, time stamps left off.
    std::vector<std::string> logLines(std::string_view name = DiagLog::kConversionLog) const {
        std::vector<std::string> lines;
        std::istringstream text(readFile(environment.home + "/" + std::string(name)));
        for (std::string line; std::getline(text, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto tab = line.find('\t');
            lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        return lines;
    }

    // The names in the output folder.
    std::set<std::string> outputFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(output()))
            names.insert(entry.path().filename().string());
        return names;
    }

    TempFolder root;
    Environment environment;
    DiagLog log;
    ScanJobState job;
    FormatConversion conversion;
};

// A grey or colour frame compressed by libjpeg into memory: libjpeg's defaults, then
// `settings` on them.
inline std::string jpegInMemory(const ImageFrame& frame,
                                const std::function<void(jpeg_compress_struct&)>& settings) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    const bool colour = frame.format() == PixelFormat::Rgb24;
    info.image_width = static_cast<JDIMENSION>(frame.width());
    info.image_height = static_cast<JDIMENSION>(frame.height());
    info.input_components = colour ? 3 : 1;
    info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    settings(info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(frame.row(static_cast<std::int32_t>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string stream(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return stream;
}

// `frame` as a PBM, PGM or PPM file, for ImageMagick to compare with.
inline void writePnm(const ImageFrame& frame, const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const char* magic = frame.format() == PixelFormat::Bilevel ? "P4"
                        : frame.format() == PixelFormat::Grey8 ? "P5"
                                                               : "P6";
    std::fprintf(out, "%s\n%d %d\n", magic, frame.width(), frame.height());
    if (frame.format() != PixelFormat::Bilevel)
        std::fprintf(out, "255\n");
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        std::string row(reinterpret_cast<const char*>(frame.row(y)), frame.rowBytes());
        if (frame.format() == PixelFormat::Bilevel && !frame.zeroIsWhite) {
            for (char& byte : row) // PBM: 1 is black
                byte = static_cast<char>(~byte);
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    std::fclose(out);
}

inline std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// One row of `pdfimages -list`.
struct PdfImage {
    int page = 0;
    int width = 0, height = 0;
    std::string colour, encoding;
    int xPpi = 0, yPpi = 0;
};

inline std::vector<PdfImage> pdfImages(const std::string& path) {
    std::vector<PdfImage> images;
    std::istringstream text(commandOutput("pdfimages -list " + quoted(path) + " 2>&1"));
    std::string line;
    int header = 0;
    while (std::getline(text, line)) {
        if (header < 2) {
            ++header;
            continue;
        }
        std::istringstream fields(line);
        PdfImage image;
        std::string type, comp, bpc, interp, object, generation;
        fields >> image.page >> comp >> type >> image.width >> image.height >> image.colour >>
            comp >> bpc >> image.encoding >> interp >> object >> generation >> image.xPpi >>
            image.yPpi;
        if (fields)
            images.push_back(image);
    }
    return images;
}

// `qpdf --check`: its whole output, with its exit status on the last line.
inline std::string qpdfCheck(const std::string& path) {
    return commandOutput("qpdf --check " + quoted(path) + " 2>&1; echo \"exit $?\"");
}

inline int tiffPageCount(const std::string& path) {
    const std::string info = commandOutput("tiffinfo " + quoted(path) + " 2>&1");
    int count = 0;
    for (std::size_t at = info.find("TIFF Directory"); at != std::string::npos;
         at = info.find("TIFF Directory", at + 1))
        ++count;
    return count;
}

inline std::string tiffCompression(const std::string& path) {
    const std::string info = commandOutput("tiffinfo " + quoted(path) + " 2>&1");
    const auto at = info.find("Compression Scheme: ");
    if (at == std::string::npos)
        return {};
    const auto start = at + std::strlen("Compression Scheme: ");
    return info.substr(start, info.find('\n', start) - start);
}

} // namespace quillet::test
