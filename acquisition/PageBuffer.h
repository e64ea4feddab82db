#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quillet {

// The memory of one transferred page: a zero-filled heap block that the buffer owns and frees.
// Move-only, so a page's bytes have exactly one owner at a time (the page being transferred,
// then its queue entry until the conversion has written it).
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
    void release();

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

} // namespace quillet
