/*
 * Keeps a log file open and replaces it with an empty one when the local date changes. The public
 * calls take lock_; Write also runs the day check through rotateLocked before writing, and New
 * runs it once so that a returned object starts with an open file. The date in rotated_ decides
 * whether to rotate, while fd_ is -1 whenever no file is open.
 */
#include "LogRotate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qturn {

namespace {
std::error_code lastError()
{
    return {errno, std::generic_category()};
}
}  // namespace

LogRotate::LogRotate(std::string name, int count, Clock clock)
    : name_(std::move(name)), maxLogs_(count - 1),
      clock_(clock ? std::move(clock) : [] { return std::time(nullptr); })
{
}

LogRotate::~LogRotate()
{
    Close();
}

std::unique_ptr<LogRotate> LogRotate::New(std::string name, int count, Clock clock)
{
    std::unique_ptr<LogRotate> w(new LogRotate(std::move(name), count, std::move(clock)));
    if (w->Rotate()) return nullptr;
    return w;
}

int LogRotate::today() const
{
    const std::time_t t = clock_();
    std::tm tm{};
    localtime_r(&t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::error_code LogRotate::Rotate()
{
    std::lock_guard<std::mutex> g(lock_);
    return rotateLocked();
}

std::error_code LogRotate::rotateLocked()
{
    const int day = today();
    if (day == rotated_) return {};
    if (fd_ >= 0) {
        const int fd = fd_;
        // Cleared before the close, so a failed close is never repeated on a descriptor number
        // that may already be in use again.
        fd_ = -1;
        if (::close(fd) != 0) return lastError();
    }
    auto numbered = [this](int i) { return i == 0 ? name_ : name_ + "." + std::to_string(i); };
    // Highest number first, so no rename overwrites a file still to be moved. With count 3, name.2
    // goes to name.3 and is removed, then name.1 becomes name.2 and name becomes name.1.
    for (int i = maxLogs_; i >= 0; --i) {
        std::rename(numbered(i).c_str(), numbered(i + 1).c_str());  // errors ignored: gaps are normal
        if (i == maxLogs_) std::remove(numbered(maxLogs_ + 1).c_str());
    }
    rotated_ = day;  // also after a failed open: the next attempt waits for the next day
    fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0640);
    return fd_ < 0 ? lastError() : std::error_code{};
}

std::error_code LogRotate::Write(std::string_view bytes, size_t* written)
{
    std::lock_guard<std::mutex> g(lock_);
    if (written) *written = 0;
    if (auto ec = rotateLocked()) return ec;
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written) *written = done;
            return lastError();
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return {};
}

std::error_code LogRotate::Close()
{
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : lastError();
}

}  // namespace qturn
