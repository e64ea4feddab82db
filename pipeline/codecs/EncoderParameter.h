#pragma once

#include <cstdint>

namespace quillet {

// The one parameter a save may carry, with its one value (the imaging library's parameter sets
// always held exactly one parameter of type Long).
enum class EncoderParameterKind { Compression, Quality, SaveFlag };

struct EncoderParameter {
    EncoderParameterKind kind;
    std::int32_t value;
};

// Values of EncoderCompression.
inline constexpr std::int32_t kEncoderCompressionLzw = 2;
inline constexpr std::int32_t kEncoderCompressionCcitt4 = 4;
inline constexpr std::int32_t kEncoderCompressionNone = 6;
// Values of EncoderSaveFlag: MultiFrame starts a multi-page document with the first page,
// FrameDimensionPage adds a page to it.
inline constexpr std::int32_t kEncoderValueMultiFrame = 18;
inline constexpr std::int32_t kEncoderValueFrameDimensionPage = 23;

inline EncoderParameter encoderCompression(std::int32_t value) {
    return {EncoderParameterKind::Compression, value};
}
inline EncoderParameter encoderQuality(std::int32_t value) {
    return {EncoderParameterKind::Quality, value};
}
inline EncoderParameter encoderSaveFlag(std::int32_t value) {
    return {EncoderParameterKind::SaveFlag, value};
}

} // namespace quillet
