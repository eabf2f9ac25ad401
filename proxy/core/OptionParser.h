// Command-line options into a CONFIG record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Config.h"

struct OptionContext {
    explicit OptionContext(CONFIG& c) : cfg(c) {}
    CONFIG& cfg;
    bool startMP = false;  // -W was given
    // -W: port range "first-last" and the multicast target (null when not given).
    std::function<void(const char* range, const char* target)> portRange;
};

// Parses words[1..] (words[0] is the program path and is not interpreted).
void ParseOptions(OptionContext& ctx, const std::vector<std::string>& words);

// The command-line echo logged at start-up: every word followed by one space,
// at most 1000 characters; the console password is shown as "****".
std::string CommandLineEcho(const std::vector<std::string>& words);
