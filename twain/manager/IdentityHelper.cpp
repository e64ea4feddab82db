// twaindsm-identity, the manager's helper: loads one data source, asks it DAT_IDENTITY / MSG_GET
// and writes the answer (an IdentityHelperReply) to descriptor 3, so that a source that hangs or
// crashes there takes only this process with it.
//
//   twaindsm-identity SOURCE.ds APPLICATION-IDENTITY-IN-HEX PARENT-PID
//
// It dies with the manager's process, and ends without unloading the source: nothing of the
// source's own clean-up can keep the manager waiting once it has answered.

#include "twain/manager/DataSourceLibrary.h"
#include "twain/manager/SourceIdentities.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using namespace quillet;

namespace {

constexpr int replyDescriptor = 3;

void writeReply(const IdentityHelperReply& reply) {
    writeWhole(replyDescriptor, &reply, sizeof reply);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[3]) {
        return 2; // the manager's process is gone already
    }
    // The source may start programs of its own; they do not get the reply pipe.
    ::fcntl(replyDescriptor, F_SETFD, FD_CLOEXEC);

    IdentityHelperReply reply;
    TW_IDENTITY origin{};
    if (!identityFromHex(argv[2], origin)) {
        return 2;
    }
    const DataSourceLibrary library(argv[1]);
    if (!library.loaded()) {
        const std::string& why = library.error();
        std::memcpy(reply.problem, why.data(), std::min(why.size(), sizeof reply.problem - 1));
    } else {
        const auto asked =
            library.call(&origin, DG_CONTROL, DAT_IDENTITY, MSG_GET, &reply.identity);
        reply.outcome = asked.threw ? IdentityHelperReply::Threw : IdentityHelperReply::Answered;
        reply.rc = asked.rc;
        const auto fromFiles =
            reinterpret_cast<IdentityFromFilesProc>(library.symbol(identityFromFilesName));
        reply.fromFiles = !asked.threw && (fromFiles == nullptr || fromFiles() != 0) ? 1 : 0;
    }
    writeReply(reply);
    ::_exit(0);
}
