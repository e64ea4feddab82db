#include "acquisition/PageBuffer.h"

#include <new>

namespace quillet {

bool PageBuffer::allocate(std::size_t size) {
    release();
    if (size == 0) {
        return true;
    }
    bytes_.reset(new (std::nothrow) std::uint8_t[size]());
    if (!bytes_) {
        return false;
    }
    size_ = size;
    return true;
}

void PageBuffer::release() {
    bytes_.reset();
    size_ = 0;
}

} // namespace quillet
