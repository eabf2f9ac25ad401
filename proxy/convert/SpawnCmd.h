#pragma once
// Converter processes on pipes. A child is started from an argument vector (never
// through a shell), in a process group of its own, with nothing inherited but its three
// standard streams: its standard input is a pipe from the proxy, its standard output a
// pipe to the proxy (or /dev/null), its standard error the proxy's own.
// On Windows the group is a job object, the pipes are inheritable handles and the vector
// becomes one quoted command line (see WindowsCommandLine).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SpawnPipe {
    // Descriptors on POSIX, handles on Windows.
    intptr_t in = -1;      // the proxy's write end of the child's standard input; -1 when closed
    intptr_t out = -1;     // the proxy's read end of the child's standard output; -1 when closed
    intptr_t err = -1;     // always -1: the child's standard error stays the proxy's
    int pid = 0;           // also the child's process group; 0 when there is no child
    intptr_t process = 0;  // Windows: the child's process handle
    intptr_t job = 0;      // Windows: the job holding the child and everything it starts
    std::atomic<bool> running{false};
};

// Arguments a command may have, the program included.
constexpr int SPAWN_MAX_ARGS = 39;
// Converters that may run at once; SpawnOpen refuses more (errno EAGAIN).
constexpr int SPAWN_MAX_CHILDREN = 64;

// How this platform runs the converter script NAME (given without extension): "bash NAME.sh"
// on POSIX, the batch file "NAME.bat" run directly on Windows.
std::vector<std::string> ScriptCommand(std::string_view name);
// Command files hold a converter's command line: NAME.cmd.L on POSIX, NAME.cmd.W on Windows.
std::string CommandFileName(std::string_view name);

// Splits the first line of text into arguments: an argument that begins with a double
// quote runs to the next one (quotes dropped), any other to the next space. count is the
// capacity on entry (the closing null included) and the number of arguments on return; when
// they do not fit, the result is 0 arguments.
int ParseArgs(std::string_view text, int& count, std::vector<std::string>& argv);

// Starts argv[0] (searched in PATH) with argv. Without an output pipe the child's standard
// output is /dev/null. Returns the process id, or -1 (errno set) when the pipes or the
// process could not be made, or too many converters run already.
int SpawnOpen(SpawnPipe* sp, const std::vector<std::string>& argv, bool outputPipe = true);
// The same for a command line split with ParseArgs (at most SPAWN_MAX_ARGS arguments).
int SpawnOpen(SpawnPipe* sp, const char* command);

// The Windows command line for argv: the program, then every argument in double quotes as
// the C runtime reads them back. A batch file (.bat/.cmd, or cmd itself) has its line parsed by
// the command processor, where '%' and '!' expand variables even inside quotes and a quote
// of the argument's own would end the quoting; such arguments, and control characters, are
// refused: the result is false and refused names the argument's index.
bool WindowsCommandLine(const std::vector<std::string>& argv, std::string& line, int& refused);

// Writes size bytes to the child's standard input: the bytes written, or -1 when the child
// no longer reads it.
int SpawnWrite(SpawnPipe* sp, const char* data, int size);

// Waits up to timeoutMs for output: >0 when there is some (or the end), 0 on time-out,
// -1 (errno set) on an error.
int SpawnWaitOutput(SpawnPipe* sp, int timeoutMs);

// One read of at most size bytes: the bytes read, or -1 at the end of the output (running
// cleared) or on a read error.
int SpawnRead(SpawnPipe* sp, char* buf, int size);

// Sends sig to the child's process group; a signal other than SIGKILL is followed by SIGKILL
// when the group has not ended within 2 s. Reaps the child, closes both pipes and resets the
// record. Returns the wait status (0 when there was no child).
int SpawnKill(SpawnPipe* sp, int sig);

// Ends the child the gentle way: closes its standard input, gives it graceMs to leave,
// then SIGTERM and SIGKILL to its group as SpawnKill does. Returns the wait status.
int SpawnStop(SpawnPipe* sp, int graceMs);

// Converter children alive now (started and not yet reaped).
int SpawnChildren();
