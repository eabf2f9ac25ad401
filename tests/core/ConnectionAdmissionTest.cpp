// Who gets a connection and for how long: the per-address cap and its exemptions, the
// settings read from the environment, when a first request can be framed, the log throttle,
// the waiting room's hand-over and deadline on real loopback connections, and taking a
// connection off the queue when the process is out of descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/DescriptorLimit.h"
#include "core/FirstRequestWait.h"

namespace {

using namespace std::chrono_literals;

// Packs four octets with the first in the top byte, so the value is the same on every machine:
// addr(10, 0, 0, 1) is 0x0A000001. No octet is masked, so each must stay within 0 to 255 or it
// spills into its neighbour.
constexpr uint32_t addr(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(ConnectionAdmission, SettingsFromTheEnvironmentTexts)
{
    // The texts go straight to FromTexts, so the test never touches the process environment. Null
    // and empty both mean the defaults 1000 and 30, while "0" is a value of its own and comes back
    // as 0.
    struct Case {
        const char *max, *seconds, *exempt;
        int wantMax, wantSeconds;
        std::vector<uint32_t> wantExempt;  // besides the front end's marker address
    } cases[] = {
        {nullptr, nullptr, nullptr, 1000, 30, {}},
        {"", "", "", 1000, 30, {}},
        {"50", "5", "10.0.0.1", 50, 5, {addr(10, 0, 0, 1)}},
        {"0",
         "0",
         "10.0.0.1, 192.168.1.20\t172.16.0.9",
         0,
         0,
         {addr(10, 0, 0, 1), addr(192, 168, 1, 20), addr(172, 16, 0, 9)}},
        // Garbage keeps the default; words that are no IPv4 address are skipped.
        {"-3", "12x", "host.example 1.2.3 1.2.3.4.5 256.1.1.1 1.2.3.4", 1000, 30, {addr(1, 2, 3, 4)}},
    };
    for (const auto& c : cases) {
        const auto s = AdmissionSettings::FromTexts(c.max, c.seconds, c.exempt);
        auto want = c.wantExempt;
        // The comparison of the vectors depends on order: the configured addresses come first, in
        // the order of the text, and the marker is last.
        want.push_back(FRONT_END_MARKER_ADDRESS);
        EXPECT_EQ(s.maxPerAddress, c.wantMax) << (c.max ? c.max : "null");
        EXPECT_EQ(s.firstRequestSeconds, c.wantSeconds) << (c.seconds ? c.seconds : "null");
        EXPECT_EQ(s.exempt, want) << (c.exempt ? c.exempt : "null");
    }
}

TEST(ConnectionAdmission, WaitingBoundFollowsTheDescriptorLimit)
{
    // Without a text the bound is three quarters of the descriptor limit: 20000 gives 15000 and
    // 1024 gives 768. A positive text wins over the limit. A text of "0", or a limit of 0 without
    // a text, gives 1 << 30, which in practice is no bound.
    struct Case {
        const char* maxWaiting;
        long descriptorLimit;
        int want;
    } cases[] = {
        {nullptr, 20000, 15000}, {nullptr, 1024, 768},  {"100", 20000, 100},
        {"0", 1024, 1 << 30},    {nullptr, 0, 1 << 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdmissionSettings::FromTexts(nullptr, nullptr, nullptr, c.maxWaiting, c.descriptorLimit)
                      .maxWaiting,
                  c.want)
            << c.descriptorLimit;
}

TEST(ConnectionAdmission, CapPerAddressWithExemptions)
{
    const auto settings = AdmissionSettings::FromTexts("2", nullptr, "10.0.0.9");
    AddressCounter counter(settings);
    const uint32_t a = addr(10, 0, 0, 1), b = addr(10, 0, 0, 2);
    EXPECT_TRUE(counter.tryAdd(a));
    EXPECT_TRUE(counter.tryAdd(a));
    EXPECT_FALSE(counter.tryAdd(a)) << "third connection from one address";
    EXPECT_TRUE(counter.tryAdd(b)) << "another address has its own count";
    EXPECT_EQ(counter.count(a), 2);
    counter.remove(a);
    EXPECT_TRUE(counter.tryAdd(a)) << "a closed connection frees its place";
    // The front end's marker address and the configured ones are never refused nor counted.
    for (const uint32_t exempt : {FRONT_END_MARKER_ADDRESS, addr(10, 0, 0, 9)}) {
        // Ten additions are five times the cap of 2. They all succeed while the count stays 0, so
        // a true result from tryAdd does not imply that the address was counted.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(counter.tryAdd(exempt));
        EXPECT_EQ(counter.count(exempt), 0);
        counter.remove(exempt);  // releasing one that was never counted changes nothing
        EXPECT_EQ(counter.count(exempt), 0);
    }
    // No cap at all.
    const auto open = AdmissionSettings::FromTexts("0", nullptr, nullptr);
    AddressCounter unlimited(open);
    // ASSERT ends the test at the first refusal instead of reporting up to 5000 of them.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(unlimited.tryAdd(a));
}

TEST(ConnectionAdmission, FirstRequestReadyWhenTheLoopWouldNotWait)
{
    // A request is ready at two line feeds in a row once carriage returns are dropped, at a
    // leading '$', or at 2000 stored bytes. "\r\r\r\n\r\r\n" shrinks to "\n\n" and is ready. 3000
    // carriage returns followed by "ab" store only 2 bytes and are not.
    struct Case {
        // A std::string rather than a char pointer, because the interleaved frame contains zero
        // bytes and needs its explicit length of 8. Its literal is split after \x04 since the hex
        // escape would otherwise take "abcd" as further digits.
        std::string received;
        bool ready;
    } cases[] = {
        {"", false},
        {"O", false},
        {"OPTIONS rtsp://h/c RTSP/1.0\r\nCSeq: 1\r\n", false},
        {"OPTIONS rtsp://h/c RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
        {"OPTIONS rtsp://h/c RTSP/1.0\nCSeq: 1\n\n", true},
        {"GET / HTTP/1.1\r\n\r\nbody follows", true},
        {"\r\n\r\n", true},  // a blank line alone: the console
        {"\n\n", true},
        {"\r\n", false},
        {"\r\r\r\n\r\r\n", true},  // carriage returns do not count
        {std::string("$\0\0\x04"
                     "abcd",
                     8),
         true},         // an interleaved frame
        {"\r$", true},  // still the first stored byte
        {"A$", false},  // '$' later is text
        {std::string(1999, 'a'), false},
        {std::string(2000, 'a'), true},  // the loop's header limit
        {std::string(3000, '\r') + "ab", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstRequestReady(c.received), c.ready) << "[" << c.received.substr(0, 40) << "]";
}

TEST(ConnectionAdmission, LogThrottleReportsWhatItHeldBack)
{
    using Clock = LogThrottle::Clock;
    LogThrottle throttle(10s);
    // Times are passed in as offsets from t0, so the test runs through 25 seconds of throttling
    // without sleeping.
    const auto t0 = Clock::now();
    // The steps share one throttle and must run in this order. At 10000 ms, exactly one interval
    // after the first report, the held back 1 + 3 and the new 1 are reported as 5. That starts a
    // new interval, so the 2 events at 10001 ms wait and come out as 3 with the one at 25000 ms.
    struct Step {
        std::chrono::milliseconds at;
        int events, report;
    } steps[] = {
        {0ms, 1, 1},                       // the first event is logged at once
        {1000ms, 1, 0},                    // then held back...
        {5000ms, 3, 0},  {10000ms, 1, 5},  // ...and reported together once the interval is over
        {10001ms, 2, 0}, {25000ms, 1, 3},
    };
    for (const auto& s : steps)
        EXPECT_EQ(throttle.event(s.events, t0 + s.at), s.report) << "at " << s.at.count() << " ms";
}

// A listening socket on a free loopback port.
struct Listener {
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from the zero initialisation, which lets the kernel pick a free one at
        // bind. getsockname then has to read back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // The kernel completes the connection through the listen backlog before anyone accepts it, so
    // one thread can call this first and accept4 afterwards. The caller owns the returned
    // descriptor; -1 means the connection failed.
    int connect() const
    {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(c);
            return -1;
        }
        return c;
    }
    int fd = -1;
    int port = 0;
};

// True when the peer of c closes within the limit (end of file or reset).
bool closedWithin(int c, std::chrono::milliseconds limit)
{
    // POLLIN wakes for data as well as for the end, and only the recv tells them apart: 0 is end
    // of file, -1 a reset, and 1 means the peer sent a byte, which counts as not closed. That byte
    // is consumed.
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char b;
    return ::recv(c, &b, 1, MSG_DONTWAIT) <= 0;
}

// What a connection thread started by the waiting room saw.
std::atomic<int> handedOver{-1};
std::atomic<int> handedOverBytes{0};

void recordingThread(void* arg)
{
    const int s = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buf[256];
    // Without waiting, this takes only what already lies in the socket, so a full count shows that
    // the waiting room left the request unread for the thread.
    handedOverBytes = static_cast<int>(::recv(s, buf, sizeof buf, MSG_DONTWAIT));
    ::close(s);
    // Stored last, because the tests poll handedOver and then read handedOverBytes, which must be
    // final by then.
    handedOver = s;
}

TEST(ConnectionAdmission, WaitingRoomHandsOverCompleteRequestsAndEndsTheRest)
{
    quit = false;  // earlier tests of this program shut the proxy down
    admissionSettings().firstRequestSeconds = 2;
    const uint32_t peer = addr(127, 0, 0, 1);
    Listener l;
    // The trickle case sends nine pieces 300 ms apart, about 2.7 s against a deadline of 2 s, so
    // it shows that arriving bytes do not extend the deadline.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 300 ms apart
        bool closeAfter;
        bool handedOver;
    } cases[] = {
        {"request at once", {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, false, true},
        {"request in pieces", {"OPTIONS * RTSP/1.0\r\n", "CSeq: 1\r\n", "\r\n"}, false, true},
        {"console blank line", {"\r\n\r\n"}, false, true},
        {"idle", {}, false, false},
        {"one byte then silence", {"O"}, false, false},
        {"trickle past the deadline", {"O", "P", "T", "I", "O", "N", "S", " ", "*"}, false, false},
        {"closed after a partial request", {"OPT"}, true, false},
    };
    for (const auto& c : cases) {
        handedOver = -1;
        const int client = l.connect();
        ASSERT_GE(client, 0) << c.name;
        const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0) << c.name;
        // The place is taken before the connection enters the room, as the release checked at the
        // end of the loop needs something to give back. recordingThread does not release it
        // itself.
        ASSERT_TRUE(addressCounter().tryAdd(peer));
        const auto start = std::chrono::steady_clock::now();
        WaitForFirstRequest(accepted, peer, recordingThread);
        // In the trickle case the proxy's side closes while pieces are still being sent.
        // MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that would end the test
        // program.
        for (const auto& piece : c.pieces) {
            ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(300ms);
        }
        // Only the sending side is shut, so the client can still read and notice when the other
        // end closes.
        if (c.closeAfter) ::shutdown(client, SHUT_WR);
        if (c.handedOver) {
            for (int i = 0; i < 100 && handedOver < 0; ++i) std::this_thread::sleep_for(20ms);
            EXPECT_EQ(handedOver, accepted) << c.name;
            int want = 0;
            for (const auto& piece : c.pieces) want += static_cast<int>(piece.size());
            EXPECT_EQ(handedOverBytes, want) << c.name << ": the thread reads everything that was sent";
        } else {
            EXPECT_TRUE(closedWithin(client, 5s)) << c.name;
            EXPECT_EQ(handedOver, -1) << c.name;
            if (!c.closeAfter) {
                EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms)
                    << c.name << ": not before the deadline";
            }
        }
        // The client can see the close before the place is released, so the count is polled for up
        // to 2 s rather than checked once.
        for (int i = 0; i < 100 && addressCounter().count(peer) > 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(addressCounter().count(peer), 0) << c.name << ": the address's place is released";
        EXPECT_EQ(ConnectionsWaitingForFirstRequest(), 0) << c.name;
        ::close(client);
    }
}

TEST(ConnectionAdmission, PastTheWaitingBoundTheOldestGivesWay)
{
    quit = false;
    admissionSettings().firstRequestSeconds = 3;
    admissionSettings().maxWaiting = 2;
    const uint32_t peer = addr(127, 0, 0, 1);
    Listener l;
    std::vector<int> clients;
    // With a bound of 2, the third connection pushes out clients[0] and the fourth clients[1].
    for (int i = 0; i < 4; ++i) {
        clients.push_back(l.connect());
        const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(addressCounter().tryAdd(peer));
        WaitForFirstRequest(accepted, peer, recordingThread);
    }
    // The two that waited longest were closed at once, the two newest wait on.
    EXPECT_TRUE(closedWithin(clients[0], 1s));
    EXPECT_TRUE(closedWithin(clients[1], 1s));
    EXPECT_FALSE(closedWithin(clients[2], 500ms));
    EXPECT_EQ(ConnectionsWaitingForFirstRequest(), 2);
    // A newcomer with its request is served although the room is full.
    handedOver = -1;
    const int late = l.connect();
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(addressCounter().tryAdd(peer));
    WaitForFirstRequest(accepted, peer, recordingThread);
    const std::string request = "OPTIONS * RTSP/1.0\r\n\r\n";
    ::send(late, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 100 && handedOver < 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handedOver, accepted);
    EXPECT_TRUE(closedWithin(clients[3], 5s)) << "the deadline still ends the others";
    for (const int c : clients) ::close(c);
    ::close(late);
    // The settings object is shared by the whole process, so the bound is lifted again for
    // whatever runs next.
    admissionSettings().maxWaiting = 1 << 30;
    for (int i = 0; i < 100 && addressCounter().count(peer) > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(addressCounter().count(peer), 0);
}

TEST(ConnectionAdmission, OutOfDescriptorsTheWaitingConnectionIsClosedAtOnce)
{
    Listener l;
    const int client = l.connect();  // completed by the kernel, waiting in the queue
    ASSERT_GE(client, 0);
    // Must be built while descriptors are still available, before the loop below uses them up.
    DescriptorReserve reserve;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Use every descriptor there is under a lowered limit.
    rlimit low = saved;
    // Only the soft limit is lowered. The hard one stays, so the saved value can be put back
    // without privileges.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
    const int failed = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Copied at once, since the calls that follow may overwrite errno.
    const int err = errno;
    const bool shed = reserve.acceptAndClose(l.fd);
    const bool shedAgain = reserve.acceptAndClose(l.fd);  // nothing waits any more
    // The descriptors and the limit are given back before the first check, because a failing
    // ASSERT returns from the test and would leave the process without any.
    for (const int fd : hog) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_LT(hog.size(), 256u);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(err, EMFILE);
    EXPECT_TRUE(shed);
    EXPECT_FALSE(shedAgain);
    EXPECT_TRUE(closedWithin(client, 2s)) << "the client learns at once";
    ::close(client);
}

TEST(ConnectionAdmission, SoftDescriptorLimitIsRaisedToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The test needs a finite hard limit to compare with, and one clearly above the 256 set below,
    // or a raise could not be seen.
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 512) GTEST_SKIP() << "hard limit unsuitable";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(RaiseDescriptorLimit(), static_cast<long>(saved.rlim_max));
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    // Asks the kernel as well, so that the returned number alone is not taken as proof of the
    // change.
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
