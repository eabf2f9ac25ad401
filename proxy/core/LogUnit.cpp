/*
 * Builds each log line from time, thread and class, and passes it to the enabled outputs if its
 * class is in classMask. tableLock guards the thread table, the day of the last rotation and the
 * console socket, and is re-entered when rotation or a thread listing logs something itself.
 * Before writing, lprintf and headerlog compare the date with lastDay and rotate the files when
 * the day has changed. SetLogPath should run early, as logs go to the current directory until it
 * has.
 */
#include "core/LogUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/FieldCopy.h"

int TCPLogSocket = 0;
LogUnit& logger = *new LogUnit;

namespace {

constexpr const char* kLogFile = "QPRX.log";
constexpr const char* kHttpLogFile = "HTTP.log";
constexpr const char* kHeaderLogFile = "hddrdbg.log";

#ifdef _WIN32
constexpr char kSep = '\\';
constexpr int kMainLogGenerations = 14;
#else
constexpr char kSep = '/';
#endif

// Bounds both the search for the end of a header and the entry buffer in headerlog.
constexpr size_t kHeaderScanLimit = 5000;

}  // namespace

LogUnit::LogUnit()
{
    // The table is indexed by the class value itself, 0 to 256, so values that are not a single
    // class need a blank label too.
    for (auto& name : classNames) copyField(name, "    ");
    copyField(classNames[LOG_ERR], "ERR  ");
    copyField(classNames[LOG_INFO], "INFO ");
    copyField(classNames[LOG_EVNT], "EVNT ");
    copyField(classNames[LOG_MSG], "MSG  ");
    copyField(classNames[LOG_FMSG], "FMSG ");
    copyField(classNames[LOG_CMD], "CMD  ");
    copyField(classNames[LOG_FCMD], "FCMD ");
    copyField(classNames[LOG_HTTP], "HTTP ");
    copyField(classNames[LOG_HEAD], "HEAD ");
    InitializeCriticalSection(&tableLock);
    // Starting from today's date keeps the first log line from triggering a rotation.
    clock_(&lastDay);
}

LogUnit::~LogUnit()
{
    // Detached threads may still log while the process exits, so the lock
    // is left alive; only the table is released with the object.
}

void LogUnit::SetClock(Clock clock)
{
    CriticalSectionGuard guard(tableLock);
    clock_ = clock ? clock : GetLocalTime;
}

// Keeps the directory part: "/opt/q/prog" gives "/opt/q". Without a separator, or with one only at
// the very start, the current directory is used.
int LogUnit::SetLogPath(const char* programPath)
{
    std::string_view path(programPath ? programPath : "");
    size_t sep = path.rfind('\\');
    if (sep == std::string_view::npos) sep = path.rfind('/');
    if (sep == std::string_view::npos || sep == 0) {
        if (!_getcwd(logPath, sizeof(logPath))) copyField(logPath, ".");
    } else {
        copyField(logPath, path.substr(0, sep));
    }
    // Strips trailing dots and separators but leaves at least one character: "/opt/q/." becomes
    // "/opt/q", while "." stays.
    for (size_t len = std::strlen(logPath); len > 1; --len) {
        const char c = logPath[len - 1];
        if (c != '.' && c != '/' && c != '\\') break;
        logPath[len - 1] = 0;
    }
    std::printf("logPath set to %s\r\n", logPath);
    std::fflush(stdout);
    return 0;
}

// The file is opened and closed for each entry, so no handle of the logger is open when rotation
// renames it. If it cannot be opened, the entry is dropped without a message.
void LogUnit::appendToFile(const char* fileName, const char* data, size_t len)
{
    char path[300];
    std::snprintf(path, sizeof(path), "%.260s%c%s", logPath[0] ? logPath : ".", kSep, fileName);
    FILE* f = std::fopen(path, "abe");
    if (!f) return;
    std::fwrite(data, 1, len, f);
    std::fclose(f);
}

// The caller must hold tableLock. A thread not seen before is entered without a name, so merely
// logging puts it in the list and in CountThreads.
const char* LogUnit::threadNameLocked(uint32_t id)
{
    auto [it, inserted] = threadNames.try_emplace(id, nullptr);
    (void)inserted;
    return it->second ? it->second : "NULL";
}

