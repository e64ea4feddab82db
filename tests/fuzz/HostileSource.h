#pragma once

#include <cstddef>
#include <cstdint>

// A data source manager with one source whose every answer about pages comes from a script of
// bytes: the buffer sizes, the image information, each strip's return code, its claimed byte
// count and its bytes, and the pages still pending. The session loads it as its manager
// library; the fuzz target links it too, so it is loaded once and sets the script here.
extern "C" __attribute__((visibility("default"))) void hostileSourceScript(const std::uint8_t* data,
                                                                           std::size_t size);
