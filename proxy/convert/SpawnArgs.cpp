// Command lines split into arguments, shared by the POSIX and the Windows converter start.
#include <algorithm>

#include "convert/SpawnCmd.h"
#include "core/LogUnit.h"
#include "parse/Redact.h"
#include "web/PageClass.h"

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

namespace {

// The command processor reads the line of a batch file (and of cmd itself) before the
// program does.
bool runsThroughCommandProcessor(std::string_view program)
{
    const size_t slash = program.find_last_of("\\/");
    const std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
    auto is = [&](std::string_view name) { return base.size() == name.size() && EndsWithNoCase(base, name); };
    return EndsWithNoCase(base, ".bat") || EndsWithNoCase(base, ".cmd") || is("cmd") || is("cmd.exe");
}

bool safeForCommandProcessor(std::string_view arg)
{
    for (const char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '%' || c == '!') return false;
    }
    return true;
}

// One argument as the C runtime's command-line splitter reads it back: in quotes, with the
// backslashes before a quote (its own or the closing one) doubled and its own quotes escaped.
void appendQuoted(std::string& line, std::string_view arg)
{
    line += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

bool WindowsCommandLine(const std::vector<std::string>& argv, std::string& line, int& refused)
{
    line.clear();
    refused = -1;
    if (argv.empty()) return false;
    const std::string& program = argv[0];
    const bool commandProcessor = runsThroughCommandProcessor(program);
    // The program name is read up to its closing quote, without escapes.
    if (program.empty() || program.find('"') != std::string::npos ||
        (commandProcessor && !safeForCommandProcessor(program))) {
        refused = 0;
        return false;
    }
    line = '"' + program + '"';
    for (size_t i = 1; i < argv.size(); ++i) {
        if (commandProcessor && !safeForCommandProcessor(argv[i])) {
            refused = static_cast<int>(i);
            line.clear();
            return false;
        }
        line += ' ';
        appendQuoted(line, argv[i]);
    }
    return true;
}
