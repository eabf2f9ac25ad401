// The upstream link with real threads over loopback TCP: the receive paths of
// QRPLAY_Listener, a session's threads and its keep-alive ending together whichever side
// goes first (run under ASan, nothing may leak or be used after free), and links in their
// media phase sharing one link poller thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/ReceiveLoop.h"
#include "session/LinkPoller.h"
#include "session/Session.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One link poller thread in this program: every link handed over shares it.
[[maybe_unused]] const int onePoller = ::setenv("QPROXY_LINK_POLLERS", "1", 1);

int listenLoopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1;
}

bool readExact(int fd, uint8_t* out, size_t len, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (size_t got = 0; got < len;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, left)) return false;
        ssize_t n = ::recv(fd, out + got, len - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The streaming server's end of one link.
class FakeQss {
public:
    FakeQss() { listener_ = listenLoopback(port_); }
    ~FakeQss()
    {
        close();
        ::close(listener_);
    }
    int port() const { return port_; }
    bool accept()
    {
        if (!readable(listener_, 5000ms)) return false;
        link_ = ::accept(listener_, nullptr, nullptr);
        return link_ >= 0;
    }
    // Next frame's body (empty for an empty frame); nothing at close or after 5 s.
    std::optional<Bytes> frame()
    {
        uint8_t len[4];
        if (!readExact(link_, len, 4, 5000ms)) return std::nullopt;
        Bytes body(qr::getBE32(len));
        if (!body.empty() && !readExact(link_, body.data(), body.size(), 5000ms)) return std::nullopt;
        return body;
    }
    // Reads frames until one of the type arrives; answers AUTHENTICATE with a version.
    bool until(uint8_t type)
    {
        while (auto f = frame()) {
            if (f->empty()) continue;
            if ((*f)[0] == qr::AUTHENTICATE) send({0, 0, 0, 4, qr::QSS_VERSION, 3, 12, 43});
            if ((*f)[0] == type) return true;
        }
        return false;
    }
    bool closedByPeer()
    {
        uint8_t c;
        return readable(link_, 5000ms) && ::recv(link_, &c, 1, 0) == 0;
    }
    void send(const Bytes& b) { ::send(link_, b.data(), b.size(), MSG_NOSIGNAL); }
    void close()
    {
        if (link_ >= 0) ::close(link_);
        link_ = -1;
    }

private:
    int listener_ = -1;
    int link_ = -1;
    int port_ = 0;
};

Bytes ccuidFrame(uint32_t bodyLen, uint8_t value)
{
    Bytes f(4 + bodyLen, 0);
    qr::putBE32(f.data(), bodyLen);
    f[4] = qr::PASS_THROUGH_V2;
    f[5] = qr::PT_CCUID;
    f[6] = 2;
    qr::putBE32(f.data() + 7, bodyLen - 8);
    f.back() = value;
    return f;
}

TEST(UpstreamLink, FixedAndLargeFramesAndSkippedLengths)
{
    QRPROTO_PopulateNames();
    FakeQss qss;
    auto* s = new Session;
    copyField(s->request.server, "127.0.0.1");
    s->request.serverPort = qss.port();
    ASSERT_TRUE(s->StartQRPLAY("TEST"));
    ASSERT_TRUE(qss.accept());
    auto ccuid = [&] { return __atomic_load_n(&s->ccuid, __ATOMIC_RELAXED); };

    qss.send({0x80, 0, 0, 0x10});  // top bit: no body follows
    qss.send({0, 0, 0, 0});
    qss.send(ccuidFrame(qr::FIXED_BODY_MAX, 1));
    EXPECT_TRUE(eventually([&] { return ccuid() == 1; }));
    qss.send(ccuidFrame(qr::FIXED_BODY_MAX + 1, 2));
    EXPECT_TRUE(eventually([&] { return ccuid() == 2; }));
    // Larger than any frame worth keeping: read past and dropped, the link stays in step.
    std::thread big([&] { qss.send(ccuidFrame((16u << 20) + 1, 9)); });
    big.join();
    qss.send(ccuidFrame(20, 3));
    EXPECT_TRUE(eventually([&] { return ccuid() == 3; }));

    // The owner's end of the connection, as the receive loop does it: the link is only shut
    // down, the upstream thread that reads it closes it on its way out.
    SafeShutdown(&s->qssSoc, SD_BOTH);
    s->ThreadEnding(1);
    EXPECT_EQ(s->qssSoc.sock, -1);
    delete s;
    EXPECT_EQ(ss_connections, 0);
}

// A PACKET_DATA frame of one H.264 unit of len bytes on stream 1.
Bytes mediaFrame(uint32_t ms, size_t len)
{
    Bytes f(4 + 10 + 4 + len, 0x5A);
    qr::putBE32(f.data(), uint32_t(f.size() - 4));
    f[4] = qr::PACKET_DATA;
    f[5] = 1;
    qr::putBE32(f.data() + 6, ms);
    qr::putBE32(f.data() + 10, uint32_t(4 + len));
    qr::putBE32(f.data() + 14, uint32_t(len));
    f[18] = 0x41;  // a unit that is not intra
    return f;
}

// A session relaying one interleaved video track from a fake server to a socket pair that
// stands for its player.
struct MediaLink {
    FakeQss qss;
    Session* s = new Session;
    int player = -1;
    explicit MediaLink(int sendBuffer)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        s->clientSoc.sock = sv[0];
        player = sv[1];
        s->request.intraMs = -1;
        Track& v = s->tracks[2];
        v.videoStreamId = 1;
        v.videoCodec = 1;
        v.clientPort = -1;
        v.ssrc = 0x2A;
        copyField(s->request.server, "127.0.0.1");
        s->request.serverPort = qss.port();
        EXPECT_TRUE(s->StartQRPLAY("TEST"));
        EXPECT_TRUE(qss.accept());
    }
    ~MediaLink()
    {
        if (player >= 0) ::close(player);
        SafeShutdown(&s->qssSoc, SD_BOTH);
        s->ThreadEnding(1);
        ::close(s->clientSoc.sock);
        s->clientSoc.sock = -1;
        delete s;
    }
};

