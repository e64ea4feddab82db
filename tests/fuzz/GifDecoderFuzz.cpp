// Fuzz target for the Gif decoder; see ImageDecoderFuzz.h for what must hold.

#include "ImageDecoderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillet::fuzz::decodeAll("image/gif", data, size);
}
