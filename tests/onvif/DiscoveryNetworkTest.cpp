// The discovery responder of the real QProxy, inside a network namespace of the test's
// own: multicast with several slots, unicast to a second local address, and a burst.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "PrivateNetwork.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The id goes in unchanged, so a test can look for the same text in the RelatesTo element of a
// reply. The dn prefix is declared on the Types element itself, not on the envelope.
std::string probe(const std::string& id)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header>"
           "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action><a:MessageID>" +
           id +
           "</a:MessageID></s:Header><s:Body><d:Probe "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
           "<d:Types "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">dn:NetworkVideoTransmitter</d:Types>"
           "</d:Probe></s:Body></s:Envelope>";
}

// A discovery client on one UDP socket. Replies come back to the port that sent the probe, so
// send() and replies() must be called on the same object, and a second object would not see them.
class UdpProbe {
public:
    UdpProbe()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr lo{};
        lo.s_addr = inet_addr("127.0.0.1");
        // Multicast leaves through loopback. Without this the kernel would pick the interface from
        // its routing table, and the probe could miss a responder listening on 127.0.0.1.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        // Zeroed address and port mean any local address and a port chosen by the kernel, so a
        // reply is accepted whichever local address the probe went out from.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~UdpProbe() { close(fd_); }
    void send(const char* to, const std::string& text)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // 3702 is the well-known WS-Discovery port.
        a.sin_port = htons(3702);
        a.sin_addr.s_addr = inet_addr(to);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Every reply until none has come for `quiet`.
    std::vector<std::string> replies(std::chrono::milliseconds quiet = 700ms)
    {
        std::vector<std::string> out;
        pollfd p{fd_, POLLIN, 0};
        // The timeout starts again with every datagram: `quiet` limits the gap between replies,
        // not the total time. A call that ends normally therefore costs at least that long, and
        // the 10000 cap ends the loop if replies keep coming.
        while (poll(&p, 1, static_cast<int>(quiet.count())) > 0 && out.size() < 10000) {
            char buf[20000];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// Returns the text after the first `open` up to the next `close`, or "" if either is missing. For
// "<a>x</a>" with "<a>" and "<", the open tag is at 0 and the next "<" at 4, so substr(3, 1) gives
// "x". A missing element and an empty one look the same to the caller.
std::string between(const std::string& s, const std::string& open, const std::string& close)
{
    const size_t a = s.find(open);
    if (a == std::string::npos) return "";
    const size_t b = s.find(close, a + open.size());
    return b == std::string::npos ? "" : s.substr(a + open.size(), b - a - open.size());
}

// One proxy process serves the whole suite, as starting it is slow. Its state carries over from
// test to test, including what the responder has counted against a source.
class DiscoveryNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The result is a reason to skip, empty when the namespace is ready. It comes before the
        // proxy is spawned because a child process starts in its parent's network namespace.
        skip = qptest::enterPrivateNetwork();
        if (!skip.empty()) return;
        // Entry 0 goes to -t, entries 1 to 3 are the web ports of slots 0 to 2, and entry 4 goes
        // to -u. The tests therefore find a slot's port at ports[slot + 1].
        for (int& p : ports) p = qptest::freeLoopbackPort();
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(proxy->start(
            QP_PROXY_BIN, {"-t", std::to_string(ports[0]), "-w", std::to_string(ports[1]), "qssa",
                           std::to_string(ports[2]), "qssb:4445", std::to_string(ports[3]), "qssc", "-u",
                           std::to_string(ports[4]), "-a", "127.0.0.1", "-M", "00:00:00:06:1B:B5"}));
        ASSERT_TRUE(qptest::waitForPort(ports[3], 10000ms)) << proxy->readFile("stdout.txt");
        std::this_thread::sleep_for(200ms);  // the responder starts beside the listeners
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null when the suite was skipped, so there is nothing to stop.
        if (proxy) {
            proxy->stop();
            qptest::expectNoSanitizerReport(*proxy);
        }
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override
    {
        // Skipping here, before the body, keeps a test from running against a proxy that was not
        // started.
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
    // These are static because gtest builds a new fixture object for each test.
    static inline std::string skip;
    static inline int ports[5] = {};
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

TEST_F(DiscoveryNetwork, MulticastProbeGetsOneReplyPerSlot)
{
    UdpProbe client;
    client.send("239.255.255.250", probe("urn:uuid:multi-1"));
    const auto got = client.replies();
    ASSERT_EQ(got.size(), 3u);
    const char* servers[] = {"qssa-4444", "qssb-4445", "qssc-4444"};
    for (int slot = 0; slot < 3; ++slot) {
        // Replies are matched to slots by arrival order. Slot 1, for example, must announce
        // ports[2], the name suffix "02" and the location "qssb-4445-02".
        const std::string& r = got[static_cast<size_t>(slot)];
        EXPECT_EQ(between(r, "<wsadis:RelatesTo>", "<"), "urn:uuid:multi-1");
        EXPECT_EQ(between(r, "<d:XAddrs>", "<"),
                  "http://127.0.0.1:" + std::to_string(ports[slot + 1]) + "/onvif/device_service");
        const std::string n = "0" + std::to_string(slot + 1);
        EXPECT_NE(r.find("onvif://www.onvif.org/name/Quorvel-" + n), std::string::npos) << r;
        EXPECT_NE(r.find(std::string("onvif://www.onvif.org/location/QSS/") + servers[slot] + "-" + n),
                  std::string::npos)
            << r;
    }
}

TEST_F(DiscoveryNetwork, UnicastProbeAnnouncesTheAddressItWasSentTo)
{
    UdpProbe client;
    client.send("192.0.2.7", probe("uuid:uni"));
    const auto got = client.replies();
    // The multicast probe drew three replies, but a unicast one gets a single reply, from the
    // first slot.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(between(got[0], "<d:XAddrs>", "<"),
              "http://192.0.2.7:" + std::to_string(ports[1]) + "/onvif/device_service");
    // The endpoint address is built from the MAC without its colons, the slot number counted from
    // 1, the server host and port run together, and the address the probe was sent to.
    EXPECT_EQ(between(got[0], "<wsadis:Address>", "<"), "urn:uuid:000000061BB5-1-qssa4444-192.0.2.7");
}

TEST_F(DiscoveryNetwork, BurstFromOneSourceIsRateLimited)
{
    // 100 multicast probes draw 300 replies unchecked; the responder keeps it to its budget.
    UdpProbe client;
    for (int i = 0; i < 100; ++i) client.send("239.255.255.250", probe("uuid:burst-" + std::to_string(i)));
    const auto got = client.replies(300ms);
    // At least one full set of three slots must get through, so a responder that falls silent
    // under load fails too.
    EXPECT_GE(got.size(), 3u);
    EXPECT_LE(got.size(), 64u);
    // The budget renews: a second later the source is answered again.
    std::this_thread::sleep_for(1100ms);
    client.send("239.255.255.250", probe("uuid:after"));
    // The earlier replies() call emptied the socket, so these three belong to the new probe.
    EXPECT_EQ(client.replies().size(), 3u);
}

}  // namespace
