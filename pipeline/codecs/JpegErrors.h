#pragma once

// libjpeg's errors as long jumps: every error, and every warning (level -1: corrupt or missing
// data, such as a file cut short, which libjpeg would paper over with grey), ends in a longjmp
// to `escape` with libjpeg's text in `*error`; trace messages are dropped. The jump target is
// set right around the libjpeg calls, where only C objects live.

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <string>

#include <jpeglib.h>

namespace quillet {

struct JpegErrors {
    jpeg_error_mgr base; // first: libjpeg's pointer to the manager is one to this
    std::jmp_buf escape;
    std::string* error;
};

void installJpegErrors(JpegErrors& manager, std::string& error);

} // namespace quillet
