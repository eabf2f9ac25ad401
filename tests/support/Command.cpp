/*
 * Runs shell lines through popen under timeout and collects their merged output and exit status.
 */
#include "Command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace qptest {

namespace {

CommandResult readAll(const std::string& full)
{
    CommandResult r;
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

CommandResult runCommand(const std::string& cmd, int seconds)
{
    return readAll("timeout -k 3 " + std::to_string(seconds) + " " + cmd + " 2>&1");
}

CommandResult runCommandWithInput(const std::string& cmd, int seconds, const std::string& input)
{
    const std::string inputFile = "/tmp/qptest-input-" + std::to_string(::getpid());
    {
        // The inner scope closes the stream, flushing the input before the shell opens the file.
        std::ofstream f(inputFile);
        f << input;
    }
    // The parentheses apply both redirections to the whole pipeline: its first command reads the
    // file, and stderr is captured from later stages too.
    CommandResult r =
        readAll("( timeout -k 3 " + std::to_string(seconds) + " " + cmd + " ) <" + inputFile + " 2>&1");
    std::remove(inputFile.c_str());
    return r;
}

}  // namespace qptest
