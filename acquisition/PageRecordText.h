#pragma once

#include <string>

namespace quillet {

struct PageRecord;

// The label of a record's thumbnail: the file name of its output file, or, for a page of a
// multi-page document, the document's name with the page number before its extension
// ("Image_00001(2).tif").
std::string itemLabel(const PageRecord& record);

// The status-bar line of a record: "File Name:%s, Image Type:%s, Width:%d, Length:%d,
// Resolution:%d dpi, Image Size:%2.2f Kbytes", the size being the file's bytes x 0.001
// (0 when the file cannot be looked at). A page of a multi-page document is named as its label
// names it ("Image_00001(2).tif") and sized by the document file, since the page file name
// of its record is never written.
std::string informationLine(const PageRecord& record);

} // namespace quillet
