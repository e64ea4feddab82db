#pragma once

#include <string>

namespace quillet::test {

// What a shell command printed on its standard output, and how it ended.
struct CommandResult {
    int status = -1; // exit status; -1 when it could not run or did not exit normally
    std::string output;
};

// Runs `command` through the shell. Append " 2>&1" to take its error output too.
CommandResult runCommand(const std::string& command);

// The standard output of `command` alone.
std::string commandOutput(const std::string& command);

} // namespace quillet::test