int LogUnit::lprintf(int cls, const char* fmt, ...)
{
    if ((cls & classMask) == 0) return 0;

    SYSTEMTIME now{};
    clock_(&now);

    // Text ends at MAX_LINE - 1 at most; the extra bytes leave room for the '\r' and terminator
    // added for the console.
    char line[MAX_LINE + 2];
    CriticalSectionGuard guard(tableLock);
    rotateOnDayChange(now);

    const char* label = (cls >= 0 && cls <= LOG_HEAD) ? classNames[cls] : "    ";
    int prefix = std::snprintf(line, MAX_LINE, "%02d:%02d:%02d.%03d 0x%04x %s %s", now.wHour, now.wMinute,
                               now.wSecond, now.wMilliseconds, static_cast<unsigned>(GetCurrentThreadId()),
                               threadNameLocked(GetCurrentThreadId()), label);
    if (prefix < 0) prefix = 0;
    if (static_cast<size_t>(prefix) >= MAX_LINE) prefix = static_cast<int>(MAX_LINE - 1);

    va_list args;
    va_start(args, fmt);
    int msgLen = std::vsnprintf(line + prefix, MAX_LINE - static_cast<size_t>(prefix), fmt, args);
    va_end(args);
    if (msgLen < 0) msgLen = 0;
    // Over-long lines are cut at the line limit.
    const size_t room = MAX_LINE - 1 - static_cast<size_t>(prefix);
    // vsnprintf reports the uncut length. With a prefix of 50 bytes, room is 7949, so a message of
    // 9000 counts as 7949, here and in the return value.
    if (static_cast<size_t>(msgLen) > room) msgLen = static_cast<int>(room);
    size_t lineLen = static_cast<size_t>(prefix) + static_cast<size_t>(msgLen);

    if (outputs & OUT_STDOUT) {
        std::fwrite(line, 1, lineLen, stdout);
        std::fflush(stdout);
    }
    if (outputs & OUT_FILE) appendToFile(kLogFile, line, lineLen);
    if (outputs & OUT_CONSOLE) {
        // Added after the other outputs are written, so only the console gets it.
        line[lineLen++] = '\r';
        line[lineLen] = 0;
        TCPLogging(line);
    }
    return msgLen;
}

int LogUnit::TCPLogging(const char* text)
{
    CriticalSectionGuard guard(tableLock);
    const int sock = TCPLogSocket;
    if (sock == 0) return -1;
    // Lines are sent while the logger's lock is held: a console that stops reading
    // loses lines rather than holding up every thread that logs.
    return sendSocketNoWait(sock, text, static_cast<int>(std::strlen(text)));
}

void LogUnit::ReleaseTCPLogSocket(int sock)
{
    CriticalSectionGuard guard(tableLock);
    // The comparison keeps a console that closes late from cutting off the one that has taken over
    // the stream.
    if (TCPLogSocket == sock) TCPLogSocket = 0;
}

// Data goes out raw, without time or thread, and RotateLogs does not touch this file.
int LogUnit::httplog(const char* data, int len)
{
    if ((classMask & LOG_HTTP) && data && len > 0) appendToFile(kHttpLogFile, data, static_cast<size_t>(len));
    return 0;
}

