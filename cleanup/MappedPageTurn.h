#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillet {

// What turning a page that lies in the mapped temporary file takes: room on the disk, not in
// memory. Such a page (uncompressed, above 499 dpi) can be hundreds of MB; its rows are turned
// between the mapped file and scratch files of the same kind, so that the system's page cache,
// not the heap, holds what is in use and can write it out.

// An unnamed file in `folder` of `bytes`, its blocks reserved (so that no write through the
// mapping can fail for want of room), mapped for reading and writing; gone when this is.
class ScratchMap {
public:
    ScratchMap() = default;
    ~ScratchMap();
    ScratchMap(const ScratchMap&) = delete;
    ScratchMap& operator=(const ScratchMap&) = delete;

    // False when the file cannot be made, have its room or be mapped.
    bool make(const std::string& folder, std::size_t bytes);
    std::uint8_t* data() const { return data_; }

private:
    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The rows at `in` (`width` x `height` pixels of `channels` bytes, `inStride` apart) turned by
// `quarterTurns` clockwise quarter turns into rows `outStride` apart at `out` (which must not
// overlap them), in tiles, so that both sides are read and written a few rows at a time.
void turnRowsByQuarters(const std::uint8_t* in, std::size_t inStride, std::int32_t width,
                        std::int32_t height, int channels, int quarterTurns, std::uint8_t* out,
                        std::size_t outStride);

// Replaces the contents of the file `path`, which are `original`, by `bytes`, in place (the
// file stays the one its holders have open): its room is reserved first, and nothing is changed
// when that fails. A write that fails after that (an I/O error, a limit on the file's size)
// leaves the file as it was: the bytes written so far are written over again from `original`
// and the file is cut back to its length. False then, and when the file is not `original`'s
// length.
bool rewriteFileInPlace(const std::string& path, std::span<const std::uint8_t> bytes,
                        std::span<const std::uint8_t> original);

} // namespace quillet
