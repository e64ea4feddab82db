/*
 * Loads the scanner source's settings from two INI files and writes a user's choices back to one.
 * Loading starts from the defaults of a fresh settings object and replaces a value only where a
 * file holds a usable one, so a malformed entry never makes the load fail. The path has a
 * different meaning on each side: loading takes the shared file and derives the user's from it,
 * while saving writes to exactly the path it is given. Numbers are read and written independently
 * of the locale, so saved values load again unchanged.
 */
#include "twain/sources/sane/SaneSettings.h"

#include "platform/AsciiText.h"
#include "platform/Environment.h"
#include "platform/ProfileFile.h"

#include <charconv>
#include <filesystem>
#include <system_error>

namespace quillet::sanesource {

namespace {

// The user's file over the administrator's: a key the user's file holds wins, even empty.
struct LayeredFile {
    ProfileFile user, shared;

    std::optional<std::string> read(const char* section, const char* key) const {
        auto value = user.read(section, key);
        return value ? value : shared.read(section, key);
    }
    std::string readText(const char* section, const char* key,
                         const std::string& fallback = {}) const {
        // The fallback applies only when neither file has the key; an empty value is returned as
        // empty.
        return read(section, key).value_or(fallback);
    }
};

// Gives nothing for a missing, empty, negative or unparsable value or one above 1e6. An empty
// entry in the user's file therefore also switches off the shared file's number.
std::optional<double> decimal(const LayeredFile& file, const char* section, const char* key) {
    const auto text = file.read(section, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    // Not strtod: the host's locale may want a decimal comma.
    double value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end == text->data() || value < 0 || value > 1e6) {
        return std::nullopt;
    }
    return value;
}

// Writes the shortest text that reads back as the same double, such as 215.9, which fits easily in
// 32 characters.
std::string numberText(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("0");
}

} // namespace

SaneSettings SaneSettings::load(const std::string& iniPath) {
    SaneSettings s;
    const LayeredFile file{ProfileFile(userIniPath(iniPath)), ProfileFile(iniPath)};
    s.manufacturer = file.readText("Identity", "Manufacturer", s.manufacturer);
    s.productFamily = file.readText("Identity", "ProductFamily", s.productFamily);
    s.productName = file.readText("Identity", "ProductName");
    s.version = file.readText("Identity", "Version", s.version);

    s.deviceName = file.readText("Device", "Name");
    // Zero is refused here although decimal() lets it through, so the default timeout stays.
    if (const auto timeout = decimal(file, "Device", "Timeout"); timeout && *timeout > 0) {
        s.timeoutSeconds = *timeout;
    }

    const std::string pixelType = lowerAscii(file.readText("Scan", "PixelType"));
    if (pixelType == "bw" || pixelType == "gray" || pixelType == "rgb") {
        s.pixelType = pixelType;
    } else if (pixelType == "grey") {
        s.pixelType = "gray";
    }
    s.resolution = decimal(file, "Scan", "Resolution");
    s.left = decimal(file, "Scan", "Left");
    s.top = decimal(file, "Scan", "Top");
    s.width = decimal(file, "Scan", "Width");
    s.height = decimal(file, "Scan", "Height");
    if (const auto source = file.read("Scan", "Source"); source && !source->empty()) {
        s.source = *source;
    }
    const std::string duplex = lowerAscii(file.readText("Scan", "Duplex"));
    if (duplex == "1" || duplex == "0") {
        s.duplex = duplex == "1";
    }
    return s;
}

std::string SaneSettings::userIniPath(const std::string& iniPath) {
    // Only the file name is kept: /etc/a/scan.ini becomes VmQuillet/scan.ini under the
    // configuration home, and shared files of the same name in different directories map to one
    // user file.
    return Environment::fromProcess().configHome + "/VmQuillet/" +
           std::filesystem::path(iniPath).filename().string();
}

bool SaneSettings::saveChoice(const std::string& iniPath, bool withDevice) const {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(iniPath).parent_path(), error);
    // The error code decides, because create_directories also returns false when the directory
    // already exists.
    if (error) {
        return false;
    }
    const ProfileFile file(iniPath);
    bool ok = !withDevice || file.write("Device", "Name", deviceName);
    const auto put = [&](const char* key, const std::string& value) {
        // The write stands before ok so that one failed key does not keep the later ones from
        // being written.
        ok = file.write("Scan", key, value) && ok;
    };
    // An unset optional is skipped, not erased: a value already in the file stays and will be
    // loaded again.
    if (pixelType) {
        put("PixelType", *pixelType);
    }
    if (resolution) {
        put("Resolution", numberText(*resolution));
    }
    if (left) {
        put("Left", numberText(*left));
    }
    if (top) {
        put("Top", numberText(*top));
    }
    if (width) {
        put("Width", numberText(*width));
    }
    if (height) {
        put("Height", numberText(*height));
    }
    if (source) {
        put("Source", *source);
    }
    if (duplex) {
        put("Duplex", *duplex ? "1" : "0");
    }
    return ok;
}

} // namespace quillet::sanesource
