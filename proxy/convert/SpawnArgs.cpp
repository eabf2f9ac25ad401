// Command lines split into arguments, shared by the POSIX and the Windows converter start.
#include <algorithm>

#include "convert/SpawnCmd.h"
#include "core/LogUnit.h"
#include "parse/Redact.h"

int ParseArgs(std::string_view text, int& count, std::vector<std::string>& argv)
{
    const int capacity = count;
    argv.clear();
    count = 0;
    text = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
    text = text.substr(0, text.find_first_of("\r\n"));
    while (!text.empty()) {
        size_t end;
        if (text.front() == '"') {
            end = text.find('"', 1);
            argv.emplace_back(text.substr(1, end == std::string_view::npos ? end : end - 1));
            end = end == std::string_view::npos ? text.size() : end + 1;
        } else {
            end = std::min(text.size(), text.find(' '));
            argv.emplace_back(text.substr(0, end));
        }
        text = text.substr(end);
        text = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
    }
    if (static_cast<int>(argv.size()) + 1 > capacity) {
        argv.clear();
        return 0;
    }
    for (size_t i = 0; i < argv.size(); ++i)
        logger.lprintf(LogUnit::LOG_INFO, "Arg %d = %s\r\n", static_cast<int>(i),
                       RedactCredentials(argv[i]).c_str());
    count = static_cast<int>(argv.size());
    return count;
}

int SpawnOpen(SpawnPipe* sp, const char* command)
{
    std::vector<std::string> argv;
    int count = SPAWN_MAX_ARGS + 1;
    ParseArgs(command ? command : "", count, argv);
    return SpawnOpen(sp, argv);
}
