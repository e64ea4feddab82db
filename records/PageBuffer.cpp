/*
 * Manages a page's bytes as an owned heap block or a view of foreign memory, with a flag in the
 * deleter deciding whether they are freed. Both allocating calls and viewOf release the old
 * contents first, so a failed allocation leaves the buffer empty, while grow keeps them. size_ is
 * set only once the new pointer is in place.
 */
#include "records/PageBuffer.h"

#include "platform/PageMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillet {

bool PageBuffer::allocate(std::size_t size) {
    // calloc hands out large blocks as fresh zero pages, so nothing is written before the
    // transfer fills them.
    return take(size, [](std::size_t bytes) { return std::calloc(bytes, 1); });
}

bool PageBuffer::allocateUnfilled(std::size_t size) {
    return take(size, [](std::size_t bytes) { return std::malloc(bytes); });
}

template <typename Allocate>
bool PageBuffer::take(std::size_t size, Allocate allocateBytes) {
    release();
    if (size == 0) {
        return true;
    }
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(static_cast<std::uint8_t*>(allocateBytes(size)),
                                                   Free{true});
    if (!bytes_) {
        return false;
    }
    adviseLargePages(bytes_.get(), size);
    size_ = size;
    return true;
}

void PageBuffer::zero(std::size_t offset, std::size_t count) {
    if (offset < size_) {
        // Clamping to size_ - offset avoids adding offset and count, which could wrap: in 100
        // bytes, offset 90 and count 20 clear 10.
        std::memset(bytes_.get() + offset, 0, std::min(count, size_ - offset));
    }
}

void PageBuffer::viewOf(std::uint8_t* bytes, std::size_t size) {
    release();
    if (bytes == nullptr || size == 0) {
        return;
    }
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(bytes, Free{false});
    size_ = size;
}

bool PageBuffer::grow(std::size_t size) {
    if (size <= size_) {
        return true;
    }
    // realloc may only be given a heap block. An empty buffer passes, as realloc of a null pointer
    // simply allocates.
    if (bytes_ && !ownsMemory()) {
        return false;
    }
    auto* bytes = static_cast<std::uint8_t*>(std::realloc(bytes_.get(), size));
    if (bytes == nullptr) {
        return false;
    }
    (void)bytes_.release(); // realloc took the old block
    // size_ is still the old length here, so it marks where the new bytes start.
    std::memset(bytes + size_, 0, size - size_);
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(bytes, Free{true});
    size_ = size;
    return true;
}

void PageBuffer::Free::operator()(std::uint8_t* bytes) const noexcept {
    if (owned) {
        std::free(bytes);
    }
}

void PageBuffer::release() {
    bytes_.reset();
    size_ = 0;
}

} // namespace quillet
