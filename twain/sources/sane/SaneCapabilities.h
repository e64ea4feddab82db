#pragma once

#include "twain/TwainTypes.h"
#include "twain/sources/common/CapabilityReply.h"
#include "twain/sources/sane/SaneDevice.h"
#include "twain/sources/sane/SaneSettings.h"

#include <optional>
#include <string>
#include <vector>

namespace quillet::sanesource {

// A scan area in millimetres from the device's origin.
struct Area {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Area&) const = default;
};

// The TWAIN capabilities of one opened SANE device, mapped onto its options:
//
//   ICAP_PIXELTYPE      "mode": TWPT_BW (Lineart, or Gray at depth 1), TWPT_GRAY, TWPT_RGB
//   ICAP_BITDEPTH       1 for bw, 8 otherwise ("depth")
//   ICAP_X/YRESOLUTION  "resolution" (its range or list; the device has one value for both)
//   ICAP_SUPPORTEDSIZES TWSS_NONE and the paper sizes the area "tl-x" .. "br-y" holds
//   ICAP_PHYSICALWIDTH/HEIGHT the whole area, inches, read only
//   CAP_FEEDERENABLED   "source" with a feeder entry; CAP_DUPLEXENABLED with a duplex entry
//   CAP_XFERCOUNT, ICAP_XFERMECH (native, memory), ICAP_COMPRESSION (none), ICAP_UNITS
//   (inches), ICAP_PIXELFLAVOR (chocolate), ICAP_BITORDER (MSB first), ICAP_PLANARCHUNKY
//   (chunky), CAP_INDICATORS, CAP_UICONTROLLABLE, CAP_DEVICEONLINE, CAP_SUPPORTEDCAPS
//
// A capability the device cannot serve is not in supported() and answers TWCC_CAPUNSUPPORTED.
// Values are only recorded here; apply() gives them to the device before a batch.
class SaneCapabilities {
public:
    // Reads what `device` offers; defaults from `settings` where the device takes them, else
    // the device's own values.
    SaneCapabilities(const SaneDevice& device, const SaneSettings& settings);

    // One DG_CONTROL / DAT_CAPABILITY triplet. `maySet` is false outside state 4; `online` is
    // the answer of CAP_DEVICEONLINE.
    TW_UINT16 handle(TW_UINT16 msg, TW_CAPABILITY& capability, bool maySet, bool online,
                     sources::ContainerAllocate allocate, TW_UINT16& condition);

    std::vector<TW_UINT16> supported() const;

    // Gives the current values to the device. False when it refuses one.
    bool apply(SaneDevice& device) const;

    TW_UINT16 pixelType() const { return pixelType_; }
    double resolution() const { return resolution_; }
    int transferCount() const { return transferCount_; }
    bool nativeTransfer() const { return xferMech_ == TWSX_NATIVE; }
    bool feederEnabled() const { return feederEnabled_; }
    bool duplexEnabled() const { return duplexEnabled_; }
    bool hasArea() const { return hasArea_; }
    Area area() const { return area_; }
    Area defaultArea() const { return defaultArea_; }
    Area wholeArea() const { return whole_; }
    // Takes `area` with its edges moved to the device's steps; false when it lies outside the
    // device's area or is empty.
    bool setArea(const Area& area);

    // What the Setup dialog offers.
    std::vector<TW_UINT16> pixelTypes() const { return pixelTypes_; }
    const OptionChoices& resolutions() const { return resolutionChoices_; }
    const std::vector<std::string>& sources() const { return sources_; }
    std::string currentSource() const;
    bool acceptsResolution(double dpi) const;
    bool setPixelType(TW_UINT16 type);
    bool setResolution(double dpi);
    bool setSource(const std::string& name);
    bool hasDuplex() const { return !duplexSource_.empty(); }
    bool setDuplex(bool on);

private:
    sources::CapabilityValues describe(TW_UINT16 cap, bool online) const;
    TW_UINT16 set(TW_UINT16 cap, double value, TW_UINT16& condition);
    void reset(TW_UINT16 cap);
    TW_UINT16 sizeOfArea() const;

    // Device offerings.
    std::vector<TW_UINT16> pixelTypes_;
    bool bwByDepth_ = false; // bitonal is "Gray" at depth 1
    bool hasLineart_ = false;
    bool hasDepth_ = false;
    bool hasResolution_ = false;
    OptionChoices resolutionChoices_;
    bool hasArea_ = false;
    Area whole_;
    double stepX_ = 0, stepY_ = 0;
    std::vector<std::string> sources_;
    std::string flatbedSource_, feederSource_, duplexSource_;

    // Defaults and current values.
    TW_UINT16 defaultPixelType_ = TWPT_GRAY;
    TW_UINT16 pixelType_ = TWPT_GRAY;
    double defaultResolution_ = 0;
    double resolution_ = 0;
    Area defaultArea_, area_;
    bool defaultFeeder_ = false, feederEnabled_ = false;
    bool defaultDuplex_ = false, duplexEnabled_ = false;
    int transferCount_ = -1;
    TW_UINT16 xferMech_ = TWSX_NATIVE;
    bool indicators_ = true;
};

} // namespace quillet::sanesource
