#pragma once

#include "pipeline/maker/PdfPageExtras.h"
#include "records/PageJob.h"

#include <string>

namespace quillet {

// Where the conversion gets what a PDF page carries beyond its image (a text layer, an
// archival document): asked once for each PDF or MPDF page, on the converting thread, when the
// page's image file `imageFile` (the intermediate that becomes the page) has been written and
// just before the page goes into its PDF file.
class PdfExtrasSource {
public:
    virtual ~PdfExtrasSource() = default;
    virtual PdfPageExtras extrasFor(const PageJob& page, const std::string& imageFile) = 0;
};

} // namespace quillet
