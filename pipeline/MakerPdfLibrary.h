#pragma once

#include "pipeline/maker/PdfPageExtras.h"

#include <string>

namespace quillet {

// Turns the image file `imagePath` (a CCITT Group 4 TIFF or a JPEG file) into the next page of
// the PDF file `pdfPath` with the maker's PDF library, Ze2ZED.so in `programFolder`, loaded
// for this call and unloaded before it returns. The library creates a missing PDF with one
// page and appends to one it made; it keeps neither file open afterwards.
//
// Answers 1 when the library was called, 0 when it is not there, lacks Image2PDFProc, or a
// path holds a zero byte (and so could not be passed whole). Whether a page was written is
// not reported.
int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder);

// The same with what the page carries beyond its image, through Image2PDFProcEx; extras with
// nothing in them (PdfPageExtras::any false) make exactly the call above.
int ImageToPdf(const std::string& imagePath, const std::string& pdfPath,
               const std::string& programFolder, const PdfPageExtras& extras);

// The same with the library of the running program's folder.
int ImageToPdf(const std::string& imagePath, const std::string& pdfPath);

} // namespace quillet
