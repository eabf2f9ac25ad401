#pragma once
// A thread that keeps reading a child's output into a ring buffer, so that the HTTP sender
// can take the data at its own pace. One producer (the thread) moves the write position,
// one consumer moves the read position; each reads the other's with acquire ordering.
#include <atomic>
#include <cstddef>

#include "convert/SpawnCmd.h"

class PipeReader {
public:
    // buffer may be null: size bytes are then allocated here. Starts the reader thread.
    PipeReader(SpawnPipe* sp, int size, char* buffer);
    // Asks the thread to stop and waits for it (kill the child first when it may block).
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Copies up to max buffered bytes: their number, 0 when none are buffered yet, -1 once
    // the child's output has ended and every byte of it was taken.
    int read(int max, char* dest);
    // Bytes buffered now.
    unsigned size() const;
    // The reader thread still runs (the child's output has not ended).
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    static void thread(void* self);
    void FillBuffer();
    size_t available(size_t w, size_t r) const { return w >= r ? w - r : size_ - r + w; }

    SpawnPipe* sp_;
    char* start_;
    size_t size_;
    bool ownsBuffer_;  // allocated here, freed in the destructor
    std::atomic<size_t> write_{0};
    std::atomic<size_t> read_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};
