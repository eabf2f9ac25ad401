/*
 * Exercises the UDP helpers with real datagrams on loopback, after two tests of pure rules that
 * need no socket. The sending tests put a socket of their own into the global UDPClientSocket,
 * which UDPSend and UDPSendMany send from, and read the outcome at a second socket. The fixture
 * closes both and sets the global back to -1. The listener test works the other way round: it
 * clears the global, starts the thread and waits until the thread has stored its socket there.
 */
#include "core/UdpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/WindowsIndependent.h"

namespace {

// Port 5060 stands in for a port that is absent, empty or zero. The number is cut to 16 bits
// before that decision: 65536 becomes 0 and so 5060, while 65537 becomes 1. Reading stops at the
// first character that is no digit, so "7000:8000" gives 7000 and "554x" gives 554.
TEST(UdpSocket, DestinationPortRules)
{
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"10.0.0.5:6000", "10.0.0.5", 6000},      {"10.0.0.5", "10.0.0.5", 5060},
        {"10.0.0.5:0", "10.0.0.5", 5060},         {"10.0.0.5:65536", "10.0.0.5", 5060},
        {"10.0.0.5:65537", "10.0.0.5", 1},        {"10.0.0.5:", "10.0.0.5", 5060},
        {"10.0.0.5:7000:8000", "10.0.0.5", 7000}, {"cam.local:554x", "cam.local", 554},
    };
    for (const Case& c : cases) {
        const UdpDestination d = UDP_SplitDestination(c.text);
        EXPECT_STREQ(d.host, c.host) << c.text;
        EXPECT_EQ(d.port, c.port) << c.text;
    }
    // A host longer than the field is cut to the field's size less one, which leaves room for the
    // terminator.
    const std::string longHost(400, 'h');
    EXPECT_EQ(strlen(UDP_SplitDestination(longHost + ":9").host), sizeof(UdpDestination::host) - 1);
}

TEST(UdpSocket, UnreachableErrorsAreLoggedSparsely)
{
    std::string logged;
    // The argument is the running number of the error. The 1st, 10th and 100th are logged, then
    // every 500th, which makes seven lines out of 2000 errors.
    for (long n = 1; n <= 2000; ++n)
        if (UDP_LogUnreachableError(n)) logged += std::to_string(n) + " ";
    EXPECT_EQ(logged, "1 10 100 500 1000 1500 2000 ");
}

class UdpLoopback : public ::testing::Test {
protected:
    // Gives a loopback socket on a port the system picks and returns its address through the
    // parameter. The socket joins the list that TearDown closes, so callers must not close it. A
    // failed bind is reported with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    int bound(sockaddr_in& addr)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        // With this two-second limit a datagram that never arrives fails the test instead of
        // hanging it.
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socks.push_back(s);
        return s;
    }
    void TearDown() override
    {
        for (int s : socks) close(s);
        // The number of a closed socket may be given out again, so the global must not keep it.
        UDPClientSocket = -1;
    }
    std::vector<int> socks;
};

TEST_F(UdpLoopback, UDPSendReachesHostAndPort)
{
    sockaddr_in from{}, to{};
    UDPClientSocket = bound(from);
    const int receiver = bound(to);
    const std::string dest = "127.0.0.1:" + std::to_string(ntohs(to.sin_port));
    EXPECT_EQ(UDPSend("rtp-packet", dest.c_str(), 10), 10);
    // The datagram carries no terminator; the zeroed buffer supplies the one that the string
    // comparison needs.
    char buf[32] = {};
    sockaddr_in src{};
    socklen_t srcLen = sizeof src;
    ASSERT_EQ(recvfrom(receiver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen), 10);
    EXPECT_STREQ(buf, "rtp-packet");
    EXPECT_EQ(src.sin_port, from.sin_port);  // leaves from the shared socket
}

TEST_F(UdpLoopback, UnresolvableHostSendsNothing)
{
    sockaddr_in from{}, to{};
    UDPClientSocket = bound(from);
    const int receiver = bound(to);
    // The empty label between the two dots makes the name unresolvable. The port is the receiver's
    // real one, so a datagram sent to loopback in spite of that would show up there.
    EXPECT_EQ(UDPSend("x", ("bad..host:" + std::to_string(ntohs(to.sin_port))).c_str(), 1), 0);
    char buf[4];
    EXPECT_EQ(recv(receiver, buf, sizeof buf, MSG_DONTWAIT), -1);
}

