/*
 * Builds the paths a batch writes to and picks sequence numbers whose names are still free. Each
 * candidate number is turned into a path, which is checked against the disk and the job's page
 * records, and the number goes up until neither has it. Claiming also creates the file, so a name
 * lost between check and creation just continues the search.
 */
#include "acquisition/OutputNames.h"

#include "platform/FileSystem.h"
#include "records/ScanJobState.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillet {

std::string numberedFileName(const std::string& folder, const std::string& prefix,
                             std::int32_t number, const std::string& extension) {
    // The 32 spare characters hold the slash, underscore, dot, terminating NUL and a number of at
    // most 11 characters, so the name is never truncated.
    std::vector<char> text(folder.size() + prefix.size() + extension.size() + 32);
    std::snprintf(text.data(), text.size(), "%s/%s_%05d.%s", folder.c_str(), prefix.c_str(), number,
                  extension.c_str());
    return text.data();
}

std::string documentPageName(const std::string& folder, const std::string& prefix,
                             std::int32_t document, std::int32_t page,
                             const std::string& extension) {
    // Two numbers of at most 11 characters each, three separators and the NUL need 26 of the 48
    // spare characters.
    std::vector<char> text(folder.size() + prefix.size() + extension.size() + 48);
    std::snprintf(text.data(), text.size(), "%s/%s%d_%05d.%s", folder.c_str(), prefix.c_str(),
                  document, page, extension.c_str());
    return text.data();
}

bool nameIsTaken(const ScanJobState& job, const std::string& path) {
    struct stat st {};
    // Any lstat failure, not just a missing file, leaves the decision to the records.
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    return std::any_of(job.pageRecords.begin(), job.pageRecords.end(),
                       [&path](const PageRecord& record) {
                           return record.fileName == path || record.documentPath == path;
                       });
}

std::int32_t firstUnusedNumber(const ScanJobState& job, std::int32_t number,
                               const std::string& extension) {
    while (number < INT32_MAX && nameIsTaken(job, numberedFileName(job.outputFolder, job.filePrefix,
                                                                   number, extension))) {
        ++number;
    }
    return number;
}

NumberClaim claimFirstUnusedNumber(const ScanJobState& job, std::int32_t number,
                                   const std::string& extension) {
    for (;;) {
        number = firstUnusedNumber(job, number, extension);
        // INT32_MAX is tested first, so the increment below cannot overflow.
        if (number == INT32_MAX ||
            claimFileName(numberedFileName(job.outputFolder, job.filePrefix, number, extension))) {
            return {number, 0};
        }
        if (errno != EEXIST) {
            return {number, errno}; // no other number would fare better
        }
        ++number; // taken between the look and the claim
    }
}

std::string nameClaimFailure(const std::string& folder, int error) {
    return claimFailure(folder, error);
}

} // namespace quillet
