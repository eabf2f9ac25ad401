// The shared keep-alive timer with sessions that end while their keep-alive is due (some
// of them with their link held by another send, so the timer is retrying them), and a link
// whose buffer is full: under ASan nothing may touch a session after its owner deleted it,
// and no link holds up the keep-alives of the others.
#include "session/KeepAliveTimer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "SocketPair.h"
#include "core/pevents.h"
#include "session/Session.h"
#include "upstream/QrMessages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session whose upstream link is one end of a socket pair; the test reads the other.
struct Linked {
    std::unique_ptr<Session> s = std::make_unique<Session>();
    int server = -1;
    Linked()
    {
        int sv[2];
        if (!makeSocketPair(sv)) return;
        s->qssSoc.sock = sv[0];
        server = sv[1];
    }
    ~Linked()
    {
        if (server >= 0) ::close(server);
    }
    // The owner's end as the receive thread has it: unlist, wait for pingEnded, delete.
    void end()
    {
        s->ThreadEnding(1);
        ::close(s->qssSoc.sock);
        s.reset();
    }
    bool start()
    {
        neosmart::SetEvent(s->pingStarted);
        return KeepAliveTimer::shared().add(*s);
    }
    // Bytes that arrived at the server end, without waiting.
    size_t received()
    {
        char buf[4096];
        size_t total = 0;
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(server, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            total += size_t(n);
        }
        return total;
    }
};

TEST(KeepAliveTimer, SessionsEndingWhileTheirKeepAliveIsDueAreNotTouchedAfterwards)
{
    constexpr int kSessions = 24;
    std::vector<std::unique_ptr<Linked>> links;
    for (int i = 0; i < kSessions; ++i) {
        links.push_back(std::make_unique<Linked>());
        ASSERT_GE(links.back()->server, 0);
    }
    // One more whose link is full: its keep-alive can never go out.
    Linked full;
    ASSERT_GE(full.server, 0);
    ::fcntl(full.s->qssSoc.sock, F_SETFL, O_NONBLOCK);
    const std::vector<char> filler(65536, 'x');
    for (int i = 0; i < 1000 && ::send(full.s->qssSoc.sock, filler.data(), filler.size(), 0) > 0; ++i) {}
    ::fcntl(full.s->qssSoc.sock, F_SETFL, 0);
    ASSERT_TRUE(full.start());

    const auto listed = Clock::now();
    for (auto& l : links) ASSERT_TRUE(l->start());
    const auto due = listed + std::chrono::milliseconds(KeepAliveTimer::kIntervalMs);

    // Every session ends around its due time, a few ms apart; the odd ones hold their link
    // (as another send would) from just before it until they end, so the timer retries them.
    std::vector<std::thread> owners;
    for (int i = 0; i < kSessions; ++i)
        owners.emplace_back([&, i] {
            Linked& l = *links[size_t(i)];
            const bool hold = i % 2 == 1;
            std::this_thread::sleep_until(due - 20ms);
            if (hold) EnterCriticalSection(&l.s->qssSoc.lock);
            std::this_thread::sleep_until(due + std::chrono::milliseconds(5 * (i - kSessions / 2)) +
                                          (hold ? 150ms : 0ms));
            if (hold) LeaveCriticalSection(&l.s->qssSoc.lock);
            l.end();
        });
    for (auto& t : owners) t.join();

    // Each link got its keep-alive whole or not at all, and nothing after its session ended.
    size_t withKeepAlive = 0;
    for (auto& l : links) {
        const size_t got = l->received();
        EXPECT_TRUE(got == 0 || got == qr::KEEP_ALIVE_SIZE) << got;
        withKeepAlive += got == qr::KEEP_ALIVE_SIZE;
    }
    EXPECT_GT(withKeepAlive, 0u);                 // the ones that ended after the due time
    EXPECT_LT(withKeepAlive, size_t(kSessions));  // and not those that ended before it
    // The full link is still being retried, and ends like the others.
    EXPECT_EQ(KeepAliveTimer::shared().listed(), 1u);
    full.end();
    EXPECT_EQ(KeepAliveTimer::shared().listed(), 0u);
}

}  // namespace
