#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quillet {

// The memory of one transferred page: a zero-filled heap block that the buffer owns and frees.
// Move-only, so a page's bytes have exactly one owner at a time (the page being transferred,
// then its queue entry until the conversion has written it).
//
// A high-resolution page received into the mapped temporary file is held as a view instead:
// the buffer then points into memory that the mapping owns, and release() only forgets it.
// The mapping must outlive every use of such a buffer: release() the view when the mapping is
// closed, as nothing else notices that it no longer points anywhere.
class PageBuffer {
public:
    PageBuffer() = default;
    // A moved-from buffer is empty.
    PageBuffer(PageBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Replaces the contents by `size` zero bytes. False, with the buffer left empty, when the
    // memory cannot be had.
    [[nodiscard]] bool allocate(std::size_t size);
    // As allocate(), but the bytes are left as the heap has them: for a filler that zeroes
    // each part just before it writes it (see zero()), so that a reused block is not swept
    // whole, out of the caches, before the pass that fills it.
    [[nodiscard]] bool allocateUnfilled(std::size_t size);
    // Sets bytes [offset, offset + count) to zero, as far as the buffer reaches.
    void zero(std::size_t offset, std::size_t count);
    // Replaces the contents by a view of `size` bytes at `bytes`, which the buffer never frees.
    void viewOf(std::uint8_t* bytes, std::size_t size);
    // Makes an owned buffer `size` bytes long (never shorter), keeping its bytes; the new ones
    // are zero. False, with the buffer as it was, when the memory cannot be had or the buffer
    // is a view.
    [[nodiscard]] bool grow(std::size_t size);
    void release();

    // False for a view of memory owned elsewhere (and for an empty buffer).
    bool ownsMemory() const { return bytes_ && bytes_.get_deleter().owned; }

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // Replaces the contents by a block of `size` bytes from `allocateBytes(size)` (nullptr when
    // the memory cannot be had).
    template <typename Allocate>
    bool take(std::size_t size, Allocate allocateBytes);

    struct Free {
        constexpr Free() noexcept : owned(true) {}
        explicit constexpr Free(bool ownsBytes) noexcept : owned(ownsBytes) {}
        bool owned;
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

} // namespace quillet
