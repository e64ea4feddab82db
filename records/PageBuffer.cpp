#include "records/PageBuffer.h"

#include <cstdlib>

namespace quillet {

bool PageBuffer::allocate(std::size_t size) {
    release();
    if (size == 0) {
        return true;
    }
    // calloc hands out large blocks as fresh zero pages, so nothing is written before the
    // transfer fills them.
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(static_cast<std::uint8_t*>(std::calloc(size, 1)),
                                                   Free{true});
    if (!bytes_) {
        return false;
    }
    size_ = size;
    return true;
}

void PageBuffer::viewOf(std::uint8_t* bytes, std::size_t size) {
    release();
    if (bytes == nullptr || size == 0) {
        return;
    }
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(bytes, Free{false});
    size_ = size;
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
