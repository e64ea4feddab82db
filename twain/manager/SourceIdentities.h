#pragma once

#include "twain/TwainTypes.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillet {

// Reading what data sources answer DAT_IDENTITY / MSG_GET, each in a short-lived helper process
// of its own, so that a source that hangs, crashes or aborts while it is loaded or asked costs
// only itself. The helper is the program `identityHelperName` beside the manager's real file:
// it loads one `.ds` (dlopen), asks MSG_GET with the application's identity as origin, writes an
// IdentityHelperReply to descriptor 3 and ends without unloading the source.

constexpr const char* identityHelperName = "twaindsm-identity";

// How long one source may take to answer, unless $TWAINDSM_IDENTITY_TIMEOUT says otherwise.
constexpr std::chrono::milliseconds defaultIdentityTimeLimit{10000};

// A data source whose answer to MSG_GET depends on more than its own file and the INI file beside
// it (on the devices attached, say) exports a function of this name and type: asked right after
// MSG_GET, it answers 0 when that answer must not be kept for the next listing (IdentityCache.h).
// A source without it is taken to answer from its files alone.
constexpr const char* identityFromFilesName = "DS_IdentityFromFiles";
using IdentityFromFilesProc = int (*)();

// What the helper writes back, in one piece.
struct IdentityHelperReply {
    static constexpr TW_UINT32 expectedTag = 0x51494432; // "QID2"
    enum Outcome : TW_UINT32 { Answered = 1, NotLoaded = 2, Threw = 3 };

    TW_UINT32 tag = expectedTag;
    TW_UINT32 outcome = NotLoaded;
    TW_UINT16 rc = TWRC_FAILURE; // DS_Entry's answer, when Answered
    TW_IDENTITY identity{};
    TW_UINT32 fromFiles = 0; // 1: the source says the answer came from its files alone
    char problem[256] = {};  // why it was not loaded, NUL-terminated
};

// One source's answer as the manager sees it.
struct IdentityReading {
    enum class Outcome {
        Answered,  // DS_Entry returned `rc` (and `identity` when it succeeded)
        NotLoaded, // dlopen failed or there is no DS_Entry; `problem` says why
        Threw,     // an exception came out of DS_Entry
        Crashed,   // the helper ended without an answer; `problem` says how
        TimedOut,  // no answer within the time limit; the helper was killed
        NotRead,   // the helper could not be started; the caller reads the source itself
    };
    Outcome outcome = Outcome::NotRead;
    TW_UINT16 rc = TWRC_FAILURE;
    TW_IDENTITY identity{};
    bool fromFiles = false; // the answer may be kept for the next listing
    std::string problem;
};

// Asks every source of `paths` (answers in the same order) through the helper `helper`, a few at
// a time, each given `limit` from its start; a helper still running at its limit is killed.
// Every helper started is waited for before this returns. When `helper` is not an executable
// file every reading is NotRead.
std::vector<IdentityReading> readIdentitiesApart(const std::string& helper,
                                                 const std::vector<std::string>& paths,
                                                 const TW_IDENTITY& application,
                                                 std::chrono::milliseconds limit);

// The time limit a $TWAINDSM_IDENTITY_TIMEOUT value gives (seconds, a fraction allowed, above 0);
// the default for an empty or unreadable value.
std::chrono::milliseconds identityTimeLimit(const std::string& seconds);

// Writes all `size` bytes to `descriptor` (going on after interruptions); false when it could not.
bool writeWhole(int descriptor, const void* data, std::size_t size);

// `identity` as hexadecimal text and back (the helper takes the application's identity on its
// command line). fromHex answers false for text of the wrong length or with other characters.
std::string identityToHex(const TW_IDENTITY& identity);
bool identityFromHex(const std::string& text, TW_IDENTITY& identity);

} // namespace quillet
