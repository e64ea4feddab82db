#include "acquisition/PageBuffer.h"

#include <cstdlib>

namespace quillet {

bool PageBuffer::allocate(std::size_t size) {
    release();
    if (size == 0) {
        return true;
    }
    // calloc hands out large blocks as fresh zero pages, so nothing is written before the
    // transfer fills them.
    bytes_.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!bytes_) {
        return false;
    }
    size_ = size;
    return true;
}

void PageBuffer::Free::operator()(std::uint8_t* bytes) const noexcept {
    std::free(bytes);
}

void PageBuffer::release() {
    bytes_.reset();
    size_ = 0;
}

} // namespace quillet
