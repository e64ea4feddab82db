#include "pipeline/FormatConversion.h"

#include <unistd.h>

namespace quillet {

void FormatConversion::closeTiffDocument(bool singlePageWhenOne) {
    // One page only: the document becomes an ordinary single-page file under its name. Only a
    // document this batch started is replaced; the names left over from an earlier batch are
    // never touched.
    if (singlePageWhenOne && tiff_.tiffDocumentPages == 1 && tiff_.tiffDocumentImage != nullptr) {
        tiff_.tiffDocumentImage->release();
        tiff_.tiffDocumentImage.reset();
        ::unlink(tiff_.tiffDocumentPath.c_str());
        Image image;
        if (Image::fromFile(tiff_.tiffSinglePageSource, image) == ImageStatus::Ok) {
            if (const CodecEntry* encoder = findImageEncoder("image/tiff")) {
                if (tiff_.tiffFirstPageBits == 1) {
                    image.save(tiff_.tiffDocumentPath, *encoder,
                               encoderCompression(kEncoderCompressionCcitt4));
                } else {
                    image.save(tiff_.tiffDocumentPath, *encoder);
                }
            }
        }
        image.release();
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
