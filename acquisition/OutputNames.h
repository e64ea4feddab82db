#pragma once

#include <cstdint>
#include <string>

namespace quillet {

struct ScanJobState;

// The names of the files a batch writes:
//  - a single-page file, and a multi-page document: "%s/%s_%05d.%s" with folder, prefix,
//    number and extension;
//  - the page of a multi-page document: "%s/%s%d_%05d.%s" with folder, prefix, document
//    number, page number and extension.
std::string numberedFileName(const std::string& folder, const std::string& prefix,
                             std::int32_t number, const std::string& extension);
std::string documentPageName(const std::string& folder, const std::string& prefix,
                             std::int32_t document, std::int32_t page,
                             const std::string& extension);

// Whether a new file of this batch may not take the name `path`: something is there already
// (any kind of file, a dangling symbolic link included), or a page record of this run names it
// as its file or document (its file may still be waiting in the conversion queue). The
// sequence numbers restart with every run and every emptied list, so a computed name can name
// a file an earlier scan kept; such a name is passed over, never replaced.
bool nameIsTaken(const ScanJobState& job, const std::string& path);

// The first number from `number` on whose numberedFileName is not taken. Numbers beyond
// 99999 simply grow to more digits.
std::int32_t firstUnusedNumber(const ScanJobState& job, std::int32_t number,
                               const std::string& extension);

// A numbered name claimed for a file of this run, or the reason none can be.
struct NumberClaim {
    std::int32_t number = 0; // the number whose name was claimed
    int error = 0;           // 0 when claimed; else the errno that no next number can change
};

// As firstUnusedNumber, and the name is claimed for this run: created empty with O_EXCL, so
// that another run writing into the same folder at the same time moves on to the next number
// instead of taking the same one. The conversion writes the page onto the claim. Only EEXIST
// means taken and moves on; any other failure of the claim (a name too long, a folder that is
// missing, not writable or read-only) ends the search at once: `error` says why and nothing
// was claimed. At INT32_MAX the number is answered unclaimed, as firstUnusedNumber does.
NumberClaim claimFirstUnusedNumber(const ScanJobState& job, std::int32_t number,
                                   const std::string& extension);

// What a page or document whose name cannot be claimed is reported with:
// "no file can be created in FOLDER: REASON", the reason in strerror's words.
std::string nameClaimFailure(const std::string& folder, int error);

} // namespace quillet
