// The stand-in's link threads: a finished thread takes the next task, every task runs at once
// (a task may wait for a later one), and stop() waits for tasks that start while it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadPool.h"

namespace {

using namespace std::chrono_literals;

// Tasks run so far on the calling thread: more than one means the thread was reused.
thread_local int tTasksOnThread = 0;

struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void raise()
    {
        std::lock_guard lock(mu);
        ++count;
        cv.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
};

TEST(ThreadPool, FinishedThreadTakesTheNextTaskUnlessNoneMayPark)
{
    for (const size_t maxParked : {size_t{0}, size_t{4}}) {
        qsim::ThreadPool pool(maxParked);
        std::atomic<bool> reused{false};
        Signal done;
        // A thread parks just after its task: a later task finds it within a few tries.
        for (int i = 0; i < 50 && !reused; ++i) {
            pool.run([&] {
                if (++tTasksOnThread > 1) reused = true;
                done.raise();
            });
            ASSERT_TRUE(done.waitFor(i + 1));
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(reused.load(), maxParked > 0) << "maxParked " << maxParked;
    }
}

TEST(ThreadPool, TaskThatWaitsForALaterTaskIsNotQueuedBehindIt)
{
    qsim::ThreadPool pool(1);
    Signal warm, later, first;
    pool.run([&] { warm.raise(); });  // leaves one thread parked
    ASSERT_TRUE(warm.waitFor(1));
    std::this_thread::sleep_for(10ms);
    pool.run([&] {
        if (later.waitFor(1)) first.raise();
    });
    pool.run([&] { later.raise(); });
    EXPECT_TRUE(first.waitFor(1));
}

TEST(ThreadPool, StopWaitsForTasksStartedWhileStopping)
{
    std::atomic<bool> innerDone{false};
    qsim::ThreadPool pool(2);
    pool.run([&] {
        std::this_thread::sleep_for(50ms);
        pool.run([&] {
            std::this_thread::sleep_for(20ms);
            innerDone = true;
        });
    });
    pool.stop();
    EXPECT_TRUE(innerDone);
}

}  // namespace
