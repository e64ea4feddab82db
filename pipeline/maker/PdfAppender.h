#pragma once

#include "pipeline/maker/PdfPageExtras.h"
#include "pipeline/maker/PdfPageImage.h"

#include <string>

namespace quillet {

// Writes image pages into PDF files without ever rewriting what a file already holds.
//
// A missing file is created as a PDF 1.4 document with one page. An existing file gets the
// page as an incremental update at its end: the page, its content and its images as new
// objects, the changed page-tree nodes again under their old numbers, a new cross-reference
// section and a trailer whose /Prev points at the previous one. The page tree has two levels
// (the root, then leaves of up to 64 pages), so an update rewrites at most two small nodes and
// appending page 500 writes as much as appending page 2.
//
// Only files whose last update this writer made can be appended to; anything else at the path
// (another program's PDF, a file that is not a PDF, a folder) is left exactly as it was.
// When a write fails (a full disk) the file is cut back to its old length, and a file that
// was being created is removed, so the document is never left damaged.
enum class PdfAppendResult {
    Created,       // a new one-page document
    Appended,      // the page was added as the document's last page
    NotAppendable, // something this writer did not make is at the path: untouched
    WriteFailed,   // the page could not be written; the file is as it was before the call
};

//
// `extras` add a text layer to the page and make a new document archival (PdfPageExtras); a
// document's text font is embedded with its first page that has words and named by the root
// of the page tree from then on, so later updates refer to it. Without extras the file is
// exactly as before they existed.
PdfAppendResult appendPdfPage(const std::string& pdfPath, const PdfPageImage& image,
                              const PdfPageExtras& extras = {});

} // namespace quillet
