/*
 * Runs shell commands for the tests through popen, gathering standard output until the pipe ends
 * and then taking the exit status.
 */
#include "support/Command.h"

#include <cstdio>
#include <sys/wait.h>

namespace quillet::test {

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // An exit with 3 gives 3; death by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string commandOutput(const std::string& command) {
    return runCommand(command).output;
}

} // namespace quillet::test
