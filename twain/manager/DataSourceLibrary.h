#pragma once

#include "twain/TwainTypes.h"

#include <string>

namespace quillet {

// One data source shared object, loaded with dlopen (RTLD_NOW | RTLD_LOCAL) and unloaded when the
// object goes away. Loading the same file twice gives the same library (the system counts).
class DataSourceLibrary {
public:
    // Loads `path` and looks up DS_Entry. On failure the object is empty (see loaded) and
    // `error` says why.
    explicit DataSourceLibrary(const std::string& path);
    ~DataSourceLibrary();
    DataSourceLibrary(const DataSourceLibrary&) = delete;
    DataSourceLibrary& operator=(const DataSourceLibrary&) = delete;

    bool loaded() const { return entry_ != nullptr; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // What DS_Entry answered, or that it let an exception out (rc is then TWRC_FAILURE).
    struct Answer {
        TW_UINT16 rc;
        bool threw;
    };

    // Calls DS_Entry; only when loaded. An exception from the source ends here.
    Answer call(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                TW_MEMREF data) const noexcept;

    // Another export of the source by name; null when not loaded or not exported.
    void* symbol(const char* name) const;

private:
    std::string path_;
    std::string error_;
    void* handle_ = nullptr;
    DS_ENTRY_PROC entry_ = nullptr;
};

} // namespace quillet
