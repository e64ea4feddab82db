#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillet {

class SettingsFile;
struct ScanJobState;

// The logic of the driver choice made at start-up, shared by the selection dialog and the
// batch tool. The type list offers one entry, "TWAIN", at index 0.
class DriverSelection {
public:
    explicit DriverSelection(const SettingsFile& settings) : settings_(settings) {}

    // The type-list index to select when the dialog opens: 0, or the stored "Default"/"Mode"
    // when the file exists and the value is not empty.
    int storedTypeIndex() const;

    // The driver-list entry to select: the stored "Default"/"ScannerName" matched whole and
    // without regard to letter case (the search starts at the second entry and wraps to the
    // first); the first entry when there is no file or no match; -1 for an empty list.
    int preselectedDriver(const std::vector<std::string>& drivers) const;

    // Stores the selections: "Mode" when the type list has entries (-1 when none is selected),
    // "ScannerName" when the driver list has entries.
    void storeSelections(int typeCount, int typeIndex, const std::vector<std::string>& drivers,
                         int driverIndex) const;

    // OK with a TWAIN driver selected: proves the choice by opening the source. On success the
    // job takes driverType 0 and scannerName, everything TWAIN is closed and "ScannerName" is
    // written again; true. False (nothing changed, no message) when the list is empty or the
    // source does not open. Selections are stored first in either case.
    bool accept(int typeIndex, const std::vector<std::string>& drivers, int driverIndex,
                ScanJobState& job, const std::function<bool(const std::string&)>& ensureSourceOpen,
                const std::function<void()>& closeAll) const;

private:
    const SettingsFile& settings_;
};

// The job's starting values set when the driver choice opens, from which the main window goes
// on: outputFolder "<home>/My Scan", filePrefix "Image", saveToFile 1, outputFormat TIFF (1),
// thumbnailView 1.
void setStartingJobValues(ScanJobState& job, const std::string& home);

} // namespace quillet
