#pragma once

#include <optional>
#include <string>

namespace quillet::sanesource {

// The configuration of one SANE scanner: the INI file beside the data source with its base name
// (velmora-sane.ds reads velmora-sane.ini). Every key has a default; the keys are listed in
// twain/sources/sane/README.md. Values the device cannot take are replaced by the device's own
// when the source opens.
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

    static SaneSettings load(const std::string& iniPath);
    // Stores the [Scan] keys that are set (the Setup dialog's choice). False when the file
    // cannot be written.
    bool saveScan(const std::string& iniPath) const;
};

} // namespace quillet::sanesource
