#pragma once

// Drives a copy of the built velmora-virtual.ds through DS_Entry, the way a manager forwards
// the program's triplets, and stands in for the manager towards the source: its DSM_Entry (handed
// over with DAT_ENTRYPOINT) records the events the source raises.

#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test {

struct SourceEvent {
    TW_UINT16 message = 0;
    std::thread::id thread;
    TW_UINT32 sourceId = 0;
    TW_UINT32 appId = 0;
};

// What the stand-in manager saw. One at a time: a test owns it while its source is loaded.
class EventLog {
public:
    static EventLog& instance() {
        static EventLog log;
        return log;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    void add(const SourceEvent& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        wake_.notify_all();
    }
    // The next event not yet taken; nullopt when none comes within a generous time (a guard
    // against a hang, not a measurement).
    std::optional<SourceEvent> next() {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(20),
                            [this] { return taken_ < events_.size(); })) {
            return std::nullopt;
        }
        return events_[taken_++];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void restart() {
        std::lock_guard lock(mutex_);
        events_.clear();
        taken_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<SourceEvent> events_;
    std::size_t taken_ = 0;
};

inline TW_UINT16 standInManager(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                TW_UINT16 msg, TW_MEMREF) {
    if (dg == DG_CONTROL && dat == DAT_NULL && origin && dest) {
        EventLog::instance().add({msg, std::this_thread::get_id(), origin->Id, dest->Id});
        return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}

inline TW_HANDLE standInAllocate(TW_UINT32 size) {
    return size ? std::calloc(size, 1) : nullptr;
}
inline void standInFree(TW_HANDLE h) {
    std::free(h);
}
inline TW_MEMREF standInLock(TW_HANDLE h) {
    return h;
}
inline void standInUnlock(TW_HANDLE) {}

struct OneValue {
    TW_UINT16 rc = TWRC_FAILURE;
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    TW_UINT32 item = 0;
};

// A copy of the data source, under `name` in a folder of its own, with `ini` beside it
// (as name with .ini for .ds). A copy, not the build output itself, so that every test loads a
// fresh object with its own configuration.
class LoadedSource {
public:
    // `viaLink`: `name` is a symbolic link to a copy elsewhere, whose own INI names another
    // scanner.
    explicit LoadedSource(const std::string& ini, const std::string& name = "velmora-virtual.ds",
                          bool viaLink = false) {
        EventLog::instance().restart();
        path_ = folder_.file(name);
        if (viaLink) {
            const std::string target = folder_.file("real/velmora-virtual.ds");
            folder_.write("real/velmora-virtual.ini", "[Identity]\nProductName=Wrong One\n");
            std::filesystem::copy_file(QUILLET_VIRTUAL_DS, target);
            std::filesystem::create_symlink(target, path_);
        } else {
            std::filesystem::copy_file(QUILLET_VIRTUAL_DS, path_);
        }
        folder_.write(name.substr(0, name.size() - 3) + ".ini", ini);
        load(path_);
    }
    ~LoadedSource() {
        if (handle_) {
            // Leave the source closed, so its thread is gone before the code is.
            if (state4OrMore_) {
                TW_USERINTERFACE ui{};
                call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
                TW_IDENTITY id = source;
                call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id);
            }
            dlclose(handle_);
        }
    }
    LoadedSource(const LoadedSource&) = delete;
    LoadedSource& operator=(const LoadedSource&) = delete;

    const TempFolder& folder() const { return folder_; }

    TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return entry_(&app, dg, dat, msg, data);
    }
    TW_UINT16 condition() {
        TW_STATUS status{};
        EXPECT_EQ(call(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        return status.ConditionCode;
    }

    // The manager's part of MSG_OPENDS: identity, entry points, then the open itself.
    TW_UINT16 open() {
        TW_IDENTITY id{};
        EXPECT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
        source = id;
        source.Id = 7;
        TW_ENTRYPOINT ep{};
        ep.Size = sizeof ep;
        ep.DSM_Entry = standInManager;
        ep.DSM_MemAllocate = standInAllocate;
        ep.DSM_MemFree = standInFree;
        ep.DSM_MemLock = standInLock;
        ep.DSM_MemUnlock = standInUnlock;
        EXPECT_EQ(call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS);
        TW_IDENTITY copy = source;
        const TW_UINT16 rc = call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &copy);
        state4OrMore_ = rc == TWRC_SUCCESS;
        return rc;
    }
    TW_UINT16 close() {
        TW_IDENTITY id = source;
        const TW_UINT16 rc = call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id);
        if (rc == TWRC_SUCCESS) {
            state4OrMore_ = false;
        }
        return rc;
    }

