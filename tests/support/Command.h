#pragma once
// Shell command lines for tests, each under `timeout` so that a hung client cannot hang the test.
#include <string>

namespace qptest {

struct CommandResult {
    int status = -1;     // exit status, -1 when it did not exit normally (or could not start)
    std::string output;  // stdout and stderr together
};

// Runs cmd through the shell; killed after `seconds` (and forcibly 3 s later).
CommandResult runCommand(const std::string& cmd, int seconds);

// The same with stdin from input (empty by default, never the test's own); cmd may be a
// pipeline, whose first command is the one timed.
CommandResult runCommandWithInput(const std::string& cmd, int seconds, const std::string& input = "");

}  // namespace qptest