// A player that stops reading holds up only its own link: the poller thread they share sends
// it what fits, hands the rest to that link's own thread, and goes on serving the other.
TEST(LinkPoller, StalledPlayerDoesNotHoldUpAnotherOnTheSamePollerThread)
{
    QRPROTO_PopulateNames();
    LinkPoller& poller = LinkPoller::shared();
    {
        MediaLink stalled(4096), reading(1 << 20);
        // The first frame starts the media; the link goes to the poller after it.
        stalled.qss.send(mediaFrame(0, 100));
        EXPECT_TRUE(eventually([&] { return poller.threadsRunning() == 1; }));
        for (uint32_t i = 1; i <= 5; ++i) stalled.qss.send(mediaFrame(40 * i, 200000));

        constexpr uint32_t kFrames = 20;
        constexpr size_t kPerFrame = 4 + 12 + 100;  // interleave prefix, RTP header, the unit
        for (uint32_t i = 0; i < kFrames; ++i) reading.qss.send(mediaFrame(40 * i, 100));
        Bytes got(kFrames * kPerFrame);
        EXPECT_TRUE(readExact(reading.player, got.data(), got.size(), 5000ms))
            << "the reading player's media is held up";
        EXPECT_EQ(poller.threadsRunning(), 1u);
        for (size_t i = 0; i < kFrames; ++i) {
            EXPECT_EQ(got[i * kPerFrame], '$');
            EXPECT_EQ(got[i * kPerFrame + 4 + 12], 0x41);
        }
    }
    // Both links ended: so has the poller thread, with its descriptors.
    EXPECT_EQ(poller.threadsRunning(), 0u);
    EXPECT_EQ(ss_connections, 0);
}

// A player connection served by the real receive loop.
class PlayerSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        fdsBefore_ = openDescriptors();
        QRPROTO_PopulateNames();
        config.allowDots = true;
        config.quicksand = false;
        int port;
        int l = listenLoopback(port);
        player_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ASSERT_EQ(::connect(player_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int served = ::accept(l, nullptr, nullptr);
        ::close(l);
        ASSERT_NE(_beginthread(RTSP_Listener, 0, reinterpret_cast<void*>(intptr_t(served))), 0u);
    }
    void TearDown() override
    {
        if (player_ >= 0) ::close(player_);
        // Every thread of the session has ended and the session is gone.
        EXPECT_TRUE(eventually([] { return connections == 0 && ss_connections == 0; }));
        std::this_thread::sleep_for(20ms);         // the receive thread's last steps after the count
        EXPECT_EQ(openDescriptors(), fdsBefore_);  // both sockets of the session were closed
    }
    static size_t openDescriptors()
    {
        std::error_code ec;
        auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
        return size_t(std::distance(it, std::filesystem::directory_iterator()));
    }
    size_t fdsBefore_ = 0;
    void describe(int qssPort)
    {
        std::string req = "DESCRIBE rtsp://127.0.0.1:554/127.0.0.1:" + std::to_string(qssPort) +
                          "/cam7 RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic dTpw\r\n\r\n";
        ::send(player_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    bool playerClosed()
    {
        char buf[512];
        while (readable(player_, 5000ms)) {
            ssize_t n = ::recv(player_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    int player_ = -1;
};

TEST_F(PlayerSession, PlayerLeavingEndsTheLink)
{
    FakeQss qss;
    describe(qss.port());
    ASSERT_TRUE(qss.accept());
    ASSERT_TRUE(qss.until(qr::STREAM_REQUEST));
    ::close(player_);
    player_ = -1;
    auto last = qss.frame();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->empty());  // the empty frame before the close
    EXPECT_TRUE(qss.closedByPeer());
}

TEST_F(PlayerSession, LinkEndingEndsThePlayerConnection)
{
    FakeQss qss;
    describe(qss.port());
    ASSERT_TRUE(qss.accept());
    ASSERT_TRUE(qss.until(qr::STREAM_REQUEST));
    qss.close();
    EXPECT_TRUE(playerClosed());
}

TEST_F(PlayerSession, UnreachableServerEndsThePlayerConnection)
{
    int port;
    ::close(listenLoopback(port));  // nobody listens there now
    describe(port);
    EXPECT_TRUE(playerClosed());
}

}  // namespace
