// The accept loop's threads on a real loopback listener: under concurrent connections every
// connection is served once while the group of accepting threads grows and then shrinks back
// to one, and the shutdown ends every thread of the listener and closes the socket after the
// last. A program of its own: the shutdown ends the process's waiting room for good.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Config.h"
#include "core/Startup.h"
#include "core/TcpListener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects, sends a request, returns the whole answer (empty when refused).
std::string ask(int port)
{
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        static const char request[] = "GET / HTTP/1.1\r\n\r\n";
        ::send(c, request, sizeof request - 1, MSG_NOSIGNAL);
        char buf[64];
        for (int reads = 0; reads < 100; ++reads) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(c);
    return answer;
}

std::atomic<int> served{0};
std::atomic<int> peakThreads{0};
std::atomic<bool> holdNext{false};  // the next connection waits for release before its answer
std::atomic<bool> holding{false};
std::atomic<bool> release{false};

// Answers "ok" once the request has arrived.
void answering(void* arg)
{
    const int s = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buf[256];
    ::recv(s, buf, sizeof buf, 0);
    const int now = ListenerThreads();
    int seen = peakThreads;
    while (now > seen && !peakThreads.compare_exchange_weak(seen, now)) {}
    if (holdNext.exchange(false)) {
        holding = true;
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    ::send(s, "ok", 2, MSG_NOSIGNAL);
    ::close(s);
    ++served;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return done();
}

struct Running {
    Running()
        : port(qptest::freeLoopbackPort()),
          listener(OpenTcpListener(std::to_string(port).c_str(), ListenerLabels{"", "Test", "test", 0}))
    {
        home = std::thread([this] {
            RunAcceptLoop(listener, answering);
            returned = true;
        });
    }
    ~Running()
    {
        if (home.joinable()) {
            RTSPShutdown();
            home.join();
        }
        quit = false;
    }
    int port;
    SOCKET listener;
    std::atomic<bool> returned{false};
    std::thread home;
};

TEST(AcceptLoop, ConcurrentConnectionsAreServedOnceWhileTheGroupGrowsAndShrinksBack)
{
    quit = false;
    Running r;
    ASSERT_TRUE(waitFor([] { return ListenerThreads() == 1; }, 2s)) << "one thread accepts at rest";
    constexpr int CLIENTS = 16, EACH = 100;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&] {
            for (int k = 0; k < EACH; ++k) ok += ask(r.port) == "ok";
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok, CLIENTS * EACH);
    EXPECT_EQ(served, CLIENTS * EACH) << "no connection is served twice or lost";
    EXPECT_GT(peakThreads, 1) << "threads that served join the accepting ones";
    EXPECT_LE(peakThreads, CLIENTS + 8);
    // Quiet spells of 2 s end the threads beyond one; the one left still accepts.
    EXPECT_TRUE(waitFor([] { return ListenerThreads() == 1; }, 8s)) << ListenerThreads();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(ListenerThreads(), 1) << "the last accepting thread stays";
    EXPECT_EQ(ask(r.port), "ok");
}

TEST(AcceptLoop, ShutdownEndsEveryThreadAndTheLastClosesTheSocket)
{
    quit = false;
    Running r;
    // Some threads waiting in accept, one serving a connection that lasts past the shutdown.
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) clients.emplace_back([&] { ask(r.port); });
    for (auto& c : clients) c.join();
    holdNext = true;
    std::thread held([&] { EXPECT_EQ(ask(r.port), "ok"); });
    ASSERT_TRUE(waitFor([] { return holding.load(); }, 5s));
    const int before = ListenerThreads();
    EXPECT_GE(before, 2) << "the held connection's thread and one accepting";

    RTSPShutdown();
    EXPECT_TRUE(waitFor([&] { return r.returned.load(); }, 3s)) << "the loop returns at once";
    EXPECT_TRUE(waitFor([] { return ListenerThreads() == 1; }, 3s)) << "only the serving thread is left";
    // Its thread may still call accept() on the socket: the descriptor stays open until it leaves.
    EXPECT_NE(::fcntl(r.listener, F_GETFD), -1);
    release = true;
    held.join();
    EXPECT_TRUE(waitFor([] { return ListenerThreads() == 0; }, 3s));
    EXPECT_TRUE(waitFor([&] { return ::fcntl(r.listener, F_GETFD) == -1; }, 1s)) << "closed after the last";
    EXPECT_EQ(ask(r.port), "");
    r.home.join();
}

}  // namespace
