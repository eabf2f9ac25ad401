// Counters and gauges bumped from many threads at once: relaxed atomics, each on its own
// cache line so that threads counting different things do not slow one another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

// A counter bumped for every batch of media by hundreds of threads at once. One line would
// bounce between the cores on every add (measured: 6-7 % more CPU per relayed GB on 15 cores);
// each thread adds to a shard of its own instead, and a reading sums the shards.
class ShardedCounter {
public:
    static constexpr size_t kShards = 16;
    void add(uint64_t n = 1) { shards_[shardOfThisThread()].add(n); }
    uint64_t get() const
    {
        uint64_t sum = 0;
        for (const Counter& c : shards_) sum += c.get();
        return sum;
    }

private:
    static size_t shardOfThisThread()
    {
        static std::atomic<size_t> next{0};
        thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return mine;
    }
    std::array<Counter, kShards> shards_;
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
