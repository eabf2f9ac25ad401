#pragma once
// The rotating log file: a fresh live file at start and at the first line of each new local day,
// keeping the previous files as name.1 (newest) to name.N.
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace qturn {

class LogRotate {
public:
    using Clock = std::function<std::time_t()>;

    // count files in all: the live one and count-1 numbered ones. nullptr when the first
    // rotation fails (the caller then logs to standard output only).
    static std::unique_ptr<LogRotate> New(std::string name, int count, Clock clock = nullptr);
    ~LogRotate();
    LogRotate(const LogRotate&) = delete;
    LogRotate& operator=(const LogRotate&) = delete;

    // Rotates when the local date has changed, then writes; the day test, the rotation and the
    // write happen under one lock, so threads crossing midnight together rotate once.
    std::error_code Write(std::string_view bytes, size_t* written = nullptr);
    std::error_code Rotate();
    std::error_code Close();

private:
    LogRotate(std::string name, int count, Clock clock);
    std::error_code rotateLocked();
    int today() const;

    std::mutex lock_;
    std::string name_;
    int maxLogs_;
    int rotated_ = -1;  // local date (yyyymmdd) of the last rotation
    int fd_ = -1;
    Clock clock_;
};

}  // namespace qturn
