/*
 * Counts sheets through the feeder and limits each batch. load() comes first, then startBatch()
 * for each batch; until then pending() is 0. With 5 sheets and a count of 2, pending() goes 2, 1,
 * 0 and 3 sheets stay for the next batch.
 */
#include "twain/sources/virtual/Feeder.h"

#include <algorithm>

namespace quillet::virtualscanner {

void Feeder::load(std::uint32_t sheets) {
    *this = Feeder();
    loaded_ = sheets;
}

void Feeder::startBatch(int transferCount) {
    transfersLeft_ = transferCount < 0 ? -1 : transferCount;
    fedInBatch_ = 0;
    stopped_ = false;
    batchOver_ = false;
}

std::uint16_t Feeder::pending() const {
    if (batchOver_ || sheetsLeft() == 0) {
        return 0;
    }
    if (stopped_) {
        return 1;
    }
    std::uint32_t count = sheetsLeft();
    if (transfersLeft_ >= 0) {
        count = std::min(count, static_cast<std::uint32_t>(transfersLeft_));
    }
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 65535));
}

void Feeder::endPage() {
    // Keeps fed_ from passing loaded_, which would wrap the unsigned sheetsLeft().
    if (pending() == 0) {
        return;
    }
    ++fed_;
    ++fedInBatch_;
    if (transfersLeft_ > 0) {
        --transfersLeft_;
    }
    if (stopped_) {
        batchOver_ = true;
    }
}

void Feeder::stop() {
    stopped_ = true;
}

void Feeder::reset() {
    if (pending() != 0) {
        ++fed_;
    }
    batchOver_ = true;
}

} // namespace quillet::virtualscanner
