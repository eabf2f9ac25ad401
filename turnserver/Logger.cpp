/*
 * Formats log lines and sends them to a console sink and, if one is set, a rotating file. logMsg
 * goes through format, ready-made messages through text; both ask dropped first, then emit adds
 * the level tag and category, and plain adds the time and writes. Direct calls to plain skip the
 * level filter. One mutex covers the sinks, the clock and the output of a line, so lines from
 * several threads do not mix.
 */
#include "Logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <strings.h>

namespace qturn {

int levelFromName(std::string_view name)
{
    static const struct {
        const char* name;
        int level;
    } names[] = {{"trace", TRC}, {"debug", DBG}, {"warn", WRN}, {"error", ERR}, {"disabled", LevelDisabled}};
    // The length is compared first, which makes the match exact and keeps strncasecmp inside a
    // view that need not end in a null byte. "info" matches no entry and gets INF from the final
    // return.
    for (const auto& n : names)
        if (name.size() == std::char_traits<char>::length(n.name) &&
            ::strncasecmp(name.data(), n.name, name.size()) == 0)
            return n.level;
    return INF;
}

const char* levelTag(int level)
{
    static const char* tags[] = {"TRC", "DBG", "INF", "WRN", "ERR"};
    return level >= 0 && level <= 4 ? tags[level] : "";
}

std::string escapeForLog(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped too, so a literal "\x0a" in the input comes out as "\x5cx0a"
        // and cannot be mistaken for an escaped newline.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

Logger::Logger()
    : console_([](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
      }),
      clock_([] {
          return std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
      })
{
}

void Logger::setFile(std::unique_ptr<LogRotate> file)
{
    std::lock_guard<std::mutex> g(lock_);
    file_ = std::move(file);
}

void Logger::closeFile()
{
    std::lock_guard<std::mutex> g(lock_);
    if (file_) file_->Close();
}

void Logger::setConsole(Sink sink)
{
    std::lock_guard<std::mutex> g(lock_);
    // plain calls the sink unconditionally and under lock_, so it must not be empty and must not
    // log through this Logger.
    console_ = std::move(sink);
}

void Logger::setClock(std::function<int64_t()> micros)
{
    std::lock_guard<std::mutex> g(lock_);
    clock_ = std::move(micros);
}

void Logger::plain(std::string_view line)
{
    std::lock_guard<std::mutex> g(lock_);
    const int64_t us = clock_();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char prefix[80];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(us % 1000000));
    std::string out(prefix);
    out.append(line);
    if (out.empty() || out.back() != '\n') out += '\n';
    console_(out);
    if (file_) file_->Write(out);  // a file error loses the line for the file only
}

bool Logger::dropped(int level, std::string_view start) const
{
    // These debug messages are dropped at any threshold. format passes its unexpanded format
    // string here, so the prefix test sees the text before arguments are filled in.
    if (level == DBG &&
        (start.starts_with("Relay") || start.starts_with("Handling TURN") || start.starts_with("Received")))
        return true;
    return level < threshold_;
}

void Logger::emit(std::string_view category, int level, std::string_view message)
{
    std::string line;
    if (level >= 0 && level <= 4) line.append(levelTag(level)).append(" ");
    if (!category.empty()) line.append("[").append(category).append("] ");
    line.append(message);
    plain(line);
}

void Logger::text(std::string_view category, int level, std::string_view message)
{
    if (dropped(level, message)) return;
    emit(category, level, message);
}

void Logger::format(std::string_view category, int level, const char* fmt, va_list args)
{
    if (dropped(level, fmt)) return;
    // The measuring pass uses up its argument list, so it works on a copy and args remains for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(message.data(), message.size() + 1, fmt, args);
    emit(category, level, message);
}

Logger& logger()
{
    static Logger instance;
    return instance;
}

void logMsg(std::string_view category, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logger().format(category, level, fmt, args);
    va_end(args);
}

}  // namespace qturn
