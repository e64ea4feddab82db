#pragma once

// The one export of the maker's PDF library (Ze2ZED.so): the source image path and the PDF
// path, zero-terminated, in writable buffers. No result.
extern "C" {
using Image2PDFProcType = void (*)(char* imagePath, char* pdfPath);
}
