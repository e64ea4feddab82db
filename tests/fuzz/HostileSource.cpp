// The hostile source: the protocol steps around the pages always succeed, so that every input
// reaches the transfer loop; what the pages are and how their strips arrive is the script's.
// It writes no more than a buffer's stated length into it, but may claim any count.

#include "tests/fuzz/HostileSource.h"

#include "twain/TwainTypes.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

using namespace quillet;

const std::uint8_t* script = nullptr;
std::size_t scriptLeft = 0;
int pagesLeft = 0;
TW_UINT16 conditionCode = TWCC_SUCCESS;

// The next script bytes as a number; 0 once the script is used up.
std::uint32_t take(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value <<= 8;
        if (scriptLeft > 0) {
            value |= *script++;
            --scriptLeft;
        }
    }
    return value;
}

TW_UINT16 fail(TW_UINT16 condition) {
    conditionCode = condition;
    return TWRC_FAILURE;
}

TW_UINT16 imageInfo(TW_IMAGEINFO& info) {
    if (scriptLeft == 0) {
        return fail(TWCC_SEQERROR);
    }
    info = TW_IMAGEINFO{};
    const std::uint32_t shape = take(1);
    // Mostly small pages, so that a run takes little memory and time; now and then one side at
    // or past the loop's size limits (or not a size at all), which must be refused before any
    // buffer is sized, the other side small.
    const std::uint32_t sides = take(1);
    const bool odd = (sides & 0xF0) == 0xF0;
    static constexpr TW_INT32 kOddSides[] = {0,     -1,    21845,      21846,
                                             65535, 65536, 0x7FFFFFFF, INT32_MIN};
    const TW_INT32 small = static_cast<TW_INT32>(take(1) % 97 + 1);
    const TW_INT32 other = odd ? kOddSides[take(1) % 8] : static_cast<TW_INT32>(take(1) % 97 + 1);
    const bool wide = (sides & 0x01) != 0;
    info.ImageWidth = wide ? other : small;
    info.ImageLength = wide ? small : other;
    static constexpr TW_INT16 kDepths[] = {1, 8, 24, 4, 16, 0};
    info.BitsPerPixel = kDepths[shape % 6];
    info.SamplesPerPixel = info.BitsPerPixel == 24 ? 3 : 1;
    info.BitsPerSample[0] = info.BitsPerPixel == 24 ? 8 : info.BitsPerPixel;
    static constexpr TW_UINT16 kCompressions[] = {TWCP_NONE, TWCP_GROUP4, TWCP_JPEG, 2};
    info.Compression = kCompressions[(shape >> 3) % 4];
    info.XResolution.Whole = static_cast<TW_INT16>(take(2) % 1300);
    info.YResolution.Whole = info.XResolution.Whole;
    return TWRC_SUCCESS;
}

TW_UINT16 memoryTransfer(TW_IMAGEMEMXFER& transfer) {
    if (scriptLeft == 0) {
        return fail(TWCC_SEQERROR);
    }
    const std::uint32_t step = take(1);
    // The bytes claimed: as many as were written, or any number at all.
    std::uint32_t written = take(2);
    const std::uint32_t room = transfer.Memory.TheMem == nullptr ? 0 : transfer.Memory.Length;
    const std::uint32_t copied = std::min({written, room, static_cast<std::uint32_t>(scriptLeft)});
    if (copied > 0) {
        std::memcpy(transfer.Memory.TheMem, script, copied);
        script += copied;
        scriptLeft -= copied;
    }
    transfer.BytesWritten = (step & 0x80) != 0 ? written : copied;
    switch (step % 5) {
    case 0:
        return TWRC_SUCCESS; // more strips follow
    case 1:
        return TWRC_XFERDONE;
    case 2:
        return TWRC_CANCEL;
    case 3:
        return fail(TWCC_OPERATIONERROR);
    default:
        return TWRC_XFERDONE;
    }
}

} // namespace

extern "C" void hostileSourceScript(const std::uint8_t* data, std::size_t size) {
    script = data;
    scriptLeft = size;
    pagesLeft = 8; // a run ends after this many pages, whatever the script says
    conditionCode = TWCC_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) TW_UINT16
DSM_Entry(TW_IDENTITY* /*origin*/, TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat,
          TW_UINT16 msg, TW_MEMREF data) {
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        static_cast<TW_STATUS*>(data)->ConditionCode = conditionCode;
        return TWRC_SUCCESS;
    }
    conditionCode = TWCC_SUCCESS;
    if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
        if (msg == MSG_GETFIRST || msg == MSG_GETDEFAULT) {
            auto* identity = static_cast<TW_IDENTITY*>(data);
            *identity = TW_IDENTITY{};
            identity->Id = 1;
            identity->ProtocolMajor = 2;
            identity->SupportedGroups = DG_CONTROL | DG_IMAGE;
            std::strcpy(identity->ProductName, "Hostile Scanner");
            return TWRC_SUCCESS;
        }
        return msg == MSG_GETNEXT ? TWRC_ENDOFLIST : TWRC_SUCCESS;
    }
    if (destination == nullptr) {
        return TWRC_SUCCESS; // the manager's own steps
    }
    switch (dat) {
    case DAT_SETUPMEMXFER: {
        auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
        setup->MinBufSize = take(2);
        setup->Preferred = take(2);
        setup->MaxBufSize = take(2);
        return (setup->MinBufSize & 0xF000) == 0xF000 ? fail(TWCC_OPERATIONERROR) : TWRC_SUCCESS;
    }
    case DAT_IMAGEINFO:
        return imageInfo(*static_cast<TW_IMAGEINFO*>(data));
    case DAT_IMAGEMEMXFER:
        return memoryTransfer(*static_cast<TW_IMAGEMEMXFER*>(data));
    case DAT_PENDINGXFERS: {
        auto* pending = static_cast<TW_PENDINGXFERS*>(data);
        if (msg == MSG_RESET || --pagesLeft <= 0 || scriptLeft == 0) {
            pending->Count = 0;
        } else {
            pending->Count = static_cast<TW_UINT16>(take(1) % 4);
        }
        return TWRC_SUCCESS;
    }
    case DAT_CAPABILITY:
        return msg == MSG_SET ? TWRC_SUCCESS : fail(TWCC_CAPUNSUPPORTED);
    default:
        return TWRC_SUCCESS; // callback, user interface
    }
}
