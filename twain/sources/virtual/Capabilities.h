#pragma once

#include "twain/TwainTypes.h"
#include "twain/sources/virtual/ScannerSettings.h"

#include <cstdint>
#include <vector>

namespace quillet::virtualscanner {

// The capabilities the virtual scanner negotiates, with their current values.
//
//   CAP_XFERCOUNT       INT16   -1 (all) or 1..32767; default -1
//   ICAP_XFERMECH       UINT16  TWSX_MEMORY (default) or TWSX_NATIVE (a TIFF of the page)
//   ICAP_COMPRESSION    UINT16  TWCP_NONE, plus TWCP_GROUP4 for bw or TWCP_JPEG for gray and rgb
//   ICAP_PIXELTYPE      UINT16  TWPT_BW, TWPT_GRAY, TWPT_RGB (a change drops a compression the
//                               new type cannot have back to TWCP_NONE)
//   ICAP_BITDEPTH       UINT16  1 for bw, 8 otherwise
//   ICAP_XRESOLUTION,
//   ICAP_YRESOLUTION    FIX32   75, 100, 150, 200, 240, 300, 400, 600, 1200 and the configured dpi
//   ICAP_UNITS          UINT16  TWUN_INCHES only
//   ICAP_PIXELFLAVOR    UINT16  TWPF_CHOCOLATE only (0 = black)
//   CAP_SUPPORTEDCAPS   UINT16  array of the above, read only
//   CAP_FEEDERENABLED   BOOL    TRUE only
//   CAP_FEEDERLOADED    BOOL    read only: sheets are left in the feeder
//   CAP_UICONTROLLABLE  BOOL    read only, TRUE
//   CAP_DEVICEONLINE    BOOL    read only, TRUE
//   ICAP_BITORDER       UINT16  TWBO_MSBFIRST only
//   ICAP_PLANARCHUNKY   UINT16  TWPC_CHUNKY only
//   ICAP_PHYSICALWIDTH,
//   ICAP_PHYSICALHEIGHT FIX32   read only: the sheet in inches (A4, or Width x Height pixels at
//                               the current resolution)
//
// MSG_GET answers an enumeration for the listed choices (a one-value for counts and booleans,
// an array for CAP_SUPPORTEDCAPS); MSG_GETCURRENT and MSG_GETDEFAULT a one-value; MSG_RESET
// restores the default and answers it; MSG_SET takes a one-value of any integer type (FIX32 for
// the resolutions); MSG_QUERYSUPPORT answers the TWQC_ bits. Containers the source hands out are
// allocated with the manager's allocator and belong to the application.
class Capabilities {
public:
    using Allocate = TW_HANDLE (*)(TW_UINT32);

    // Defaults from `settings`; the [Faults] switches that concern capabilities are taken
    // from there too.
    explicit Capabilities(const ScannerSettings& settings);

    // Handles one DG_CONTROL / DAT_CAPABILITY triplet. `maySet` is false outside state 4
    // (MSG_SET and MSG_RESET then fail with TWCC_SEQERROR); `feederLoaded` is the answer of
    // CAP_FEEDERLOADED. Returns the TWRC_ code and sets `condition` for anything but success.
    TW_UINT16 handle(TW_UINT16 msg, TW_CAPABILITY& capability, bool maySet, bool feederLoaded,
                     Allocate allocate, TW_UINT16& condition);

    int transferCount() const { return transferCount_; }
    PixelKind pixelKind() const { return pixelKind_; }
    PageCompression compression() const { return compression_; }
    std::uint32_t xResolution() const { return xResolution_; }
    std::uint32_t yResolution() const { return yResolution_; }
    bool nativeTransfer() const { return xferMech_ == TWSX_NATIVE; }
    // The sheet's sides in inches, as ICAP_PHYSICALWIDTH and ICAP_PHYSICALHEIGHT answer them.
    double physicalWidth() const;
    double physicalHeight() const;

    static const std::vector<TW_UINT16>& supported();

private:
    struct Described;
    Described describe(TW_UINT16 cap, bool feederLoaded) const;
    TW_UINT16 set(TW_UINT16 cap, const TW_CAPABILITY& capability, TW_UINT16& condition);
    void resetOne(TW_UINT16 cap);

    ScannerSettings defaults_;
    int transferCount_ = -1;
    PixelKind pixelKind_;
    PageCompression compression_;
    std::uint32_t xResolution_;
    std::uint32_t yResolution_;
    bool checkStatusPending_;
    TW_UINT16 xferMech_ = TWSX_MEMORY;
};

} // namespace quillet::virtualscanner