int LogUnit::headerlog(char* text, int len, int sock, bool received)
{
    // In RTSP a leading '$' marks interleaved binary data, which has no header to log.
    if (!text || len <= 0 || text[0] == '$') return 0;
    if (!(classMask & LOG_MSG)) return 0;

    std::string_view all(text, std::min(static_cast<size_t>(len), kHeaderScanLimit));
    // Stops at a NUL, so the searches below see text only. If no blank line is found, everything
    // up to the limit counts as header.
    all = all.substr(0, strnlen(all.data(), all.size()));
    size_t end = all.find("\n\n");
    if (end == std::string_view::npos) end = all.find("\n\r");
    const std::string_view header = all.substr(0, end);

    SYSTEMTIME now{};
    clock_(&now);
    CriticalSectionGuard guard(tableLock);
    rotateOnDayChange(now);

    char prefix[200];
    const int prefixLen =
        std::snprintf(prefix, sizeof(prefix), "%02d:%02d:%02d.%03d 0x%04x %s %s Socket s%5d %s\r\n",
                      now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                      static_cast<unsigned>(GetCurrentThreadId()), threadNameLocked(GetCurrentThreadId()),
                      classNames[LOG_HEAD], sock, received ? "v received" : "^ sent");
    // Holds at most 199 bytes of prefix, 5000 of header and the 4 of the closing blank line.
    char entry[200 + kHeaderScanLimit + 8];
    size_t n = static_cast<size_t>(std::max(0, std::min(prefixLen, static_cast<int>(sizeof(prefix) - 1))));
    std::memcpy(entry, prefix, n);
    std::memcpy(entry + n, header.data(), header.size());
    n += header.size();
    std::memcpy(entry + n, "\r\n\r\n", 4);
    n += 4;
    appendToFile(kHeaderLogFile, entry, n);
    return 0;
}

void LogUnit::rotateOnDayChange(const SYSTEMTIME& now)
{
    if (now.wDay != lastDay.wDay) RotateLogs(now);
}

void LogUnit::moveLog(const char* from, const char* to)
{
    const int err = replaceFile(from, to);
    // A log that does not exist yet is normal and not reported.
    if (err != 0 && err != ENOENT) lprintf(LOG_ERR, "Log Rotate %s to %s Errno %d\r\n", from, to, err);
}

bool LogUnit::RotateLogs(const SYSTEMTIME& now)
{
    CriticalSectionGuard guard(tableLock);
    if (now.wDay == lastDay.wDay) return false;
    // Must be set before any file is moved: moveLog may call lprintf, which checks the day again
    // and would otherwise start another rotation.
    lastDay = now;

    char older[300], newer[300];
    const char* dir = logPath[0] ? logPath : ".";
    std::snprintf(newer, sizeof(newer), "%.260s%c%s.%d", dir, kSep, kHeaderLogFile, 1);
    std::snprintf(older, sizeof(older), "%.260s%c%s.%d", dir, kSep, kHeaderLogFile, 2);
    moveLog(newer, older);
    std::remove(older);
    // From here the names swap roles: older holds the live file, which becomes ".1". One earlier
    // header log is kept.
    std::snprintf(older, sizeof(older), "%.260s%c%s", dir, kSep, kHeaderLogFile);
    moveLog(older, newer);

#ifdef _WIN32
    // Runs from the highest number down so that each target has been vacated: 14 moves to 15,
    // which is deleted, then 13 to 14, and so on to 1. Only Windows builds rotate the main log
    // here.
    for (int n = kMainLogGenerations; n >= 1; --n) {
        std::snprintf(newer, sizeof(newer), "%.260s%c%s.%d", dir, kSep, kLogFile, n);
        std::snprintf(older, sizeof(older), "%.260s%c%s.%d", dir, kSep, kLogFile, n + 1);
        moveLog(newer, older);
        if (n == kMainLogGenerations) std::remove(older);
    }
    std::snprintf(older, sizeof(older), "%.260s%c%s", dir, kSep, kLogFile);
    std::snprintf(newer, sizeof(newer), "%.260s%c%s.%d", dir, kSep, kLogFile, 1);
    moveLog(older, newer);
#endif
    return true;
}

void LogUnit::SetThreadName(const char* name)
{
    CriticalSectionGuard guard(tableLock);
    threadNames[GetCurrentThreadId()] = name;
}

const char* LogUnit::GetThreadName()
{
    CriticalSectionGuard guard(tableLock);
    return threadNameLocked(GetCurrentThreadId());
}

void LogUnit::ClearThreadName()
{
    CriticalSectionGuard guard(tableLock);
    // A thread that logs after this is entered again, without its name.
    threadNames.erase(GetCurrentThreadId());
}

int LogUnit::CountThreads()
{
    CriticalSectionGuard guard(tableLock);
    return static_cast<int>(threadNames.size());
}