    TW_UINT16 setCap(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 value) {
        TW_CAPABILITY c{};
        c.Cap = cap;
        c.ConType = TWON_ONEVALUE;
        auto* one = static_cast<TW_ONEVALUE*>(std::calloc(1, sizeof(TW_ONEVALUE)));
        one->ItemType = itemType;
        one->Item = value;
        c.hContainer = one;
        const TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
        std::free(one);
        return rc;
    }
    OneValue getCap(TW_UINT16 cap, TW_UINT16 msg = MSG_GETCURRENT) {
        TW_CAPABILITY c{};
        c.Cap = cap;
        c.ConType = TWON_DONTCARE16;
        OneValue out;
        out.rc = call(DG_CONTROL, DAT_CAPABILITY, msg, &c);
        out.conType = c.ConType;
        if (out.rc == TWRC_SUCCESS && c.hContainer) {
            TW_ONEVALUE one{};
            std::memcpy(&one, c.hContainer, sizeof one);
            if (c.ConType == TWON_ONEVALUE) {
                out.itemType = one.ItemType;
                out.item = one.Item;
            }
            std::free(c.hContainer);
        }
        return out;
    }

    // The program's scan start: memory transfer, no compression asked unless `compression`,
    // all pages, enabled without the dialog.
    TW_UINT16 enable() {
        TW_USERINTERFACE ui{};
        return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }

    TW_IDENTITY app = makeApp();
    TW_IDENTITY source{};

private:
    static TW_IDENTITY makeApp() {
        TW_IDENTITY a{};
        a.Id = 1;
        a.Version.MajorNum = 1;
        a.Version.MinorNum = 6;
        a.ProtocolMajor = 1;
        a.ProtocolMinor = 9;
        a.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2 | DF_DSM2;
        std::strcpy(a.ProductName, "Quillet test");
        return a;
    }
    void load(const std::string& path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
            return;
        }
        entry_ = reinterpret_cast<DS_ENTRY_PROC>(dlsym(handle_, DS_ENTRY_NAME));
        ASSERT_NE(entry_, nullptr);
    }

    TempFolder folder_;
    std::string path_;
    void* handle_ = nullptr;
    DS_ENTRY_PROC entry_ = nullptr;
    bool state4OrMore_ = false;
};

// One page as the program receives it: strips of the preferred size into one buffer.
struct ReceivedPage {
    TW_IMAGEINFO info{};
    std::vector<std::uint8_t> bytes;
    std::vector<TW_UINT16> stripCodes;
    std::vector<TW_UINT32> stripBytes;
    TW_UINT16 lastRc = TWRC_FAILURE;
    TW_UINT16 lastCondition = TWCC_SUCCESS;
    TW_UINT16 pendingAfter = 0;
    TW_UINT32 preferred = 0;
};

inline ReceivedPage receivePage(LoadedSource& s) {
    ReceivedPage page;
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &page.info), TWRC_SUCCESS);
    TW_SETUPMEMXFER setup{};
    EXPECT_EQ(s.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    page.preferred = setup.Preferred;
    std::vector<std::uint8_t> block(setup.Preferred);
    for (int guard = 0; guard < 1000000; ++guard) {
        TW_IMAGEMEMXFER xfer{};
        xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        xfer.Memory.Length = setup.Preferred;
        xfer.Memory.TheMem = block.data();
        const TW_UINT16 rc = s.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
        page.stripCodes.push_back(rc);
        const TW_UINT32 written = xfer.BytesWritten; // copied out of the packed record
        page.stripBytes.push_back(written);
        page.lastRc = rc;
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
            if (rc == TWRC_FAILURE) {
                page.lastCondition = s.condition();
            }
            break;
        }
        if (xfer.BytesWritten > xfer.Memory.Length) {
            break; // an oversized claim: take nothing of it
        }
        page.bytes.insert(page.bytes.end(), block.begin(), block.begin() + xfer.BytesWritten);
        if (rc == TWRC_XFERDONE) {
            break;
        }
    }
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    page.pendingAfter = pending.Count;
    return page;
}

} // namespace quillet::test
