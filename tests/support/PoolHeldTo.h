#pragma once

#include "pipeline/codecs/EncoderPool.h"

#include <cstddef>

namespace quillet::test {

// Holds the conversion's shared encoder pool to a number of threads for one scope (0: the
// machine's), for comparing the output of one thread with that of many.
class PoolHeldTo {
public:
    explicit PoolHeldTo(std::size_t threads) { EncoderPool::shared().limitTo(threads); }
    ~PoolHeldTo() { EncoderPool::shared().limitTo(0); }
    PoolHeldTo(const PoolHeldTo&) = delete;
    PoolHeldTo& operator=(const PoolHeldTo&) = delete;
};

} // namespace quillet::test
