// Run-time control of the stand-in through a file that tests or a demo write beside it:
// one command a line, taken (read and removed) by the server about five times a second.
//   online NAME | offline NAME   the camera's source comes back or goes away
//   drop [NAME]                  close every link (or only those on camera NAME)
#pragma once

#include <string>
#include <vector>

namespace qsim {

struct ControlCommand {
    std::string verb;  // "online", "offline" or "drop"
    std::string camera;
};

// Reads and removes the file; lines it does not understand are logged and skipped.
std::vector<ControlCommand> takeControlCommands(const std::string& path);

}  // namespace qsim
