#pragma once

#include <string>

namespace quillet {

// One of the maker's libraries, bound for one use: loaded from the full path folder + "/" +
// file name (never found through a library search), unloaded when the object goes away.
// Exports are looked up by name.
class MakerLibrary {
public:
    // Loads `fileName` from `folder`. An empty folder, a missing file or one that is not a
    // loadable shared object leaves the library not loaded.
    MakerLibrary(const std::string& folder, const char* fileName);
    ~MakerLibrary();
    MakerLibrary(const MakerLibrary&) = delete;
    MakerLibrary& operator=(const MakerLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }

    // The export `name` as a function of type Function; null when not loaded or not exported.
    template <typename Function>
    Function function(const char* name) const {
        return reinterpret_cast<Function>(address(name));
    }

private:
    void* address(const char* name) const;
    void* handle_ = nullptr;
};

} // namespace quillet