// The datagrams of one message leave in one call; one the system refuses (too long for
// UDP) is dropped and the ones behind it still go, as separate sends would have it.
TEST_F(UdpLoopback, UDPSendManyDropsOnlyARefusedDatagram)
{
    sockaddr_in from{}, to{};
    UDPClientSocket = bound(from);
    const int receiver = bound(to);
    const std::string dest = "127.0.0.1:" + std::to_string(ntohs(to.sin_port));
    // An IPv4 datagram holds at most 65507 bytes of payload, so the system refuses 70000. It
    // stands in the middle to show that sending goes on behind it.
    std::string texts[] = {"first", std::string(70000, 'x'), "third"};
    iovec iov[3];
    // The headers name no destination; it comes from the string passed to UDPSendMany. They point
    // into the texts and the iovec array, so both must live until the last call.
    mmsghdr msgs[3] = {};
    for (int i = 0; i < 3; ++i) {
        iov[i] = {texts[i].data(), texts[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The result counts the datagrams that went out, not the position reached: two of three.
    EXPECT_EQ(UDPSendMany(msgs, 3, dest.c_str()), 2);
    for (const char* want : {"first", "third"}) {
        char buf[16] = {};
        sockaddr_in src{};
        socklen_t srcLen = sizeof src;
        // Both expected texts are five bytes long, so one length check serves for both, and the
        // byte held back keeps the buffer terminated.
        ASSERT_EQ(recvfrom(receiver, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&src), &srcLen), 5);
        EXPECT_STREQ(buf, want);
        EXPECT_EQ(src.sin_port, from.sin_port);
    }
    EXPECT_EQ(UDPSendMany(msgs, 1, ("bad..host:" + std::to_string(ntohs(to.sin_port))).c_str()), 0);
    char byte;
    EXPECT_EQ(recv(receiver, &byte, 1, MSG_DONTWAIT), -1);
}

// Several datagrams in one message (UDP_SEGMENT) arrive as those datagrams; when the path
// refuses the whole (here: more segments than one send may carry), they still go one by one.
TEST_F(UdpLoopback, SegmentedMessageArrivesAsItsDatagrams)
{
    sockaddr_in from{}, to{};
    UDPClientSocket = bound(from);
    const int receiver = bound(to);
    // All 300 datagrams of the second case are queued before the first is read, so a larger
    // receive buffer is requested.
    const int big = 1 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const std::string dest = "127.0.0.1:" + std::to_string(ntohs(to.sin_port));
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // datagrams, all but the last of the segment size
    };
    // The first case is 3 x 1414 + 700 = 4942 bytes in four segments. The second has only 300 x 8
    // = 2400 bytes, so its size is no obstacle and only the number of segments is.
    const Case cases[] = {
        {"accepted whole", {1414, 1414, 1414, 700}},
        {"refused whole: more segments than the kernel takes", std::vector<size_t>(300, 8)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parts;
        std::vector<iovec> iov;
        // Neighbouring datagrams get different letters, so swapped or repeated ones are noticed.
        for (size_t i = 0; i < c.sizes.size(); ++i) parts.emplace_back(c.sizes[i], char('a' + i % 26));
        // Runs only after all the parts exist: a growing vector moves its strings, and short ones
        // may keep their characters inside the object, which would leave earlier pointers
        // dangling.
        for (std::string& p : parts) iov.push_back({p.data(), p.size()});
        // The buffer is accessed as a cmsghdr, whose alignment a plain char array does not
        // guarantee.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        mmsghdr msg{};
        msg.msg_hdr.msg_iov = iov.data();
        msg.msg_hdr.msg_iovlen = iov.size();
        msg.msg_hdr.msg_control = control;
        msg.msg_hdr.msg_controllen = sizeof control;
        // CMSG_FIRSTHDR yields null unless the control length has been set and covers a header, so
        // the fields above come first.
        cmsghdr* cm = CMSG_FIRSTHDR(&msg.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The kernel cuts the payload at each multiple of this size: after three pieces of 1414
        // the remaining 700 bytes form the last datagram.
        const uint16_t gso = uint16_t(c.sizes[0]);
        std::memcpy(CMSG_DATA(cm), &gso, sizeof gso);
        // The result counts messages, so it is 1 even where the 300 datagrams had to go
        // separately.
        EXPECT_EQ(UDPSendMany(&msg, 1, dest.c_str()), 1);
        for (const std::string& want : parts) {
            std::string got(65536, 0);
            const ssize_t n = recv(receiver, got.data(), got.size(), 0);
            ASSERT_GT(n, 0);
            got.resize(size_t(n));
            EXPECT_EQ(got, want);
        }
        char byte;
        // Nothing may be left over: falling back to single sends must not deliver a datagram
        // twice.
        EXPECT_EQ(recv(receiver, &byte, 1, MSG_DONTWAIT), -1);
    }
}

TEST_F(UdpLoopback, AnswerLeavesFromTheAddressTheQueryReached)
{
    sockaddr_in serverAddr{}, clientAddr{};
    const int server = bound(serverAddr);
    const int client = bound(clientAddr);
    char none[1];
    // The queue is empty, so this call fails, but it switches the option on. It has to come before
    // the probe is sent, so that the option is already set when the datagram arrives.
    EXPECT_EQ(recvfromto(server, none, 0, MSG_DONTWAIT, nullptr, nullptr, nullptr), -1);  // arms packet-info
    ASSERT_EQ(sendto(client, "probe", 5, 0, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr), 5);

    // The filler shows who writes the terminator: only 5 bytes are offered, yet the sixth must
    // become NUL. Buffers given to recvfromto therefore need one byte more than the length passed.
    char buf[6] = {'#', '#', '#', '#', '#', '#'};
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    in_pktinfo info{};
    ASSERT_EQ(recvfromto(server, buf, 5, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen, &info), 5);
    EXPECT_STREQ(buf, "probe");  // NUL-terminated behind the data
    EXPECT_EQ(peer.sin_port, clientAddr.sin_port);
    EXPECT_EQ(info.ipi_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_GT(info.ipi_ifindex, 0);
    EXPECT_EQ(info.ipi_spec_dst.s_addr, htonl(INADDR_LOOPBACK));

    // Handing back the info from the query is what selects the source address of the answer.
    ASSERT_EQ(sendtofrom(server, "match", 5, reinterpret_cast<sockaddr*>(&peer), peerLen, &info), 5);
    char reply[8] = {};
    sockaddr_in src{};
    socklen_t srcLen = sizeof src;
    ASSERT_EQ(recvfrom(client, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&src), &srcLen), 5);
    EXPECT_STREQ(reply, "match");
    EXPECT_EQ(src.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// RTCP reports that players send to the UDP port are only counted: one FMSG
// line each. The listener keeps running until the process ends (quit is never
// set here, as other tests of the process rely on it being clear).
TEST(UdpListener, CountsWhatPlayersSendBack)
{
    LogCapture log(LogUnit::LOG_ERR | LogUnit::LOG_INFO | LogUnit::LOG_FMSG);
    sockaddr_in probe{};
    {
        // Finds a free port by letting the system pick one, then releases it for the listener,
        // which takes its port as text from the config.
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        probe.sin_family = AF_INET;
        probe.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
        socklen_t len = sizeof probe;
        getsockname(s, reinterpret_cast<sockaddr*>(&probe), &len);
        close(s);
    }
    snprintf(config.udpPort, sizeof config.udpPort, "%d", ntohs(probe.sin_port));
    copyField(config.udpBindAddress, "127.0.0.1");
    UDPClientSocket = -1;
    ASSERT_NE(_beginthread(UDP_Listener, 0, nullptr), 0u);
    // The thread reports that it is ready only through the global, so this polls it for up to 200
    // x 10 ms = 2 seconds.
    for (int i = 0; i < 200 && UDPClientSocket == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(UDPClientSocket, -1);

    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    // The listener logs one more than the length of the datagram: 4, 17 and 2 bytes appear as 5,
    // 18 and 3.
    for (const char* report : {"rr-1", "receiver-report-2", "r3"})
        sendto(client, report, strlen(report), 0, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
    close(client);
    std::string text;
    // Waits for the line of the last report sent, with the same two-second limit; the other two
    // are checked afterwards.
    for (int i = 0; i < 200 && text.find("received: 3") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = log.read();
    }
    EXPECT_NE(text.find("UDP listen thread started with socket"), std::string::npos) << text;
    EXPECT_NE(text.find("SIP Bytes received: 5\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SIP Bytes received: 18\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SIP Bytes received: 3\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERR"), std::string::npos) << text;
}

}  // namespace
