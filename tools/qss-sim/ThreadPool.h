// Threads for the links' readers and pumps. A link is short (log in, a few questions, close), so
// starting and ending two threads for each was most of what the stand-in spent on it: a thread
// that finishes its task parks and takes the next one. Every task gets a thread of its own at
// once (a parked one, else a new one), so a task may wait for another without a deadlock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qsim {

class ThreadPool {
public:
    // maxParked: threads kept waiting for work; one that finishes while as many wait ends.
    explicit ThreadPool(size_t maxParked);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs task on a parked thread, or on a new one if none is parked.
    void run(std::function<void()> task);
    // Wakes the parked threads and waits for every thread, also those of tasks started meanwhile.
    void stop();

private:
    using Threads = std::list<std::thread>;
    void work(Threads::iterator self, std::function<void()> task);
    void joinEndedLocked(std::unique_lock<std::mutex>& lock);

    const size_t maxParked_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // each already promised to a parked thread
    size_t parked_ = 0;                        // parked threads without a task promised
    bool stopping_ = false;
    Threads threads_;
    Threads ended_;  // threads whose loop has returned, to be joined
};

}  // namespace qsim
