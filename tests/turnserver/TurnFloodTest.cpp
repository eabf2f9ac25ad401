// qturnserver under a flood: idle TCP connections and unauthenticated Allocate requests from 8
// loopback addresses, while an authenticated client allocates and relays both ways. Scaled
// down by default; QT_FLOOD_IDLE=20000 QT_FLOOD_RATE=10000 gives the full figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TurnProcess.h"
#include "TurnTestClient.h"

namespace {

using namespace qturn;
using namespace qturntest;
using namespace std::chrono_literals;

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

long rssKiB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string floodAddress(int i)
{
    return "127.0.0." + std::to_string(101 + i % 8);
}

// A TCP connection to port from the given loopback address; -1 on failure.
int connectFrom(const std::string& from, int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// One flooding address: unauthenticated Allocates at perSecond over a few connections, replies
// read and thrown away.
struct Flooder {
    std::atomic<long> sent{0}, answeredBytes{0};
    void run(int index, int port, int perSecond, const std::atomic<bool>& stop)
    {
        std::vector<int> socks;
        const timeval sendLimit{1, 0};
        for (int i = 0; i < 4; ++i)
            if (const int s = connectFrom(floodAddress(index), port); s >= 0) {
                ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
                socks.push_back(s);
            }
        if (socks.empty()) return;
        TurnTestClient builder;
        const auto tick = 10ms;
        const int perTick = std::max(1, perSecond / 100);
        char sink[65536];
        auto next = std::chrono::steady_clock::now();
        for (size_t turn = 0; !stop; ++turn) {
            for (int i = 0; i < perTick; ++i) {
                StunBuilder b = builder.request(method::Allocate);
                b.addU32(attr::RequestedTransport, 17u << 24);
                const Bytes frame = builder.finish(b, false);
                // Blocking (1 s at most): a server that cannot keep up slows the flood down.
                if (::send(socks[(turn + i) % socks.size()], frame.data(), frame.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(frame.size()))
                    ++sent;
            }
            for (const int s : socks)
                for (ssize_t n; (n = ::recv(s, sink, sizeof sink, MSG_DONTWAIT)) > 0;) answeredBytes += n;
            next += tick;
            std::this_thread::sleep_until(next);
        }
        for (const int s : socks) ::close(s);
    }
};

TEST(TurnFlood, AuthenticatedClientsRelayWithoutLossThroughAFlood)
{
    const int idle = envInt("QT_FLOOD_IDLE", 4000);
    const int rate = envInt("QT_FLOOD_RATE", 4000);
    const int seconds = envInt("QT_FLOOD_SECONDS", 10);
    const int packets = 200, burst = 20;
    // Room for the idle connections here; the server inherits the limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = static_cast<rlim_t>(idle) + 1000;
    if (lim.rlim_cur < need) {
        lim.rlim_cur = need;
        lim.rlim_max = std::max(lim.rlim_max, need);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot open " << idle << " descriptors";
    }

    TurnProcess server;
    const int port = qptest::freeLoopbackPort();
    server.writeFile("qturnserver.yaml", "publicIP: 127.0.0.1\nusers: alice=secret1\nrealm: example.org\n"
                                         "log: info\nport: " +
                                             std::to_string(port) + "\n");
    // A sanitized server keeps freed memory in quarantine (256 MiB by default), which would
    // look like growth: bound it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(server.start({std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=16"}));
    ASSERT_TRUE(server.waitForOutput("Starting server", 10s)) << server.output();
    const long rssIdle = rssKiB(server.pid());

    std::vector<int> idleSocks;
    for (int i = 0; i < idle; ++i)
        if (const int s = connectFrom(floodAddress(i), port); s >= 0) idleSocks.push_back(s);
    EXPECT_GE(idleSocks.size(), static_cast<size_t>(idle) * 99 / 100);

    std::atomic<bool> stop{false};
    std::vector<Flooder> flooders(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { flooders[i].run(i, port, rate / 8, stop); });
    std::this_thread::sleep_for(1s);

    // Allocate, bind a channel and relay both ways, round after round, while the flood lasts.
    long rssPeak = rssKiB(server.pid());
    int lost = 0, allocated = 0, relayed = 0;
    const auto floodStart = std::chrono::steady_clock::now();
    const auto floodEnd = floodStart + std::chrono::seconds(seconds);
    for (int round = 0; round < 3 || std::chrono::steady_clock::now() < floodEnd; ++round) {
        TurnTestClient c;
        ASSERT_TRUE(c.connect(port));
        c.setCredentials("alice", "secret1", "example.org");
        const auto r = c.allocate();
        ASSERT_TRUE(r && r->msg && r->errorCode() == 0) << "round " << round;
        ++allocated;
        const Endpoint relayAddress =
            *decodeXorAddress(r->attr(attr::XorRelayedAddress)->value, r->msg->txid());
        UdpPeer peer;
        StunBuilder bind = c.request(method::ChannelBind);
        bind.addU32(attr::ChannelNumber, 0x4001u << 16);
        bind.addXorAddress(attr::XorPeerAddress, peer.endpoint());
        const auto bound = c.transact(bind);
        ASSERT_TRUE(bound && bound->errorCode() == 0);
        // In bursts, each way, every datagram checked in order.
        for (int i = 0; i < packets; i += burst) {
            for (int k = i; k < i + burst; ++k)
                ASSERT_TRUE(c.send(channelData(0x4001, "to peer " + std::to_string(k))));
            for (int k = i; k < i + burst; ++k)
                if (peer.receive(3000) != "to peer " + std::to_string(k)) ++lost;
            for (int k = i; k < i + burst; ++k) peer.sendTo(relayAddress, "to client " + std::to_string(k));
            for (int k = i; k < i + burst; ++k) {
                const Bytes back = c.readFrame(3000ms);
                const std::string want = "to client " + std::to_string(k);
                if (back.size() < 4 + want.size() ||
                    std::string(back.begin() + 4, back.begin() + 4 + static_cast<long>(want.size())) != want)
                    ++lost;
            }
            relayed += 2 * burst;
        }
        rssPeak = std::max(rssPeak, rssKiB(server.pid()));
    }
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    stop = true;
    for (auto& t : threads) t.join();
    long sent = 0, answered = 0;
    for (const auto& f : flooders) {
        sent += f.sent;
        answered += f.answeredBytes;
    }
    rssPeak = std::max(rssPeak, rssKiB(server.pid()));
    for (const int s : idleSocks) ::close(s);

    std::printf(
        "qturnserver flood: %zu idle connections, %ld unauthenticated Allocates in %.1f s (%.0f/s asked "
        "%d/s), %ld reply bytes; RSS idle %ld KiB, peak %ld KiB; %d allocations, %d packets lost of %d\n",
        idleSocks.size(), sent, floodSeconds + 1, sent / (floodSeconds + 1), rate, answered, rssIdle, rssPeak,
        allocated, lost, relayed);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(sent, 0);
    EXPECT_GT(answered, 0) << "the unauthenticated requests were answered (401)";
    // A few KiB per idle connection at most (its socket objects; no read buffer while idle),
    // and the quarantine of a sanitized build.
#if defined(__SANITIZE_ADDRESS__)
    const long slack = 64 * 1024;
#else
    const long slack = 16 * 1024;
#endif
    EXPECT_LT(rssPeak - rssIdle, slack + idle * 3L) << "KiB";
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(10s), 0);
}

}  // namespace
