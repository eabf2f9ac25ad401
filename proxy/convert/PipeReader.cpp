#include "convert/PipeReader.h"

#include <algorithm>
#include <cstring>

#include "core/LogUnit.h"

PipeReader::PipeReader(SpawnPipe* sp, int size, char* buffer)
    : sp_(sp), start_(buffer), size_(static_cast<size_t>(std::max(size, 2))), ownsBuffer_(buffer == nullptr)
{
    if (ownsBuffer_) start_ = new char[size_];
    running_ = true;
    if (_beginthread(&PipeReader::thread, 0, this) == 0) {
        logger.lprintf(LogUnit::LOG_ERR, "PipeReader thread could not be started\r\n");
        running_ = false;
    }
}

PipeReader::~PipeReader()
{
    stop_ = true;
    while (running_.load(std::memory_order_acquire)) Sleep(5);
    if (ownsBuffer_) delete[] start_;
}

void PipeReader::thread(void* self)
{
    static_cast<PipeReader*>(self)->FillBuffer();
}

void PipeReader::FillBuffer()
{
    logger.SetThreadName("PIPE");
    logger.lprintf(LogUnit::LOG_INFO, "PipeReader::FillBuffer started\r\n");
    while (!stop_.load(std::memory_order_relaxed)) {
        const size_t w = write_.load(std::memory_order_relaxed);
        const size_t r = read_.load(std::memory_order_acquire);
        // One byte stays free, so that a full ring is told apart from an empty one.
        const size_t room = w < r ? r - w - 1 : size_ - w - (r == 0 ? 1 : 0);
        if (room == 0) {
            Sleep(1);
            continue;
        }
        // Waiting with a time-out lets a stop request through while the child is silent.
        const int ready = SpawnWaitOutput(sp_, 50);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const int n = ready < 0 ? -1 : SpawnRead(sp_, start_ + w, static_cast<int>(room));
        if (n < 0) break;
        const size_t next = w + static_cast<size_t>(n);
        write_.store(next == size_ ? 0 : next, std::memory_order_release);
    }
    logger.lprintf(LogUnit::LOG_INFO, "PipeReader::FillBuffer ended\r\n");
    logger.ClearThreadName();
    // Last touch of this object: the destructor may free it as soon as this is seen.
    running_.store(false, std::memory_order_release);
}

int PipeReader::read(int max, char* dest)
{
    // Looked at before the positions: once the thread has ended its last bytes are visible.
    const bool ended = !running_.load(std::memory_order_acquire);
    const size_t w = write_.load(std::memory_order_acquire);
    size_t r = read_.load(std::memory_order_relaxed);
    const size_t avail = available(w, r);
    if (avail == 0) return ended ? -1 : 0;
    if (max <= 0) return 0;
    size_t want = std::min(avail, static_cast<size_t>(max));
    const size_t copied = want;
    const size_t first = std::min(want, size_ - r);
    std::memcpy(dest, start_ + r, first);
    r += first;
    want -= first;
    if (r == size_) r = 0;
    if (want) {
        std::memcpy(dest + first, start_, want);
        r = want;
    }
    read_.store(r, std::memory_order_release);
    return static_cast<int>(copied);
}

unsigned PipeReader::size() const
{
    return static_cast<unsigned>(
        available(write_.load(std::memory_order_acquire), read_.load(std::memory_order_acquire)));
}
