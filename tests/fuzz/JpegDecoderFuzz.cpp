// Fuzz target for the Jpeg decoder; see ImageDecoderFuzz.h for what must hold.

#include "ImageDecoderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillet::fuzz::decodeAll("image/jpeg", data, size);
}
