#pragma once

#include <optional>
#include <string>

namespace quillet::sanesource {

// The configuration of one SANE scanner: the INI file beside the data source with its base name
// (velmora-sane.ds reads velmora-sane.ini), the administrator's defaults, and the user's file of
// the same name in $XDG_CONFIG_HOME/VmQuillet/, whose keys win. Every key has a default; the
// keys are listed in twain/sources/sane/README.md. Values the device cannot take are replaced by
// the device's own when the source opens.
struct SaneSettings {
    // [Identity]
    std::string manufacturer = "Velmora";
    std::string productFamily = "SANE Scanners";
    std::string productName; // empty: "<vendor> <model>" of the device
    std::string version = "1.0";

    // [Device]
    std::string deviceName;     // empty: the first device SANE lists
    double timeoutSeconds = 30; // a device silent this long is cancelled

    // [Scan]
    std::optional<std::string> pixelType;           // "bw", "gray", "rgb"
    std::optional<double> resolution;               // dpi
    std::optional<double> left, top, width, height; // millimetres
    std::optional<std::string> source;              // a SANE source name
    std::optional<bool> duplex;

    // The settings of the INI file `iniPath` beside the source, with those of the user's file
    // (userIniPath) over them.
    static SaneSettings load(const std::string& iniPath);
    // The user's file for the INI file `iniPath` beside the source:
    // $XDG_CONFIG_HOME/VmQuillet/<its file name>.
    static std::string userIniPath(const std::string& iniPath);
    // Stores the Setup dialog's choice in `iniPath`, creating its folder when missing: [Device]
    // Name when `withDevice`, and the [Scan] keys that are set. False when it cannot be stored.
    bool saveChoice(const std::string& iniPath, bool withDevice) const;
};

} // namespace quillet::sanesource
