// Keep-alive web connections between requests, against a real QProxy: idle ones hold no
// thread of their own yet are answered as before (small files by the waiting thread, pages
// on a thread of their own), a client that stops reading does not hold up the others on
// the same waiting thread, a silent one ends at the receive timeout with the usual line,
// and a connection that waited stays counted for its address until it closes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Env = std::vector<std::pair<std::string, std::string>>;

// QProxy with its web folder, no streaming server needed; env: settings for this start.
class KeepAliveProxy {
public:
    explicit KeepAliveProxy(const Env& env, const std::vector<std::string>& extra = {})
    {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        port_ = qptest::freeLoopbackPort();
        std::vector<std::string> args = {"-t",
                                         std::to_string(qptest::freeLoopbackPort()),
                                         "-w",
                                         std::to_string(port_),
                                         "localhost:" + std::to_string(qptest::freeLoopbackPort()),
                                         "-u",
                                         std::to_string(qptest::freeLoopbackPort())};
        args.insert(args.end(), extra.begin(), extra.end());
        started_ = p_.start(QP_PROXY_BIN, args);
        for (const auto& [name, value] : env) ::unsetenv(name.c_str());
        started_ =
            started_ &&
            qptest::runCommand("cp -r " + std::string(QP_WEB_DIR) + " " + p_.dir() + "/web", 30).status ==
                0 &&
            qptest::waitForPort(port_, 10000ms);
    }
    bool started() const { return started_; }
    int port() const { return port_; }
    qptest::SpawnedProcess& process() { return p_; }

private:
    qptest::SpawnedProcess p_;
    int port_ = 0;
    bool started_ = false;
};

std::string get(std::string_view name)
{
    return "GET /" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One whole answer: its header, then as many bytes as its Content-Length says.
std::string readAnswer(qptest::TcpClient& c, qptest::Millis limit = 5000ms)
{
    std::string got = c.readUntil("\r\n\r\n", limit);
    const size_t headerEnd = got.find("\r\n\r\n");
    const size_t at = got.find("Content-Length: ");
    if (headerEnd == std::string::npos || at == std::string::npos || at > headerEnd) return got;
    const size_t want = headerEnd + 4 + std::strtoul(got.c_str() + at + 16, nullptr, 10);
    const auto deadline = Clock::now() + limit;
    while (got.size() < want && Clock::now() < deadline && !c.closed()) got += c.readFor(10ms);
    return got;
}

std::string statusLine(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

TEST(KeepAliveWait, IdleConnectionsHoldNoThreadAndAreAnsweredAsBefore)
{
    KeepAliveProxy p(Env{});
    ASSERT_TRUE(p.started());
    // Larger than the files kept in memory: never answered by a waiting thread.
    std::string picture(300 * 1024, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7919 % 251);
    p.process().writeFile("web/big.png", picture);
    const auto fresh = [&](std::string_view name) {
        qptest::TcpClient c;
        EXPECT_TRUE(c.connect(p.port()));
        EXPECT_TRUE(c.send(get(name)));
        return readAnswer(c);
    };
    const std::string css = fresh("style.css"), big = fresh("big.png"), page = fresh("auth.html");
    ASSERT_EQ(statusLine(css), "HTTP/1.1 200 OK") << css;
    ASSERT_EQ(big.size() - big.find("\r\n\r\n") - 4, picture.size());
    ASSERT_NE(page.find("Connection: close"), std::string::npos) << page;
    const size_t before = qptest::steadyFootprint(p.process().pid(), 5s).threads;

    constexpr int kConnections = 40;
    std::vector<std::unique_ptr<qptest::TcpClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        auto& c = *clients.emplace_back(std::make_unique<qptest::TcpClient>());
        ASSERT_TRUE(c.connect(p.port()));
        ASSERT_TRUE(c.send(get("style.css")));
        ASSERT_EQ(readAnswer(c), css);
    }
    const auto threadsNow = [&] {
        std::this_thread::sleep_for(300ms);
        return qptest::footprintOf(p.process().pid()).threads;
    };
    const size_t idle = threadsNow();
    EXPECT_LT(idle, before + kConnections / 2)
        << "threads before " << before << ", with the idle connections " << idle;

    // A kept file comes from the waiting thread, the large one from a thread of the
    // connection's own, after which it waits again: the same bytes as on a fresh connection.
    for (int round = 0; round < 2; ++round) {
        for (auto& c : clients) {
            ASSERT_TRUE(c->send(get("style.css")));
            ASSERT_EQ(readAnswer(*c), css);
            ASSERT_TRUE(c->send(get("big.png")));
            ASSERT_TRUE(readAnswer(*c) == big) << "round " << round;
        }
        EXPECT_LT(threadsNow(), before + kConnections / 2);
    }
    // A page ends its connection, as it does on a fresh one.
    for (auto& c : clients) {
        ASSERT_TRUE(c->send(get("auth.html")));
        EXPECT_EQ(readAnswer(*c), page);
        EXPECT_TRUE(c->waitClosed(5s));
    }
}

TEST(KeepAliveWait, AClientThatStopsReadingDoesNotHoldUpTheOthers)
{
    // One waiting thread: both connections are on it.
    KeepAliveProxy p(Env{{"QPROXY_KEEPALIVE_POLLERS", "1"}});
    ASSERT_TRUE(p.started());
    qptest::TcpClient stalled, other;
    ASSERT_TRUE(stalled.connect(p.port(), 2000ms, 4096));
    ASSERT_TRUE(other.connect(p.port()));
    std::string css;
    for (auto* c : {&stalled, &other}) {
        ASSERT_TRUE(c->send(get("style.css")));
        css = readAnswer(*c);
        ASSERT_EQ(statusLine(css), "HTTP/1.1 200 OK");
    }
    // Far more answers than the stalled client's window and the proxy's buffer hold.
    constexpr int kPipelined = 1000;
    std::string many;
    for (int i = 0; i < kPipelined; ++i) many += get("style.css");
    ASSERT_TRUE(stalled.send(many));
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(other.send(get("style.css")));
        EXPECT_EQ(readAnswer(other, 3000ms), css);
        EXPECT_LT(Clock::now() - start, 1000ms);
    }
    // The stalled client still gets every answer, whole and in order, once it reads.
    std::string expected;
    for (int i = 0; i < kPipelined; ++i) expected += css;
    std::string answers;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && answers.size() < expected.size() && !stalled.closed())
        answers += stalled.readFor(200ms);
    EXPECT_TRUE(answers == expected) << answers.size() << " of " << expected.size() << " bytes";
}

