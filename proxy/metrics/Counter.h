// Counters and gauges bumped from many threads at once: relaxed atomics, each on its own
// cache line so that threads counting different things do not slow one another.
#pragma once

#include <atomic>
#include <cstdint>

namespace metrics {

struct alignas(64) Counter {
    std::atomic<uint64_t> value{0};
    void add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

struct alignas(64) Gauge {
    std::atomic<int64_t> value{0};
    void add(int64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
    void sub(int64_t n = 1) { value.fetch_sub(n, std::memory_order_relaxed); }
    int64_t get() const { return value.load(std::memory_order_relaxed); }
};

// Counts something running (and started) for as long as it lives.
class Running {
public:
    Running(Gauge& running, Counter& started) : running_(running)
    {
        running_.add();
        started.add();
    }
    ~Running() { running_.sub(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    Gauge& running_;
};

}  // namespace metrics
