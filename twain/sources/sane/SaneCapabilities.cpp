/*
 * Maps the options of a SANE device to TWAIN capabilities and holds the values chosen for the next
 * scan. The constructor reads the device's lists and ranges once and settles the defaults; later
 * queries are answered from the members without asking the device. handle() checks support,
 * permission and state, then set() or reset() changes the members and describe() turns them into
 * an answer. The public setters change the same members, so a value chosen in a dialog shows up in
 * the next capability answer. Nothing reaches the device until apply() writes the members out,
 * source first and scan area last.
 */
#include "twain/sources/sane/SaneCapabilities.h"

#include "platform/AsciiText.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>

namespace quillet::sanesource {

namespace {

using sources::CapabilityValues;
using sources::fix32Bits;
using Shape = CapabilityValues::Shape;

constexpr double kMillimetresPerInch = 25.4;

struct PaperSize {
    TW_UINT16 code;
    double width, height; // millimetres
};
constexpr PaperSize kPaperSizes[] = {
    {TWSS_A4, 210, 297},
    {TWSS_USLETTER, 215.9, 279.4},
    {TWSS_USLEGAL, 215.9, 355.6},
    {TWSS_A5, 148, 210},
};

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// A tolerance in millimetres for edges that went through rounding: 209.97 still counts as 210,
// 210.06 does not.
bool near(double a, double b) {
    return std::fabs(a - b) < 0.05;
}

// The default starts out equal to the current value; callers with a separate default overwrite it
// afterwards.
CapabilityValues oneValue(TW_UINT16 itemType, TW_UINT32 value, bool settable = false) {
    CapabilityValues v;
    v.itemType = itemType;
    v.current = v.defaultValue = value;
    v.settable = settable;
    return v;
}

// A capability with a single allowed value, as an enumeration of one (settable to that value).
CapabilityValues onlyChoice(TW_UINT32 value) {
    CapabilityValues v = oneValue(TWTY_UINT16, value, true);
    v.shape = Shape::Enumeration;
    v.choices = {value};
    return v;
}

} // namespace

SaneCapabilities::SaneCapabilities(const SaneDevice& device, const SaneSettings& settings) {
    // Pixel types from "mode" (and "depth").
    std::vector<double> depths;
    if (const auto depth = device.choices(SANE_NAME_BIT_DEPTH)) {
        hasDepth_ = true;
        depths = depth->numbers;
    }
    const bool depth1 = std::find(depths.begin(), depths.end(), 1.0) != depths.end();
    std::vector<std::string> modes;
    if (const auto mode = device.choices(SANE_NAME_SCAN_MODE)) {
        modes = mode->texts;
    }
    hasLineart_ = contains(modes, SANE_VALUE_SCAN_MODE_LINEART);
    const bool gray = contains(modes, SANE_VALUE_SCAN_MODE_GRAY);
    // Without Lineart, bitonal pages are still possible when the device has Gray and lists a depth
    // of 1; apply() then sends that pair.
    bwByDepth_ = !hasLineart_ && gray && depth1;
    if (hasLineart_ || bwByDepth_) {
        pixelTypes_.push_back(TWPT_BW);
    }
    if (gray) {
        pixelTypes_.push_back(TWPT_GRAY);
    }
    if (contains(modes, SANE_VALUE_SCAN_MODE_COLOR)) {
        pixelTypes_.push_back(TWPT_RGB);
    }
    const auto currentMode = device.text(SANE_NAME_SCAN_MODE).value_or("");
    // pixelTypes_ is filled in the order bw, gray, colour, so a device now in Lineart gets TWPT_BW
    // from front(). Only Color and Gray need a test of their own below.
    defaultPixelType_ = pixelTypes_.empty() ? TWPT_GRAY : pixelTypes_.front();
    if (currentMode == SANE_VALUE_SCAN_MODE_COLOR) {
        defaultPixelType_ = TWPT_RGB;
    } else if (currentMode == SANE_VALUE_SCAN_MODE_GRAY) {
        defaultPixelType_ = TWPT_GRAY;
    }
    if (settings.pixelType) {
        // A text other than "bw" and "gray" counts as colour. A type the device lacks is dropped
        // and the default found above stays.
        const TW_UINT16 wanted = *settings.pixelType == "bw"     ? TWPT_BW
                                 : *settings.pixelType == "gray" ? TWPT_GRAY
                                                                 : TWPT_RGB;
        if (std::find(pixelTypes_.begin(), pixelTypes_.end(), wanted) != pixelTypes_.end()) {
            defaultPixelType_ = wanted;
        }
    }
    pixelType_ = defaultPixelType_;

    // Resolution.
    if (const auto res = device.choices(SANE_NAME_SCAN_RESOLUTION);
        res && (res->isRange || !res->numbers.empty())) {
        // acceptsResolution() reads hasResolution_ and resolutionChoices_, so both must be set
        // before the configured value is tested.
        hasResolution_ = true;
        resolutionChoices_ = *res;
        // The device's present value is preferred; failing that, the lowest of the range or the
        // first of the list, which the condition above has shown not to be empty.
        defaultResolution_ = device.number(SANE_NAME_SCAN_RESOLUTION)
                                 .value_or(res->isRange ? res->minimum : res->numbers.front());
        if (settings.resolution && acceptsResolution(*settings.resolution)) {
            defaultResolution_ = *settings.resolution;
        }
        resolution_ = defaultResolution_;
    }

    // Scan area.
    const auto tlx = device.choices(SANE_NAME_SCAN_TL_X);
    const auto tly = device.choices(SANE_NAME_SCAN_TL_Y);
    const auto brx = device.choices(SANE_NAME_SCAN_BR_X);
    const auto bry = device.choices(SANE_NAME_SCAN_BR_Y);
    // All four edges must be ranges. If one is missing, hasArea_ stays false, which hides the
    // physical size and paper size capabilities and makes setArea() refuse everything.
    if (tlx && tly && brx && bry && tlx->isRange && tly->isRange && brx->isRange && bry->isRange) {
        hasArea_ = true;
        whole_ = {tlx->minimum, tly->minimum, brx->maximum, bry->maximum};
        stepX_ = tlx->step;
        stepY_ = tly->step;
        Area wanted = whole_;
        // The configured offsets count from the device's near corner. With that corner at 0, left
        // 10 and width 100 give the edges 10 and 110; without a width the right edge stays at the
        // device's limit.
        if (settings.left) {
            wanted.left = whole_.left + *settings.left;
        }
        if (settings.top) {
            wanted.top = whole_.top + *settings.top;
        }
        wanted.right = settings.width ? wanted.left + *settings.width : whole_.right;
        wanted.bottom = settings.height ? wanted.top + *settings.height : whole_.bottom;
        // setArea() leaves area_ untouched when it refuses, so this assignment is the fallback for
        // configured values that do not fit.
        area_ = whole_;
        setArea(wanted);
        defaultArea_ = area_;
    }

    // Sources: flatbed, feeder, duplex.
    if (const auto source = device.choices(SANE_NAME_SCAN_SOURCE)) {
        sources_ = source->texts;
    }
    for (const std::string& name : sources_) {
        const std::string lower = lowerAscii(name);
        // Duplex is tested first because a name such as "ADF Duplex" holds both words and would
        // otherwise count as a plain feeder. The first name of each kind wins, and its original
        // spelling is kept because apply() sends it back to the device.
        if (lower.find("duplex") != std::string::npos) {
            if (duplexSource_.empty()) {
                duplexSource_ = name;
            }
        } else if (lower.find("adf") != std::string::npos ||
                   lower.find("feeder") != std::string::npos) {
            if (feederSource_.empty()) {
                feederSource_ = name;
            }
        } else if (flatbedSource_.empty()) {
            flatbedSource_ = name;
        }
    }
    if (feederSource_.empty() && !duplexSource_.empty()) {
        feederSource_ = duplexSource_; // a feeder that only scans both sides
    }
    std::string wantedSource = device.text(SANE_NAME_SCAN_SOURCE).value_or("");
    if (settings.source && contains(sources_, *settings.source)) {
        wantedSource = *settings.source;
    }
    // The duplex setting comes after the source setting and can override it: true moves to the
    // duplex entry, false moves off it, to the one-sided feeder if there is one and else to the
    // flatbed.
    if (settings.duplex && !duplexSource_.empty()) {
        if (*settings.duplex) {
            wantedSource = duplexSource_;
        } else if (wantedSource == duplexSource_) {
            wantedSource = feederSource_ != duplexSource_ ? feederSource_ : flatbedSource_;
        }
    }
    if (!wantedSource.empty()) {
        setSource(wantedSource);
    }
    // Copied after setSource() has set the flags, so that reset() returns to the configured source
    // and not to the initial false.
    defaultFeeder_ = feederEnabled_;
    defaultDuplex_ = duplexEnabled_;
}

bool SaneCapabilities::acceptsResolution(double dpi) const {
    if (!hasResolution_ || dpi <= 0) {
        return false;
    }
    const OptionChoices& c = resolutionChoices_;
    if (c.isRange) {
        // The small slack here and below absorbs floating-point error at the limits.
        if (dpi < c.minimum - 1e-6 || dpi > c.maximum + 1e-6) {
            return false;
        }
        if (c.step <= 0) {
            return true;
        }
        // Only whole steps from the minimum pass: with a minimum of 75 and a step of 25, 300 lies
        // 9 steps up and is taken, 310 lies 9.4 steps up and is refused.
        const double steps = (dpi - c.minimum) / c.step;
        return std::fabs(steps - std::round(steps)) < 1e-6;
    }
    return std::any_of(c.numbers.begin(), c.numbers.end(),
                       [dpi](double n) { return std::fabs(n - dpi) < 1e-6; });
}

bool SaneCapabilities::setArea(const Area& wanted) {
    // The device moves the edges in its own steps (whole millimetres for some).
    const auto snap = [](double v, double origin, double step) {
        // All edges, the far ones too, snap to the grid that starts at the near corner: with
        // origin 0 and step 1, edges 10.4 and 110.6 become 10 and 111. A step of 0 leaves the
        // value as it is.
        return step > 0 ? origin + std::round((v - origin) / step) * step : v;
    };
    const Area a{snap(wanted.left, whole_.left, stepX_), snap(wanted.top, whole_.top, stepY_),
                 snap(wanted.right, whole_.left, stepX_), snap(wanted.bottom, whole_.top, stepY_)};
    // Tested after snapping, which can push an edge over the limit or close up a narrow area. A
    // refusal changes nothing, and callers rely on the previous area staying in force.
    if (!hasArea_ || a.left < whole_.left - 1e-6 || a.top < whole_.top - 1e-6 ||
        a.right > whole_.right + 1e-6 || a.bottom > whole_.bottom + 1e-6 || a.right <= a.left ||
        a.bottom <= a.top) {
        return false;
    }
    area_ = a;
    return true;
}

bool SaneCapabilities::setPixelType(TW_UINT16 type) {
    if (std::find(pixelTypes_.begin(), pixelTypes_.end(), type) == pixelTypes_.end()) {
        return false;
    }
    pixelType_ = type;
    return true;
}

bool SaneCapabilities::setResolution(double dpi) {
    if (!acceptsResolution(dpi)) {
        return false;
    }
    resolution_ = dpi;
    return true;
}

std::string SaneCapabilities::currentSource() const {
    // Duplex must be asked first, because feederEnabled_ is also true whenever duplexEnabled_ is.
    // The result is empty for a device without sources, and apply() then sends none.
    if (duplexEnabled_) {
        return duplexSource_;
    }
    if (feederEnabled_) {
        return feederSource_;
    }
    return flatbedSource_;
}

bool SaneCapabilities::setSource(const std::string& name) {
    if (!contains(sources_, name)) {
        return false;
    }
    // A feeder that only scans both sides has the same name in feederSource_ and duplexSource_, so
    // choosing it turns on both flags.
    duplexEnabled_ = name == duplexSource_;
    feederEnabled_ = duplexEnabled_ || name == feederSource_;
    // With both flags off, currentSource() returns flatbedSource_, so the chosen name has to be
    // stored there. It also becomes the source used when the feeder is switched off later.
    if (!feederEnabled_ && name != flatbedSource_) {
        flatbedSource_ = name; // another single-sheet source, such as a transparency unit
    }
    return true;
}

bool SaneCapabilities::setDuplex(bool on) {
    if (duplexSource_.empty()) {
        return false;
    }
    if (on) {
        duplexEnabled_ = feederEnabled_ = true;
        return true;
    }
    if (duplexEnabled_) {
        duplexEnabled_ = false;
        // Leaving duplex goes to one-sided feeding when the feeder has an entry of its own, else
        // to the flatbed. If there is no flatbed either, the flags are put back and the change is
        // refused.
        feederEnabled_ = feederSource_ != duplexSource_;
        if (!feederEnabled_ && flatbedSource_.empty()) {
            duplexEnabled_ = feederEnabled_ = true; // nothing else to scan from
            return false;
        }
    }
    return true;
}

std::vector<TW_UINT16> SaneCapabilities::supported() const {
    // These need no device option behind them; the ones added below do. handle() refuses whatever
    // is not listed here, so a new capability needs an entry here, a case in describe() and, when
    // settable, cases in set() and reset().
    std::vector<TW_UINT16> caps{CAP_XFERCOUNT,      ICAP_XFERMECH,     ICAP_COMPRESSION,
                                ICAP_UNITS,         ICAP_PIXELFLAVOR,  ICAP_BITORDER,
                                ICAP_PLANARCHUNKY,  CAP_SUPPORTEDCAPS, CAP_INDICATORS,
                                CAP_UICONTROLLABLE, CAP_DEVICEONLINE};
    if (!pixelTypes_.empty()) {
        caps.push_back(ICAP_PIXELTYPE);
        caps.push_back(ICAP_BITDEPTH);
    }
    if (hasResolution_) {
        caps.push_back(ICAP_XRESOLUTION);
        caps.push_back(ICAP_YRESOLUTION);
    }
    if (hasArea_) {
        caps.push_back(ICAP_PHYSICALWIDTH);
        caps.push_back(ICAP_PHYSICALHEIGHT);
        caps.push_back(ICAP_SUPPORTEDSIZES);
    }
    if (!feederSource_.empty()) {
        caps.push_back(CAP_FEEDERENABLED);
    }
    if (!duplexSource_.empty()) {
        caps.push_back(CAP_DUPLEXENABLED);
    }
    return caps;
}

TW_UINT16 SaneCapabilities::sizeOfArea() const {
    for (const PaperSize& size : kPaperSizes) {
        // The area must also start at the device's near corner: an A4 area moved 10 mm to the
        // right is reported as TWSS_NONE.
        if (near(area_.left, whole_.left) && near(area_.top, whole_.top) &&
            near(area_.right - area_.left, size.width) &&
            near(area_.bottom - area_.top, size.height)) {
            return size.code;
        }
    }
    return TWSS_NONE;
}

// The `settable` flag chosen here is also what handle() uses to allow or refuse MSG_SET and
// MSG_RESET.
CapabilityValues SaneCapabilities::describe(TW_UINT16 cap, bool online) const {
    switch (cap) {
    case CAP_XFERCOUNT: {
        // The cast keeps the low 16 bits, so -1, which stands for all pages, becomes 0xffff, the
        // same pattern as the default below.
        CapabilityValues v = oneValue(TWTY_INT16, static_cast<TW_UINT16>(transferCount_), true);
        v.defaultValue = 0xffff;
        return v;
    }
    case ICAP_XFERMECH: {
        // onlyChoice() serves as a starting form that gives the type, the shape and the current
        // value; the real choices and the default then replace its own.
        CapabilityValues v = onlyChoice(xferMech_);
        v.choices = {TWSX_NATIVE, TWSX_MEMORY};
        v.defaultValue = TWSX_NATIVE;
        return v;
    }
    case ICAP_COMPRESSION:
        return onlyChoice(TWCP_NONE);
    case ICAP_UNITS:
        return onlyChoice(TWUN_INCHES);
    case ICAP_PIXELFLAVOR:
        return onlyChoice(TWPF_CHOCOLATE);
    case ICAP_BITORDER:
        return onlyChoice(TWBO_MSBFIRST);
    case ICAP_PLANARCHUNKY:
        return onlyChoice(TWPC_CHUNKY);
    case ICAP_PIXELTYPE: {
        CapabilityValues v = onlyChoice(pixelType_);
        v.choices.assign(pixelTypes_.begin(), pixelTypes_.end());
        v.defaultValue = defaultPixelType_;
        return v;
    }
    case ICAP_BITDEPTH: {
        // The depth follows the current pixel type, so the answer changes when ICAP_PIXELTYPE is
        // set.
        CapabilityValues v = onlyChoice(pixelType_ == TWPT_BW ? 1 : 8);
        return v;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        CapabilityValues v;
        v.itemType = TWTY_FIX32;
        v.settable = true;
        v.current = fix32Bits(resolution_);
        v.defaultValue = fix32Bits(defaultResolution_);
        if (resolutionChoices_.isRange) {
            v.shape = Shape::Range;
            v.minimum = fix32Bits(resolutionChoices_.minimum);
            v.maximum = fix32Bits(resolutionChoices_.maximum);
            // A device without steps is shown with a step of 1, so that an application can walk
            // through the range. acceptsResolution() still takes values in between, such as 300.5.
            v.step = fix32Bits(resolutionChoices_.step > 0 ? resolutionChoices_.step : 1);
        } else {
            v.shape = Shape::Enumeration;
            for (const double dpi : resolutionChoices_.numbers) {
                v.choices.push_back(fix32Bits(dpi));
            }
        }
        return v;
    }
    case ICAP_PHYSICALWIDTH:
        // Areas are held in millimetres, but the only unit offered is inches: a width of 215.9 mm
        // is reported as 8.5.
        return oneValue(TWTY_FIX32, fix32Bits((whole_.right - whole_.left) / kMillimetresPerInch));
    case ICAP_PHYSICALHEIGHT:
        return oneValue(TWTY_FIX32, fix32Bits((whole_.bottom - whole_.top) / kMillimetresPerInch));
    case ICAP_SUPPORTEDSIZES: {
        CapabilityValues v = onlyChoice(sizeOfArea());
        // TWSS_NONE is the default because set() and reset() take it to mean the whole area.
        v.defaultValue = TWSS_NONE;
        v.choices = {TWSS_NONE};
        for (const PaperSize& size : kPaperSizes) {
            // Only sizes that fit the whole area are offered: a bed of 215.9 by 297 mm gets A4, US
            // Letter and A5, while US Legal, at 355.6 mm, is left out.
            if (size.width <= whole_.right - whole_.left + 0.05 &&
                size.height <= whole_.bottom - whole_.top + 0.05) {
                v.choices.push_back(size.code);
            }
        }
        return v;
    }
    case CAP_SUPPORTEDCAPS: {
        CapabilityValues v;
        v.shape = Shape::Array;
        for (const TW_UINT16 c : supported()) {
            v.choices.push_back(c);
        }
        return v;
    }
    case CAP_INDICATORS: {
        CapabilityValues v = oneValue(TWTY_BOOL, indicators_ ? 1 : 0, true);
        v.defaultValue = 1;
        return v;
    }
    case CAP_UICONTROLLABLE:
        return oneValue(TWTY_BOOL, 1);
    case CAP_DEVICEONLINE:
        return oneValue(TWTY_BOOL, online ? 1 : 0);
    case CAP_FEEDERENABLED: {
        CapabilityValues v = oneValue(TWTY_BOOL, feederEnabled_ ? 1 : 0, true);
        v.defaultValue = defaultFeeder_ ? 1 : 0;
        return v;
    }
    case CAP_DUPLEXENABLED: {
        CapabilityValues v = oneValue(TWTY_BOOL, duplexEnabled_ ? 1 : 0, true);
        v.defaultValue = defaultDuplex_ ? 1 : 0;
        return v;
    }
    default:
        return {};
    }
}

TW_UINT16 SaneCapabilities::handle(TW_UINT16 msg, TW_CAPABILITY& capability, bool maySet,
                                   bool online, sources::ContainerAllocate allocate,
                                   TW_UINT16& condition) {
    const auto caps = supported();
    const TW_UINT16 cap = capability.Cap;
    // Support is tested before the message, so an unsupported capability gets TWCC_CAPUNSUPPORTED
    // whatever was asked of it.
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) {
        condition = TWCC_CAPUNSUPPORTED;
        return TWRC_FAILURE;
    }
    const bool settable = describe(cap, online).settable;
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_QUERYSUPPORT:
        break;
    case MSG_SET:
    case MSG_RESET:
        // This test stands before the state test, so a read-only capability reports
        // TWCC_CAPBADOPERATION even when the state is wrong as well.
        if (!settable) {
            condition = TWCC_CAPBADOPERATION;
            return TWRC_FAILURE;
        }
        if (!maySet) {
            condition = TWCC_SEQERROR;
            return TWRC_FAILURE;
        }
        if (msg == MSG_SET) {
            const auto value = sources::oneValueNumber(capability);
            if (!value) {
                condition = TWCC_BADVALUE;
                return TWRC_FAILURE;
            }
            // A set ends here without filling the container; a reset goes on to answer with the
            // value now in force.
            return set(cap, *value, condition);
        }
        reset(cap);
        break;
    default:
        condition = TWCC_CAPBADOPERATION;
        return TWRC_FAILURE;
    }
    // describe() has to run again, because reset() may have changed the value since the call
    // above.
    if (!sources::answerCapability(msg == MSG_RESET ? MSG_GETCURRENT : msg, describe(cap, online),
                                   capability, allocate)) {
        condition = TWCC_LOWMEMORY;
        return TWRC_FAILURE;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 SaneCapabilities::set(TW_UINT16 cap, double value, TW_UINT16& condition) {
    const auto bad = [&condition] {
        condition = TWCC_BADVALUE;
        return TWRC_FAILURE;
    };
    // For capabilities with a single possible value: setting that value succeeds and changes
    // nothing, another one is refused.
    const auto only = [&](double allowed) { return value == allowed ? TWRC_SUCCESS : bad(); };
    switch (cap) {
    case CAP_XFERCOUNT:
        // The count must fit the 16-bit item that describe() reports, hence 32767 as the top. Zero
        // is refused, and -1 is the only negative value taken.
        if (value != -1 && (value < 1 || value > 32767)) {
            return bad();
        }
        transferCount_ = static_cast<int>(value);
        return TWRC_SUCCESS;
    case ICAP_XFERMECH:
        if (value != TWSX_NATIVE && value != TWSX_MEMORY) {
            return bad();
        }
        xferMech_ = static_cast<TW_UINT16>(value);
        return TWRC_SUCCESS;
    case ICAP_COMPRESSION:
        return only(TWCP_NONE);
    case ICAP_UNITS:
        return only(TWUN_INCHES);
    case ICAP_PIXELFLAVOR:
        return only(TWPF_CHOCOLATE);
    case ICAP_BITORDER:
        return only(TWBO_MSBFIRST);
    case ICAP_PLANARCHUNKY:
        return only(TWPC_CHUNKY);
    case ICAP_PIXELTYPE:
        // The range test has to come before the cast, since converting a double that TW_UINT16
        // cannot hold is undefined.
        return value >= 0 && value <= 0xffff && setPixelType(static_cast<TW_UINT16>(value))
                   ? TWRC_SUCCESS
                   : bad();
    case ICAP_BITDEPTH:
        // The depth cannot be chosen on its own, so an application sets ICAP_PIXELTYPE first:
        // under TWPT_GRAY, 8 is accepted and 1 is refused.
        return only(pixelType_ == TWPT_BW ? 1 : 8);
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        // Both axes share resolution_, so setting one changes the other, and the last value set
        // wins.
        return setResolution(value) ? TWRC_SUCCESS : bad();
    case ICAP_SUPPORTEDSIZES: {
        if (value == TWSS_NONE) {
            area_ = whole_;
            return TWRC_SUCCESS;
        }
        for (const PaperSize& size : kPaperSizes) {
            if (value == size.code) {
                // The paper is placed at the device's near corner. When it does not fit, the
                // earlier area stays.
                return setArea({whole_.left, whole_.top, whole_.left + size.width,
                                whole_.top + size.height})
                           ? TWRC_SUCCESS
                           : bad();
            }
        }
        return bad();
    }
    case CAP_INDICATORS:
        indicators_ = value != 0;
        return TWRC_SUCCESS;
    case CAP_FEEDERENABLED:
        if (value != 0) {
            // Turning the feeder on leaves duplex as it was.
            feederEnabled_ = true;
            return TWRC_SUCCESS;
        }
        if (flatbedSource_.empty()) {
            return bad(); // the device only scans from its feeder
        }
        // Duplex has to go off with the feeder; currentSource() looks at duplexEnabled_ first and
        // would otherwise still name the duplex entry.
        feederEnabled_ = duplexEnabled_ = false;
        return TWRC_SUCCESS;
    case CAP_DUPLEXENABLED:
        return setDuplex(value != 0) ? TWRC_SUCCESS : bad();
    default:
        condition = TWCC_CAPBADOPERATION;
        return TWRC_FAILURE;
    }
}

void SaneCapabilities::reset(TW_UINT16 cap) {
    switch (cap) {
    case CAP_XFERCOUNT:
        transferCount_ = -1;
        break;
    case ICAP_XFERMECH:
        xferMech_ = TWSX_NATIVE;
        break;
    case ICAP_PIXELTYPE:
        pixelType_ = defaultPixelType_;
        break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        resolution_ = defaultResolution_;
        break;
    case ICAP_SUPPORTEDSIZES:
        // This is the whole area and not defaultArea_, in line with the TWSS_NONE that describe()
        // reports as the default.
        area_ = whole_;
        break;
    case CAP_INDICATORS:
        indicators_ = true;
        break;
    case CAP_FEEDERENABLED:
    case CAP_DUPLEXENABLED:
        // Both flags go back together whichever one was named, so duplex cannot stay on with the
        // feeder off.
        feederEnabled_ = defaultFeeder_;
        duplexEnabled_ = defaultDuplex_;
        break;
    // The settable capabilities that end up here allow one value only and have nothing to restore.
    default:
        break;
    }
}

bool SaneCapabilities::apply(SaneDevice& device) const {
    bool ok = true;
    const std::string source = currentSource();
    if (!source.empty()) {
        // The call stands before `&& ok` so that it runs even after an earlier refusal; the device
        // gets every value and the result still tells of a failure. The source goes first because
        // setting one SANE option can change others.
        ok = device.setText(SANE_NAME_SCAN_SOURCE, source) && ok;
    }
    if (!pixelTypes_.empty()) {
        // Bitonal on a device without Lineart is sent as Gray, and the depth of 1 set below makes
        // it bitonal.
        const char* mode = pixelType_ == TWPT_RGB                 ? SANE_VALUE_SCAN_MODE_COLOR
                           : pixelType_ == TWPT_BW && hasLineart_ ? SANE_VALUE_SCAN_MODE_LINEART
                                                                  : SANE_VALUE_SCAN_MODE_GRAY;
        ok = device.setText(SANE_NAME_SCAN_MODE, mode) && ok;
        // hasDepth_ dates from construction; the device is asked again because the mode just set
        // can change which options it offers.
        if (hasDepth_ && device.has(SANE_NAME_BIT_DEPTH)) {
            ok = device.setNumber(SANE_NAME_BIT_DEPTH, pixelType_ == TWPT_BW ? 1 : 8) && ok;
        }
    }
    if (hasResolution_) {
        ok = device.setNumber(SANE_NAME_SCAN_RESOLUTION, resolution_) && ok;
    }
    if (hasArea_) {
        // The far corner first at the device's limit, so the near one is never refused for
        // lying beyond it.
        ok = device.setNumber(SANE_NAME_SCAN_BR_X, whole_.right) && ok;
        ok = device.setNumber(SANE_NAME_SCAN_BR_Y, whole_.bottom) && ok;
        // If an earlier batch left the far edge at 148 mm, a near edge of 150 would lie beyond it;
        // with the far edge now at the limit it fits. The wanted far edges follow last.
        ok = device.setNumber(SANE_NAME_SCAN_TL_X, area_.left) && ok;
        ok = device.setNumber(SANE_NAME_SCAN_TL_Y, area_.top) && ok;
        ok = device.setNumber(SANE_NAME_SCAN_BR_X, area_.right) && ok;
        ok = device.setNumber(SANE_NAME_SCAN_BR_Y, area_.bottom) && ok;
    }
    return ok;
}

} // namespace quillet::sanesource