TEST(KeepAliveWait, ASilentConnectionEndsAtTheReceiveTimeout)
{
    KeepAliveProxy p(Env{}, {"-e", "60,2"});  // 2 s, read as 2 * 3 / 2 = 3 s
    ASSERT_TRUE(p.started());
    qptest::TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(get("style.css")));
        ASSERT_EQ(statusLine(readAnswer(c)), "HTTP/1.1 200 OK");
    }
    const auto start = Clock::now();
    ASSERT_TRUE(c.waitClosed(10s));
    EXPECT_GE(Clock::now() - start, 2500ms);
    EXPECT_NE(p.process().readFile("QPRX.log").find("Socket timeout 3s"), std::string::npos);
}

TEST(KeepAliveWait, AConnectionStaysCountedForItsAddressUntilItCloses)
{
    KeepAliveProxy p(Env{{"QPROXY_MAX_PER_ADDRESS", "4"}});
    ASSERT_TRUE(p.started());
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<qptest::TcpClient>> clients;
        for (int i = 0; i < 4; ++i) {
            auto& c = *clients.emplace_back(std::make_unique<qptest::TcpClient>());
            ASSERT_TRUE(c.connect(p.port()));
            for (int k = 0; k < 2; ++k) {
                ASSERT_TRUE(c.send(get("style.css")));
                ASSERT_EQ(statusLine(readAnswer(c)), "HTTP/1.1 200 OK")
                    << "round " << round << ", connection " << i;
            }
        }
        // All four wait between requests and still count: a fifth is refused.
        qptest::TcpClient fifth;
        ASSERT_TRUE(fifth.connect(p.port()));
        fifth.send(get("style.css"));
        EXPECT_TRUE(fifth.waitClosed(5s));
        // Closed, they count no more: the next round's four get in.
        for (auto& c : clients) c->close();
        std::this_thread::sleep_for(500ms);
    }
}

}  // namespace
