#include "pipeline/MakerJpegEncoder.h"

#include "pagestore/CMemMapFile.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/MakerLibrary.h"
#include "pipeline/maker/MakerJpegRecords.h"
#include "platform/FileSystem.h"
#include "platform/ProgramFolder.h"
#include "records/ScanJobState.h"

#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace quillet {
namespace {

constexpr std::size_t kGreyHeaderSize = 186;

bool writeJpegFile(const std::string& path, const MakerJpegStream& stream) {
    if (stream.jpegBytes == nullptr || stream.jpegByteCount == 0)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written =
        writeFully(fd, std::string_view(reinterpret_cast<const char*>(stream.jpegBytes),
                                        stream.jpegByteCount));
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

int EncodeGreyJpeg(ScanJobState& state, const std::string& jpegPath,
                   const std::string& programFolder, const Environment* environment) {
    MakerLibrary library(programFolder, "ZOZadiRavuvoz.so");
    if (!library.loaded())
        return 0;
    const auto mallocJpeg = library.function<VMMallocJpegProc>("VMMallocJpeg");
    const auto mallocStream = library.function<VMMallocStreamProc>("VMMallocStream");
    const auto toStream = library.function<ZOZadiRavuvozToStrProc>("ZOZadiRavuvozToStr");
    const auto freeStream = library.function<VMFreeStreamProc>("VMFreeStream");
    const auto freeJpeg = library.function<VMFreeJpegProc>("VMFreeJpeg");
    if (mallocJpeg == nullptr || mallocStream == nullptr || toStream == nullptr ||
        freeStream == nullptr || freeJpeg == nullptr)
        return 0;

    const PageJob* page = nullptr;
    {
        std::lock_guard lock(state.queueLock);
        if (!state.pageQueue.empty())
            page = &state.pageQueue.front();
    }
    if (page == nullptr || page->bitsPerPixel != 8 || page->compression != 0 || page->width <= 0 ||
        page->height <= 0)
        return 0;
    const auto width = static_cast<std::uint32_t>(page->width);
    const auto height = static_cast<std::uint32_t>(page->height);

    // The page's bytes: its own buffer, or the temporary file mapped again.
    const std::uint8_t* bytes = page->imageData.data();
    std::size_t size = page->imageData.size();
    std::unique_ptr<CMemMapFile> mapped;
    std::optional<TempFilePin> pageFile;
    const std::string tempFile = state.outputFolder + "/~tmp.tif";
    if (state.pageInMappedFile == 1) {
        mapped = environment != nullptr ? std::make_unique<CMemMapFile>(*environment)
                                        : std::make_unique<CMemMapFile>();
        if (state.outputFolder.empty())
            return 0;
        // The file the page is read from is the one removed afterwards, never another run's.
        pageFile.emplace(tempFile);
        if (!mapped->open(tempFile, 0, 0, 0, 0))
            return 0;
        bytes = mapped->lock(CMemMapFile::kInfinite);
        size = mapped->viewLength();
        if (bytes == nullptr) {
            mapped->close();
            return 0;
        }
    }
    if (bytes == nullptr || size < kGreyHeaderSize || (size - kGreyHeaderSize) / width < height)
        return 0;

    void* encoder =
        mallocJpeg(kMakerJpegMode, kMakerJpegSampleBits, kMakerJpegComponents, kMakerJpegQuality,
                   kMakerJpegOptions, width, height, static_cast<std::uint32_t>(page->xResolution),
                   static_cast<std::uint32_t>(page->yResolution));
    MakerJpegStream* stream = mallocStream(encoder);
    if (stream == nullptr)
        return 0;
    const MakerJpegImage image{
        bytes + kGreyHeaderSize, 1, 8, 2, 1, width, height, height, width, 0, 0};
    const bool written =
        toStream(&image, stream, kMakerJpegToFileBytes) == 1 && writeJpegFile(jpegPath, *stream);
    if (mapped != nullptr) {
        mapped->close();
        if (written)
            pageFile->remove(); // the page is in its JPEG file now
    }
    freeStream(stream);
    freeJpeg(stream);
    return written ? 1 : 0;
}

int EncodeGreyJpeg(ScanJobState& state, const std::string& jpegPath) {
    return EncodeGreyJpeg(state, jpegPath, programFolderOf(executablePath()));
}

} // namespace quillet
