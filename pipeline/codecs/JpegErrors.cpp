/*
 * Sets up a libjpeg error manager whose errors and warnings leave by longjmp.
 */
#include "pipeline/codecs/JpegErrors.h"

namespace quillet {

namespace {

[[noreturn]] void raiseError(j_common_ptr info) {
    auto* manager = reinterpret_cast<JpegErrors*>(info->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    // Copied before the jump, which abandons the stack frame that holds `text`.
    manager->error->assign(text);
    std::longjmp(manager->escape, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level < 0) {
        raiseError(info);
    }
}

} // namespace

void installJpegErrors(JpegErrors& manager, std::string& error) {
    // Fills in every hook, so the two replacements must come after it.
    jpeg_std_error(&manager.base);
    manager.base.error_exit = raiseError;
    manager.base.emit_message = onMessage;
    manager.error = &error;
}

} // namespace quillet
