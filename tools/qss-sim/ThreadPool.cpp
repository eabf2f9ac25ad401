/*
 * Gives each task a thread at once, reusing parked ones. run() promises a task to a parked thread
 * or starts a new one; work() loops over tasks and parks between them. Ended threads move to
 * ended_, where the next run() or stop() joins them.
 */
#include "ThreadPool.h"

namespace qsim {

ThreadPool::ThreadPool(size_t maxParked) : maxParked_(maxParked) {}

ThreadPool::~ThreadPool()
{
    stop();
}

void ThreadPool::run(std::function<void()> task)
{
    std::unique_lock lock(mu_);
    joinEndedLocked(lock);
    if (parked_ > 0 && !stopping_) {
        // Taken off by the caller, not the woken thread: with one parked, a second run() before it
        // wakes sees 0 and starts a new thread.
        --parked_;
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        return;
    }
    threads_.emplace_front();
    const auto self = threads_.begin();
    *self = std::thread([this, self, t = std::move(task)]() mutable { work(self, std::move(t)); });
}

void ThreadPool::work(Threads::iterator self, std::function<void()> task)
{
    while (true) {
        task();
        task = nullptr;  // what the task holds goes before the thread parks
        std::unique_lock lock(mu_);
        if (stopping_ || parked_ >= maxParked_) break;
        ++parked_;
        wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        if (tasks_.empty()) {
            --parked_;
            break;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    std::lock_guard lock(mu_);
    // While stopping, stop() may already hold this node in its own list, so it stays where it is.
    if (!stopping_) ended_.splice(ended_.end(), threads_, self);
}

void ThreadPool::joinEndedLocked(std::unique_lock<std::mutex>& lock)
{
    if (ended_.empty()) return;
    Threads ended;
    ended.swap(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
}

void ThreadPool::stop()
{
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    // A task may start another while the first are joined: again until none is left.
    while (!threads_.empty() || !ended_.empty()) {
        Threads all;
        all.splice(all.end(), threads_);
        all.splice(all.end(), ended_);
        lock.unlock();
        for (auto& t : all) t.join();
        lock.lock();
    }
}

}  // namespace qsim
