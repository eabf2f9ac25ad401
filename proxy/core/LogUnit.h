// The proxy's one logger: class-filtered, timestamped lines to standard
// output, the console that follows the log, and QPRX.log; the raw HTTP log;
// the header log; and the table of named threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/WindowsIndependent.h"

// Socket of the console that currently receives the log stream; 0 when none.
extern int TCPLogSocket;

class LogUnit {
public:
    static constexpr int LOG_ERR = 1;
    static constexpr int LOG_INFO = 2;
    static constexpr int LOG_EVNT = 4;
    static constexpr int LOG_MSG = 8;  // first lines of messages; turns the header log on
    static constexpr int LOG_FMSG = 16;
    static constexpr int LOG_CMD = 32;
    static constexpr int LOG_FCMD = 64;
    static constexpr int LOG_HTTP = 128;  // turns the HTTP log on
    static constexpr int LOG_HEAD = 256;

    static constexpr int OUT_STDOUT = 1;
    static constexpr int OUT_CONSOLE = 2;
    static constexpr int OUT_FILE = 4;

    static constexpr size_t MAX_LINE = 8000;

    int classMask = LOG_ERR | LOG_INFO | LOG_MSG | LOG_CMD | LOG_HEAD;  // 299
    int outputs = OUT_STDOUT | OUT_CONSOLE | OUT_FILE;
    bool echo = true;
    char logPath[260] = "";
    char classNames[257][8];

    LogUnit();
    ~LogUnit();
    LogUnit(const LogUnit&) = delete;
    LogUnit& operator=(const LogUnit&) = delete;

    // Log directory from the program path; prints "logPath set to ..." on stdout.
    int SetLogPath(const char* programPath);

    // Returns the length of the formatted message, 0 when the class is filtered out.
    int lprintf(int cls, const char* fmt, ...) PRINTF_FORMAT(3, 4);
    int httplog(const char* data, int len);
    // Logs the header part of a request or reply; the text is left unchanged.
    int headerlog(char* text, int len, int sock, bool received);

    // The name is not copied: pass a text that lives for the whole run.
    void SetThreadName(const char* name);
    const char* GetThreadName();
    void ClearThreadName();
    int CountThreads();

    // Logs "Thread 0x%x %s" per registered thread and appends the same text
    // to buf (cut at bufSize) when given; returns the bytes appended.
    int ShowThreads(char* buf = nullptr, size_t bufSize = 0);
    // Executes a console command line (NUL-terminated, ends in '\n') and
    // leaves the reply in the same buffer of bufSize bytes. False when the
    // console connection is to be closed.
    bool ProcessCommand(char* line, size_t bufSize);

    bool RotateLogs(const SYSTEMTIME& now);
    // Sends a line to the console that follows the log (TCPLogSocket), reading the socket
    // number and sending under the logger's lock.
    int TCPLogging(const char* text);
    // Stops the log stream to sock, if it still goes there, under the same lock: once this
    // returns no log line can reach a later connection that reuses the descriptor number.
    void ReleaseTCPLogSocket(int sock);

    // Clock used for log lines and day rotation; tests replace it.
    using Clock = void (*)(SYSTEMTIME*);
    void SetClock(Clock clock);

private:
    CRITICAL_SECTION tableLock;
    std::map<uint32_t, const char*> threadNames;
    SYSTEMTIME lastDay{};
    Clock clock_ = GetSystemTime;  // local time on Linux, UTC on Windows

    const char* threadNameLocked(uint32_t id);
    void rotateOnDayChange(const SYSTEMTIME& now);
    void moveLog(const char* from, const char* to);
    void appendToFile(const char* fileName, const char* data, size_t len);
    int helpText(char* buf, size_t bufSize);
    int classCommand(char** words, int count, char* buf, size_t bufSize);
};

// Never destroyed: detached session threads may still log while the process exits.
extern LogUnit& logger;
