/*
 * Turns the stored settings into list positions for preselection and writes the user's choice
 * back. accept joins the steps: it stores the selections, opens the chosen source through a
 * callback, fills the job, closes everything and stores the name again. The settings file is the
 * only state kept between calls, so a later preselectedDriver looks for the name written here.
 */
#include "selection/DriverSelection.h"

#include "config/SettingsFile.h"
#include "platform/AsciiText.h"
#include "records/ScanJobState.h"

namespace quillet {

int DriverSelection::storedTypeIndex() const {
    if (!settings_.exists()) {
        return 0;
    }
    return settings_.readInt(SettingsFile::kDefault, SettingsFile::kMode).value_or(0);
}

int DriverSelection::preselectedDriver(const std::vector<std::string>& drivers) const {
    if (drivers.empty()) {
        return -1;
    }
    if (settings_.exists()) {
        const std::string stored =
            settings_.readValue(SettingsFile::kDefault, SettingsFile::kScannerName);
        const std::size_t count = drivers.size();
        for (std::size_t step = 0; step < count; ++step) {
            // With three drivers the order is 1, 2, 0, so of two equal names at 0 and 2 the one at
            // 2 wins; with a single driver 1 % 1 gives 0.
            const std::size_t i = (1 + step) % count;
            if (equalNoCase(drivers[i], stored)) {
                return static_cast<int>(i);
            }
        }
    }
    return 0;
}

void DriverSelection::storeSelections(int typeCount, int typeIndex,
                                      const std::vector<std::string>& drivers,
                                      int driverIndex) const {
    if (typeCount > 0) {
        settings_.writeInt(SettingsFile::kDefault, SettingsFile::kMode, typeIndex);
    }
    // The sign is tested before the cast, because -1 would turn into a huge unsigned index. An
    // index outside the list leaves the stored name as it was.
    if (!drivers.empty() && driverIndex >= 0 &&
        static_cast<std::size_t>(driverIndex) < drivers.size()) {
        settings_.writeValue(SettingsFile::kDefault, SettingsFile::kScannerName,
                             drivers[static_cast<std::size_t>(driverIndex)]);
    }
}

bool DriverSelection::accept(int typeIndex, const std::vector<std::string>& drivers,
                             int driverIndex, ScanJobState& job,
                             const std::function<bool(const std::string&)>& ensureSourceOpen,
                             const std::function<void()>& closeAll) const {
    if (drivers.empty()) {
        return false;
    }
    // The count of 1 makes storeSelections write the mode even when typeIndex is -1 or the choice
    // is refused below.
    storeSelections(1, typeIndex, drivers, driverIndex);
    if (typeIndex != 0 || driverIndex < 0 ||
        static_cast<std::size_t>(driverIndex) >= drivers.size()) {
        return false;
    }
    const std::string& name = drivers[static_cast<std::size_t>(driverIndex)];
    if (!ensureSourceOpen(name)) {
        return false;
    }
    job.driverType = 0;
    job.scannerName = name;
    closeAll();
    settings_.writeValue(SettingsFile::kDefault, SettingsFile::kScannerName, name);
    return true;
}

void setStartingJobValues(ScanJobState& job, const std::string& home) {
    job.outputFolder = defaultOutputFolder(home);
    job.filePrefix = "Image";
    job.saveToFile = 1;
    job.outputFormat = OutputFormat::TIFF;
    job.thumbnailView = 1;
}

} // namespace quillet
