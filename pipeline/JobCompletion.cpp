#include "pipeline/FormatConversion.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quillet {

void FormatConversion::closeTiffDocument(bool singlePageWhenOne) {
    // One page only: the document becomes an ordinary single-page file under its name. Only a
    // document this batch started is replaced; the names left over from an earlier batch are
    // never touched. The copy is made under a private name and moved onto the document only
    // once it is whole: a copy that cannot be made leaves the document as it is.
    if (singlePageWhenOne && tiff_.tiffDocumentPages == 1 && tiff_.tiffDocumentImage != nullptr) {
        tiff_.tiffDocumentImage->release();
        tiff_.tiffDocumentImage.reset();
        std::string folder = tiff_.tiffDocumentPath + ".~XXXXXX";
        if (::mkdtemp(folder.data()) != nullptr) {
            const std::string copy = folder + "/page.tif";
            Image image;
            ImageStatus saved = Image::fromFile(tiff_.tiffSinglePageSource, image);
            if (saved == ImageStatus::Ok) {
                const CodecEntry* encoder = findImageEncoder("image/tiff");
                saved =
                    encoder == nullptr ? ImageStatus::NotImplemented
                    : tiff_.tiffFirstPageBits == 1
                        ? image.save(copy, *encoder, encoderCompression(kEncoderCompressionCcitt4))
                        : image.save(copy, *encoder);
            }
            image.release();
            if (saved == ImageStatus::Ok) {
                std::rename(copy.c_str(), tiff_.tiffDocumentPath.c_str());
            }
            ::unlink(copy.c_str());
            ::rmdir(folder.c_str());
        }
        ::unlink(tiff_.tiffSinglePageSource.c_str());
    }
    if (tiff_.tiffDocumentImage != nullptr) {
        tiff_.tiffDocumentImage->release(); // completes the document file
        tiff_.tiffDocumentImage.reset();
    }
    tiff_.tiffPageImage.reset();
    tiff_.tiffDocumentPages = 0;
    if (!tiff_.tiffFirstPageFile.empty()) {
        ::unlink(tiff_.tiffFirstPageFile.c_str());
        tiff_.tiffFirstPageFile.clear();
    }
}

void FormatConversion::removeFirstPageFile() const {
    if (!tiff_.tiffFirstPageFile.empty()) {
        ::unlink(tiff_.tiffFirstPageFile.c_str());
    }
}

int FormatConversion::CompleteJob() {
    closeTiffDocument(job_.outputFormat == OutputFormat::MTIFF);
    if (log_.enabled()) {
        log_.write(std::string(DiagLog::kScanLog), "=========== end of jobs ===========");
        log_.write(std::string(DiagLog::kConversionLog), "=========== end of jobs ===========");
    }
    return 1;
}

} // namespace quillet
