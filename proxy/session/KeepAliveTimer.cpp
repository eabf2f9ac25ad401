#include "session/KeepAliveTimer.h"

#include "core/LogUnit.h"
#include "core/WindowsIndependent.h"
#include "session/Session.h"
#include "upstream/QrMessages.h"

namespace {

bool isSignalled(neosmart::neosmart_event_t e)
{
    return neosmart::WaitForEvent(e, 0) == 0;
}

}  // namespace

KeepAliveTimer& KeepAliveTimer::shared()
{
    static KeepAliveTimer* timer = new KeepAliveTimer;  // never destroyed: its thread may outlive main
    return *timer;
}

bool KeepAliveTimer::add(Session& s)
{
    __atomic_store_n(&s.lastInboundTime, timeGetTime(), __ATOMIC_RELAXED);
    std::lock_guard<std::mutex> lock(m_);
    if (!running_) {
        if (_beginthread(threadEntry, 0, this) == 0) return false;
        running_ = true;
    }
    const auto at = Clock::now() + std::chrono::milliseconds(kIntervalMs);
    const auto it = due_.emplace(at, &s);
    entries_[&s] = it;
    if (it == due_.begin()) wake_.notify_one();
    return true;
}

bool KeepAliveTimer::remove(Session& s)
{
    std::unique_lock<std::mutex> lock(m_);
    served_.wait(lock, [&] { return serving_ != &s; });
    const auto e = entries_.find(&s);
    if (e == entries_.end()) return false;
    due_.erase(e->second);
    entries_.erase(e);
    if (due_.empty()) wake_.notify_one();  // the thread ends now, not at the due time it waits for
    return true;
}

size_t KeepAliveTimer::listed()
{
    std::lock_guard<std::mutex> lock(m_);
    return entries_.size();
}

void KeepAliveTimer::threadEntry(void* timer)
{
    static_cast<KeepAliveTimer*>(timer)->run();
}

void KeepAliveTimer::run()
{
    logger.SetThreadName("PING");
    std::unique_lock<std::mutex> lock(m_);
    // Runs while sessions are listed; each of them ends in bounded time.
    while (!due_.empty()) {
        const auto first = due_.begin();
        // A copy: remove() may erase the entry while this thread waits.
        const Clock::time_point at = first->first;
        if (at > Clock::now()) {
            wake_.wait_until(lock, at);
            continue;
        }
        Session* s = first->second;
        due_.erase(first);
        entries_.erase(s);
        serving_ = s;
        lock.unlock();
        const Outcome outcome = serve(*s);
        lock.lock();
        serving_ = nullptr;
        if (outcome != Outcome::Done) {
            const uint32_t ms = outcome == Outcome::Busy ? kBusyRetryMs : kIntervalMs;
            entries_[s] = due_.emplace(Clock::now() + std::chrono::milliseconds(ms), s);
        }
        served_.notify_all();
        if (outcome == Outcome::Done) {
            // Unlisted under the lock: its owner's remove() now waits for pingEnded instead.
            lock.unlock();
            s->ThreadEnding(3);
            lock.lock();
        }
    }
    running_ = false;
    lock.unlock();
    logger.ClearThreadName();
}

KeepAliveTimer::Outcome KeepAliveTimer::serve(Session& s)
{
    // Some thread of the session is ending, or commands are being finished: no keep-alive.
    if (isSignalled(s.stopRequested)) return Outcome::Done;
    uint8_t ping[qr::KEEP_ALIVE_SIZE];
    const size_t len = qr::BuildKeepAlive(ping, sizeof ping);
    int err = 0;
    const int sent = SafeSendNoWait(&s.qssSoc, reinterpret_cast<const char*>(ping), int(len), &err);
    if (sent == kSendWouldWait) return Outcome::Busy;
    if (sent < int(len)) {
        logger.lprintf(LogUnit::LOG_ERR, "PING failed to send bytes. Returned %d error %d \r\n", sent,
                       sent == -1 ? err : 0);
        SafeShutdown(&s.qssSoc, SD_BOTH);
        return Outcome::Done;
    }
    const uint32_t silent = timeGetTime() - __atomic_load_n(&s.lastInboundTime, __ATOMIC_RELAXED);
    if (PingSilenceExpired(silent)) {
        logger.lprintf(LogUnit::LOG_ERR, "PING loop detected no inbound data for %dms\r\n", int(silent));
        SafeShutdown(&s.qssSoc, SD_BOTH);
        return Outcome::Done;
    }
    return Outcome::Again;
}
