#pragma once

namespace quillet {

// The answer of every codec operation. Ok is 0; any other value means the operation failed and
// left its output object as it was before the call (or empty, where the contract says so). The
// numbers follow the imaging library the program was written against, so logs stay comparable.
enum class ImageStatus : int {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    NotImplemented = 6,
    IoError = 7,
    WrongState = 8,
    FileNotFound = 10,
    TooLarge = 11, // the image exceeds the decode limits
    AccessDenied = 12,
    UnknownImageFormat = 13,
    CorruptData = 14,
};

} // namespace quillet
