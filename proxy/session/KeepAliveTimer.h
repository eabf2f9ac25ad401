// The keep-alives of every upstream link from one shared thread ("PING") instead of a
// thread per link. Each listed link gets a keep-alive 15 s after it was listed and 15 s
// after each one before; the link is shut down when a keep-alive cannot go out or the
// server has been silent longer than PingSilenceExpired allows. The thread runs while
// links are listed and ends with the last one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

class Session;

class KeepAliveTimer {
public:
    static constexpr uint32_t kIntervalMs = 15000;
    // A keep-alive that found another send on its link, or the link's buffer full, tries
    // again this much later instead of waiting on the link (and so on every other link).
    static constexpr uint32_t kBusyRetryMs = 50;

    static KeepAliveTimer& shared();

    // Lists the session's link; its silence is counted from now. False when the timer's
    // thread could not be started (nothing listed).
    bool add(Session& s);
    // Unlists the session, waiting out a keep-alive being sent on it. True when it was
    // still listed: the timer never touches it again and the caller signals pingEnded.
    // False when the timer had let it go itself (and signals pingEnded through
    // ThreadEnding(3)) or never had it.
    bool remove(Session& s);
    size_t listed();

private:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Again, Busy, Done };

    static void threadEntry(void* timer);
    void run();
    static Outcome serve(Session& s);

    std::mutex m_;
    std::condition_variable wake_;    // the timer: an earlier due time or a new session
    std::condition_variable served_;  // remove(): the keep-alive in progress is over
    std::multimap<Clock::time_point, Session*> due_;
    std::unordered_map<Session*, std::multimap<Clock::time_point, Session*>::iterator> entries_;
    Session* serving_ = nullptr;
    bool running_ = false;
};
