#pragma once

#include <cstdint>

namespace quillet::virtualscanner {

// The document feeder's count of sheets, as the pending-transfer answers report it.
//
// load() fills the feeder when the source is opened. startBatch() begins the pages of one
// enable with the negotiated CAP_XFERCOUNT (-1 = as many as there are). The sheet at the ready
// position counts as pending until endPage() takes it out; pending() is then the number of
// sheets the batch will still deliver: the sheets left, at most the transfers left, and only
// the ready sheet once the feeder was stopped (MSG_STOPFEEDER, a jam). reset() (MSG_RESET)
// ejects the ready sheet and ends the batch; the sheets behind it stay in the feeder for the
// next batch.
class Feeder {
public:
    void load(std::uint32_t sheets);
    void startBatch(int transferCount);

    std::uint32_t sheetsLeft() const { return loaded_ - fed_; }
    // 1 for the first sheet loaded: the number the fault lists use.
    std::uint32_t readySheet() const { return fed_ + 1; }
    // Sheets fed in this batch before the ready one (0 for the batch's first page).
    std::uint32_t pagesIntoBatch() const { return fedInBatch_; }
    std::uint16_t pending() const;

    void endPage();
    void stop();
    void reset();

private:
    std::uint32_t loaded_ = 0;
    std::uint32_t fed_ = 0;
    std::uint32_t fedInBatch_ = 0;
    int transfersLeft_ = 0; // -1 = no limit
    bool stopped_ = false;
    bool batchOver_ = true;
};

} // namespace quillet::virtualscanner
