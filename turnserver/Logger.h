#pragma once
// Leveled logging: "date time.micro TAG [Category] message" to standard output and the log file.
#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "LogRotate.h"

namespace qturn {

enum Level { TRC = 0, DBG = 1, INF = 2, WRN = 3, ERR = 4, LevelDisabled = 5 };

// "trace", "debug", "warn", "error", "disabled" in any case; anything else is INF.
int levelFromName(std::string_view name);
// "TRC" ... "ERR"; empty outside 0..4.
const char* levelTag(int level);
// Control bytes and bytes >= 0x7f as \xNN, so client-supplied text cannot forge log lines.
std::string escapeForLog(std::string_view text);

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    Logger();

    void setThreshold(int level) { threshold_ = level; }
    int threshold() const { return threshold_; }
    void setFile(std::unique_ptr<LogRotate> file);
    void closeFile();
    // Replaces standard output (tests).
    void setConsole(Sink sink);
    // Replaces the wall clock of the line prefix (tests): microseconds since the epoch.
    void setClock(std::function<int64_t()> micros);

    // The plain logger: date and time prefix, a line break if missing, console then file.
    void plain(std::string_view line);
    // A message of the TURN library or any already formatted text; never used as a format.
    void text(std::string_view category, int level, std::string_view message);
    void format(std::string_view category, int level, const char* fmt, va_list args);

private:
    bool dropped(int level, std::string_view start) const;
    void emit(std::string_view category, int level, std::string_view message);

    std::mutex lock_;
    std::atomic<int> threshold_{INF};
    std::unique_ptr<LogRotate> file_;
    Sink console_;
    std::function<int64_t()> clock_;
};

Logger& logger();

// logMsg(category, level, printf-style format, ...) through the process logger.
void logMsg(std::string_view category, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qturn
