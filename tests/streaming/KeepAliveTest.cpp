// Keep-alives against a streaming server that accepts the link and never answers: every
// link gets its keep-alive 15 s after it opened and every 15 s after that, is shut down by
// the keep-alive that finds more than 30 s of silence, and costs the proxy two threads per
// viewer (its receive thread and the link's), the keep-alives of all links sharing one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kKeepAliveType = 5;

// Accepts links and reads the QRPLAY frames they carry, answering nothing. Records per
// link when it opened, when each keep-alive arrived and when the proxy closed it.
class SilentServer {
public:
    struct Link {
        int fd = -1;
        Clock::time_point opened, closed;
        bool isClosed = false;
        std::vector<Clock::time_point> keepAlives;
        std::vector<uint8_t> pending;  // bytes of a frame not yet whole
        size_t frames = 0;
    };

    SilentServer()
    {
        port_ = qptest::freeLoopbackPort();
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        if (port_ <= 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0)
            port_ = -1;
        else
            thread_ = std::thread([this] { run(); });
    }
    ~SilentServer()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Link& l : links_)
            if (l.fd >= 0) ::close(l.fd);
        ::close(listener_);
    }
    int port() const { return port_; }
    std::vector<Link> links()
    {
        std::lock_guard<std::mutex> lock(m_);
        return links_;
    }

private:
    void run()
    {
        // Bounded: a test never runs longer than this.
        const auto end = Clock::now() + 120s;
        while (!stop_ && Clock::now() < end) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_);
                for (const Link& l : links_) fds.push_back({l.isClosed ? -1 : l.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(m_);
            if (fds[0].revents & POLLIN) {
                Link l;
                l.fd = ::accept(listener_, nullptr, nullptr);
                l.opened = now;
                if (l.fd >= 0) links_.push_back(l);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) read(links_[i - 1], now);
        }
    }
    static void read(Link& l, Clock::time_point now)
    {
        uint8_t buf[4096];
        const ssize_t n = ::recv(l.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            l.isClosed = true;
            l.closed = now;
            return;
        }
        l.pending.insert(l.pending.end(), buf, buf + n);
        while (l.pending.size() >= 4) {
            const uint32_t len = uint32_t(l.pending[0]) << 24 | uint32_t(l.pending[1]) << 16 |
                                 uint32_t(l.pending[2]) << 8 | l.pending[3];
            if (l.pending.size() < 4 + size_t(len)) break;
            if (len > 0 && l.pending[4] == kKeepAliveType) l.keepAlives.push_back(now);
            ++l.frames;
            l.pending.erase(l.pending.begin(), l.pending.begin() + 4 + len);
        }
    }

    int port_ = -1;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Link> links_;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

TEST(KeepAlive, SilentServerGetsKeepAlivesEvery15sUntilThe30sSilenceRuleEndsTheLink)
{
    constexpr int kViewers = 8;
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port), "-u",
                                           std::to_string(qptest::freeLoopbackPort())}));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    const qptest::Footprint idle = qptest::steadyFootprint(proxy.pid(), 5s);

    std::vector<std::unique_ptr<qptest::TcpClient>> players;
    const std::string u =
        "rtsp://127.0.0.1:" + std::to_string(port) + "/localhost:" + std::to_string(server.port()) + "/front";
    for (int i = 0; i < kViewers; ++i) {
        players.push_back(std::make_unique<qptest::TcpClient>());
        ASSERT_TRUE(players.back()->connect(port)) << i;
        ASSERT_TRUE(players.back()->send("DESCRIBE " + u +
                                         " RTSP/1.0\r\nCSeq: 1\r\n"
                                         "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"));
    }
    // Every link open and its first messages read (they wait for answers that never come).
    for (int i = 0; i < 100; ++i) {
        const auto links = server.links();
        size_t ready = 0;
        for (const auto& l : links) ready += l.frames > 0;
        if (ready == kViewers) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(server.links().size(), size_t(kViewers));
    std::this_thread::sleep_for(500ms);
    const qptest::Footprint busy = qptest::footprintOf(proxy.pid());
    // Two threads per viewer, and one keep-alive thread for all of them.
    EXPECT_EQ(busy.threads, idle.threads + 2 * kViewers + 1) << "idle " << idle.threads;

    // The links end by the silence rule after 30 or 45 s (the keep-alive at 30 s finds
    // 30 s of silence, within a millisecond of the limit), and with them the players.
    for (auto& p : players) EXPECT_TRUE(p->waitClosed(60s));
    for (int i = 0; i < 40; ++i) {
        size_t closed = 0;
        for (const auto& l : server.links()) closed += l.isClosed;
        if (closed == kViewers) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& l : server.links()) {
        std::string times;
        for (const auto& k : l.keepAlives) times += " " + std::to_string(seconds(k - l.opened));
        std::printf("link: keep-alives at%s s, closed at %.3f s\n", times.c_str(),
                    seconds(l.closed - l.opened));
        ASSERT_TRUE(l.isClosed);
        ASSERT_GE(l.keepAlives.size(), 2u);
        ASSERT_LE(l.keepAlives.size(), 3u);
        EXPECT_NEAR(seconds(l.keepAlives[0] - l.opened), 15.0, 0.5);
        for (size_t k = 1; k < l.keepAlives.size(); ++k)
            EXPECT_NEAR(seconds(l.keepAlives[k] - l.keepAlives[k - 1]), 15.0, 0.5) << k;
        // Shut down by the keep-alive that found the silence, not later.
        EXPECT_NEAR(seconds(l.closed - l.keepAlives.back()), 0.0, 0.5);
    }
    EXPECT_NE(proxy.readFile("QPRX.log").find("PING loop detected no inbound data for"), std::string::npos);
    // The shared thread ends with the last link.
    const qptest::Footprint after = qptest::settleTo(proxy.pid(), idle, 5s);
    EXPECT_EQ(after.threads, idle.threads);
    EXPECT_LE(after.fds, idle.fds);
}

}  // namespace
