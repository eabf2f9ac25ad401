#include "ControlFile.h"

#include <cstdio>
#include <sstream>

#include "Link.h"
#include "WholeFile.h"

namespace qsim {

std::vector<ControlCommand> takeControlCommands(const std::string& path)
{
    std::vector<ControlCommand> out;
    std::string text;
    // Writers rename a finished file into place, so whatever is there is whole.
    if (!readWholeFile(path, text)) return out;
    std::remove(path.c_str());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && out.size() < 1000) {
        std::istringstream words(line);
        ControlCommand c;
        words >> c.verb >> c.camera;
        if (c.verb.empty()) continue;
        const bool named = c.verb == "online" || c.verb == "offline";
        if ((named && c.camera.empty()) || (!named && c.verb != "drop")) {
            simLog("control: cannot read '%s'", line.c_str());
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace qsim
