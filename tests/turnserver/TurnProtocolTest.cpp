// The TURN server in-process on an ephemeral loopback port, driven by a test client over TCP
// and a UDP socket standing in for the peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "PeerPolicy.h"
#include "TurnServer.h"
#include "TurnTestClient.h"

namespace {

using namespace qturn;
using namespace qturntest;
using namespace std::chrono_literals;

// Each test gets its own server, started in SetUp, and talks to it through clients made by
// client(). The tests then check replies, the server's allocation count and the authentication
// results gathered in reports_.
class TurnProtocol : public ::testing::Test {
protected:
    // Port 0 lets the kernel choose the TCP port, and client() asks the server for it afterwards.
    // publicIp is the address that clients get back as their relayed address.
    void startServer(const std::string& publicIp = "127.0.0.1", int userQuota = 0)
    {
        ASSERT_EQ(server_.listenTcp(0, asio::ip::make_address(publicIp)), "");
        TurnOptions o;
        o.realm = "example.org";
        o.userQuota = userQuota;
        // Hands the server a key derived from user, realm and password instead of the password
        // itself. The realm in the key must equal o.realm, because the client derives its key from
        // the same three parts. nullopt means an unknown user.
        o.auth.lookup = [](std::string_view user, std::string_view,
                           const asio::ip::address&) -> std::optional<Key> {
            if (user == "alice") return md5Key("alice", "example.org", "secret");
            if (user == "bob") return md5Key("bob", "example.org", "pw");
            return std::nullopt;
        };
        // Runs while the test thread is busy with its blocking client, so reports_ is touched
        // under lock_ here and in reports().
        o.auth.report = [this](std::string_view user, std::string_view, const asio::ip::address&, bool ok) {
            std::lock_guard<std::mutex> g(lock_);
            reports_.push_back(std::string(user) + (ok ? ":ok" : ":failed"));
        };
        ASSERT_EQ(server_.start(std::move(o)), "");
    }
    void SetUp() override { startServer(); }

    // Connects and stores credentials but sends nothing. The nonce is still empty, so call
    // learnChallenge() or allocate() before an authenticated request.
    std::unique_ptr<TurnTestClient> client(const std::string& user = "alice",
                                           const std::string& pw = "secret")
    {
        auto c = std::make_unique<TurnTestClient>();
        EXPECT_TRUE(c->connect(server_.tcpPort()));
        c->setCredentials(user, pw, "example.org");
        return c;
    }
    // Runs the challenge and the Allocate, so the client also holds a usable nonce afterwards. A
    // failure is recorded with EXPECT and does not stop the calling test.
    std::unique_ptr<Reply> allocated(TurnTestClient& c)
    {
        auto r = c.allocate();
        EXPECT_TRUE(r && r->msg && r->errorCode() == 0);
        return r;
    }
    // Pass a successful Allocate reply: both the attribute and the decoded address are
    // dereferenced unchecked. The transaction id is needed because it is part of the XOR mask for
    // IPv6 addresses.
    Endpoint relayedOf(const Reply& r)
    {
        return *decodeXorAddress(r.attr(attr::XorRelayedAddress)->value, r.msg->txid());
    }
    std::vector<std::string> reports()
    {
        std::lock_guard<std::mutex> g(lock_);
        return reports_;
    }

    TurnServer server_;
    std::mutex lock_;
    std::vector<std::string> reports_;
};

TEST_F(TurnProtocol, AllocateAfterChallengeRelaysChannelDataPaddedBothWays)
{
    auto c = client();
    ASSERT_TRUE(c->learnChallenge());
    StunBuilder b = c->request(method::Allocate);
    // The protocol number sits in the top byte and the other three bytes are reserved, so UDP (17)
    // is written as 17 << 24.
    b.addU32(attr::RequestedTransport, 17u << 24);
    auto r = c->transact(b);
    ASSERT_TRUE(r && r->msg);
    ASSERT_EQ(r->errorCode(), 0);
    EXPECT_TRUE(r->msg->verifyIntegrity(md5Key("alice", "example.org", "secret")));
    // The request named no LIFETIME, so this is the default of 600 seconds.
    EXPECT_EQ(getBE32(r->attr(attr::Lifetime)->value.data()), 600u);
    const Endpoint relayed = relayedOf(*r);
    EXPECT_EQ(relayed.address().to_string(), "127.0.0.1");
    ASSERT_NE(r->attr(attr::XorMappedAddress), nullptr);
    EXPECT_EQ(server_.activeAllocations(), 1);
    // Two Allocate requests were sent but one report is expected: the first, from
    // learnChallenge(), carried no credentials to judge.
    EXPECT_EQ(reports(), std::vector<std::string>{"alice:ok"});

    UdpPeer peer;
    StunBuilder bind = c->request(method::ChannelBind);
    // The channel number fills the upper 16 bits of the value and the lower 16 are reserved, hence
    // the shift.
    bind.addU32(attr::ChannelNumber, 0x4001u << 16);
    bind.addXorAddress(attr::XorPeerAddress, peer.endpoint());
    ASSERT_EQ(c->transact(bind)->errorCode(), 0);

    // Two frames in one write, then one frame split across two writes.
    Bytes two = channelData(0x4001, "hello");
    const Bytes second = channelData(0x4001, "world!");
    // "hello" takes 4 + 5 = 9 bytes, padded to 12, so the second frame starts at offset 12. A
    // server that ignored the padding would lose its place in the stream here.
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c->send(two));
    EXPECT_EQ(peer.receive(), "hello");
    EXPECT_EQ(peer.receive(), "world!");
    // The frame is 4 + 1001 = 1005 bytes, padded to 1008. Cutting it at 7 gives the server the
    // whole header and three payload bytes, so it knows the length and has to wait for the rest.
    const Bytes split = channelData(0x4001, std::string(1001, 'x'));
    ASSERT_TRUE(c->send(Bytes(split.begin(), split.begin() + 7)));
    // Gives the server time to read the first part alone; without the pause TCP could deliver both
    // writes together.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c->send(Bytes(split.begin() + 7, split.end())));
    EXPECT_EQ(peer.receive(), std::string(1001, 'x'));
    // An unbound channel is dropped.
    ASSERT_TRUE(c->send(channelData(0x4002, "lost")));
    EXPECT_EQ(peer.receive(200), "");

    // No CreatePermission was sent: binding the channel also permits the peer's address, and its
    // data comes back as ChannelData rather than as a Data indication.
    peer.sendTo(relayed, "abc");
    const Bytes back = c->readFrame();
    ASSERT_EQ(back.size(), 8u);  // 4 + 3, padded to 4
    EXPECT_EQ(getBE16(&back[0]), 0x4001);
    // The length field counts the payload alone, without header or padding.
    EXPECT_EQ(getBE16(&back[2]), 3);
    EXPECT_EQ(std::string(back.begin() + 4, back.begin() + 7), "abc");
}

TEST_F(TurnProtocol, SendIndicationsNeedAPermissionAndDataIndicationsCarryThePeer)
{
    auto c = client();
    const auto r = allocated(*c);
    const Endpoint relayed = relayedOf(*r);
    UdpPeer peer;
    auto sendIndication = [&](const std::string& data) {
        // An indication gets no response and carries no credentials, so a fixed transaction id
        // will do and the bytes go out with send() instead of transact().
        StunBuilder s(stunType(method::Send, StunClass::Indication), TxId{1, 2, 3});
        s.addXorAddress(attr::XorPeerAddress, peer.endpoint());
        s.addText(attr::Data, data);
        ASSERT_TRUE(c->send(s.bytes()));
    };
    sendIndication("early");
    EXPECT_EQ(peer.receive(300), "");
    peer.sendTo(relayed, "unpermitted");
    // Without a permission both directions drop data silently. Had the datagram been queued
    // instead, readStun() below would return "unpermitted" in place of "reply".
    EXPECT_TRUE(c->readFrame(300ms).empty());

    StunBuilder perm = c->request(method::CreatePermission);
    Endpoint otherPort = peer.endpoint();
    otherPort.port(static_cast<uint16_t>(otherPort.port() + 1));  // permissions ignore the port
    perm.addXorAddress(attr::XorPeerAddress, otherPort);
    ASSERT_EQ(c->transact(perm)->errorCode(), 0);
    sendIndication("later");
    EXPECT_EQ(peer.receive(), "later");

    peer.sendTo(relayed, "reply");
    const auto d = c->readStun();
    ASSERT_TRUE(d && d->msg);
    // No channel is bound for this peer, so its data arrives in a Data indication that names the
    // sender in XOR-PEER-ADDRESS.
    EXPECT_EQ(d->msg->type(), stunType(method::Data, StunClass::Indication));
    EXPECT_EQ(*decodeXorAddress(d->attr(attr::XorPeerAddress)->value, d->msg->txid()), peer.endpoint());
    EXPECT_EQ(d->attr(attr::Data)->text(), "reply");
}

// Requests that must fail, each on a fresh connection; `allocate` first makes an allocation.
TEST_F(TurnProtocol, ErrorResponses)
{
    UdpPeer peer;
    const Endpoint p = peer.endpoint();
    // Same address as p with the next port. For a channel binding that is a different peer,
    // although a permission would cover both.
    Endpoint p2 = p;
    p2.port(static_cast<uint16_t>(p.port() + 1));
    struct Case {
        const char* name;
        bool allocate;
        // Adds the attributes of the case. It also gets the client, so that it can run an earlier
        // exchange or switch credentials; null leaves the request without extra attributes.
        std::function<void(TurnTestClient&, StunBuilder&)> build;
        uint16_t method;
        int code;
    };
    const Case cases[] = {
        {"refresh without allocation", false, nullptr, method::Refresh, 437},
        {"permission without allocation", false,
         [&](TurnTestClient&, StunBuilder& b) { b.addXorAddress(attr::XorPeerAddress, p); },
         method::CreatePermission, 437},
        {"second allocate", true,
         [](TurnTestClient&, StunBuilder& b) { b.addU32(attr::RequestedTransport, 17u << 24); },
         method::Allocate, 437},
        {"allocate without transport", false, nullptr, method::Allocate, 400},
        {"allocate TCP", false,
         [](TurnTestClient&, StunBuilder& b) { b.addU32(attr::RequestedTransport, 6u << 24); },
         method::Allocate, 442},
        {"allocate IPv6 relay", false,
         [](TurnTestClient&, StunBuilder& b) {
             b.addU32(attr::RequestedTransport, 17u << 24);
             // The address family is in the top byte, and 0x02 asks for IPv6. The server relays on
             // an IPv4 address, so it answers 440.
             b.addU32(attr::RequestedAddressFamily, 0x02u << 24);
         },
         method::Allocate, 440},
        {"even port and token", false,
         [](TurnTestClient&, StunBuilder& b) {
             b.addU32(attr::RequestedTransport, 17u << 24);
             // The top bit asks the server to reserve the following port as well. That contradicts
             // presenting a token for a port already reserved, so the pair is a bad request.
             const uint8_t even[1] = {0x80};
             b.add(attr::EvenPort, even);
             const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             b.add(attr::ReservationToken, token);
         },
         method::Allocate, 400},
        {"unknown reservation token", false,
         [](TurnTestClient&, StunBuilder& b) {
             b.addU32(attr::RequestedTransport, 17u << 24);
             // Eight bytes is the right length for a token, so the request is well formed and
             // fails with 508 because the server never issued this one.
             const uint8_t token[8] = {9, 9, 9, 9, 9, 9, 9, 9};
             b.add(attr::ReservationToken, token);
         },
         method::Allocate, 508},
        {"unknown comprehension-required attribute", false,
         [](TurnTestClient&, StunBuilder& b) {
             b.addU32(attr::RequestedTransport, 17u << 24);
             // Types below 0x8000 must be understood by the receiver. This one therefore causes
             // the 420 and is listed in UNKNOWN-ATTRIBUTES, while 0x8031 must not appear there.
             b.addU32(0x0031, 7);
             b.addU32(0x8031, 7);  // comprehension-optional: ignored
         },
         method::Allocate, 420},
        {"channel below range", true,
         [&](TurnTestClient&, StunBuilder& b) {
             // One below 0x4000, the lowest channel number.
             b.addU32(attr::ChannelNumber, 0x3FFFu << 16);
             b.addXorAddress(attr::XorPeerAddress, p);
         },
         method::ChannelBind, 400},
        {"channel above range", true,
         [&](TurnTestClient&, StunBuilder& b) {
             // Channel numbers start with the bits 01, so 0x8000 is the first value past them.
             b.addU32(attr::ChannelNumber, 0x8000u << 16);
             b.addXorAddress(attr::XorPeerAddress, p);
         },
         method::ChannelBind, 400},
        {"channel without peer", true,
         [&](TurnTestClient&, StunBuilder& b) { b.addU32(attr::ChannelNumber, 0x4000u << 16); },
         method::ChannelBind, 400},
        {"peer bound to another channel", true,
         [&](TurnTestClient& c, StunBuilder& b) {
             // This binding is sent and confirmed while b is still being built, so the conflict
             // exists by the time b goes out.
             StunBuilder first = c.request(method::ChannelBind);
             first.addU32(attr::ChannelNumber, 0x4000u << 16);
             first.addXorAddress(attr::XorPeerAddress, p);
             ASSERT_EQ(c.transact(first)->errorCode(), 0);
             b.addU32(attr::ChannelNumber, 0x4001u << 16);
             b.addXorAddress(attr::XorPeerAddress, p);
         },
         method::ChannelBind, 400},
        {"channel bound to another peer", true,
         [&](TurnTestClient& c, StunBuilder& b) {
             StunBuilder first = c.request(method::ChannelBind);
             first.addU32(attr::ChannelNumber, 0x4000u << 16);
             first.addXorAddress(attr::XorPeerAddress, p);
             ASSERT_EQ(c.transact(first)->errorCode(), 0);
             // The address matches the first binding and the port does not. A binding belongs to
             // address and port together, so reusing the channel is refused.
             b.addU32(attr::ChannelNumber, 0x4000u << 16);
             b.addXorAddress(attr::XorPeerAddress, p2);
         },
         method::ChannelBind, 400},
        {"IPv6 peer on an IPv4 relay", true,
         [&](TurnTestClient&, StunBuilder& b) {
             b.addXorAddress(attr::XorPeerAddress, Endpoint(asio::ip::make_address("2001:db8::1"), 5000));
         },
         method::CreatePermission, 443},
        {"another user on the allocation", true,
         [&](TurnTestClient& c, StunBuilder& b) {
             // transact() adds the credentials after build has run, so the request is signed as
             // bob with the nonce alice's client received. Bob's password is right, which makes
             // the answer 441 (wrong credentials for this allocation) and not 401.
             c.setCredentials("bob", "pw", "example.org");
             b.addXorAddress(attr::XorPeerAddress, p);
         },
         method::CreatePermission, 441},
        {"unknown method", false, nullptr, 0x00A, 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client();
        // Either branch leaves the client with a nonce, so the requests below get past the
        // challenge and fail for the reason under test.
        if (k.allocate)
            allocated(*c);
        else
            ASSERT_TRUE(c->learnChallenge());
        StunBuilder b = c->request(k.method);
        // Must run before transact(), which appends MESSAGE-INTEGRITY; attributes added later
        // would not be covered by it.
        if (k.build) k.build(*c, b);
        const auto r = c->transact(b);
        ASSERT_TRUE(r && r->msg);
        EXPECT_EQ(r->msg->cls(), StunClass::Error);
        EXPECT_EQ(r->errorCode(), k.code);
        if (k.code == 420) {
            // Each unknown type takes two bytes, so a size of 2 means exactly one was listed.
            const StunAttr* u = r->attr(attr::UnknownAttributes);
            ASSERT_TRUE(u && u->value.size() == 2);
            EXPECT_EQ(getBE16(u->value.data()), 0x0031);
        }
        if (k.method != 0x00A) {
            EXPECT_TRUE(r->msg->hasIntegrity()) << "errors after authentication carry MESSAGE-INTEGRITY";
        }
    }
    // An upper bound, not an exact count: a case leaves at most one allocation, and the server
    // removes those of closed connections in its own time.
    EXPECT_LE(server_.activeAllocations(), static_cast<int>(std::size(cases)));
}

TEST_F(TurnProtocol, AuthenticationFailuresAnswer401Or438AndReportOnlyAfterIntegrity)
{
    struct Case {
        const char* name;
        std::string user, password, nonce;
        int code;
        const char* report;  // nullptr: the callback is not consulted
    };
    // An empty nonce keeps the one learned from the server. The forged-nonce row has the right
    // password, so its 438 can come from the nonce alone.
    const Case cases[] = {
        {"wrong password", "alice", "guess", "", 401, "alice:failed"},
        {"unknown user", "mallory", "secret", "", 401, "mallory:failed"},
        {"forged nonce", "alice", "secret", "0000000000000000000000000000000a", 438, nullptr},
        {"overlong user name", std::string(600, 'a'), "secret", "", 400, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            // All rows share one server and one list, so it is emptied to let each row see just
            // its own report.
            std::lock_guard<std::mutex> g(lock_);
            reports_.clear();
        }
        auto c = client(k.user, k.password);
        ASSERT_TRUE(c->learnChallenge());
        // Has to follow learnChallenge(), which overwrites the nonce.
        if (!k.nonce.empty()) c->nonce = k.nonce;
        StunBuilder b = c->request(method::Allocate);
        b.addU32(attr::RequestedTransport, 17u << 24);
        const auto r = c->transact(b);
        ASSERT_TRUE(r && r->msg);
        EXPECT_EQ(r->errorCode(), k.code);
        EXPECT_FALSE(r->msg->hasIntegrity());
        // Both codes invite a retry, so the response must bring a nonce and the realm. The 400 row
        // is exempt.
        if (k.code == 401 || k.code == 438) {
            ASSERT_NE(r->attr(attr::Nonce), nullptr);
            EXPECT_EQ(r->attr(attr::Realm)->text(), "example.org");
        }
        // Read without waiting, so the server has to report before it sends the answer.
        EXPECT_EQ(reports(), k.report ? std::vector<std::string>{k.report} : std::vector<std::string>{});
        EXPECT_EQ(server_.activeAllocations(), 0);
    }
}

TEST_F(TurnProtocol, RefreshCapsLifetimeAndZeroDeletes)
{
    auto c = client();
    allocated(*c);
    // Asked and granted seconds: 7200 is cut to the maximum of 3600, 100 is raised to the minimum
    // of 600, and 1800 lies between them and is kept.
    const std::pair<uint32_t, uint32_t> rows[] = {{7200, 3600}, {100, 600}, {1800, 1800}};
    for (const auto& [asked, granted] : rows) {
        StunBuilder b = c->request(method::Refresh);
        b.addU32(attr::Lifetime, asked);
        const auto r = c->transact(b);
        ASSERT_TRUE(r && r->msg);
        EXPECT_EQ(getBE32(r->attr(attr::Lifetime)->value.data()), granted) << asked;
    }
    // Zero is not raised to the minimum as 100 was; it deletes the allocation at once.
    StunBuilder zero = c->request(method::Refresh);
    zero.addU32(attr::Lifetime, 0);
    const auto r = c->transact(zero);
    ASSERT_EQ(r->errorCode(), 0);
    EXPECT_EQ(getBE32(r->attr(attr::Lifetime)->value.data()), 0u);
    EXPECT_EQ(server_.activeAllocations(), 0);
    StunBuilder again = c->request(method::Refresh);
    EXPECT_EQ(c->transact(again)->errorCode(), 437);
    // The connection may allocate again afterwards.
    StunBuilder alloc = c->request(method::Allocate);
    alloc.addU32(attr::RequestedTransport, 17u << 24);
    EXPECT_EQ(c->transact(alloc)->errorCode(), 0);
    c->close();
    // The server notices the closed connection asynchronously, so this polls for up to 100 x 10
    // ms, about one second.
    for (int i = 0; i < 100 && server_.activeAllocations() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.activeAllocations(), 0) << "closing the connection deletes its allocation";
}

TEST_F(TurnProtocol, EvenPortWithReservationHoldsTheNextPortForOneToken)
{
    auto first = client();
    ASSERT_TRUE(first->learnChallenge());
    StunBuilder b = first->request(method::Allocate);
    b.addU32(attr::RequestedTransport, 17u << 24);
    // The top bit of the first byte requests the reservation; the remaining bytes are zero.
    const uint8_t even[4] = {0x80, 0, 0, 0};
    b.add(attr::EvenPort, even);
    const auto r = first->transact(b);
    ASSERT_TRUE(r && r->msg);
    ASSERT_EQ(r->errorCode(), 0);
    const uint16_t port = relayedOf(*r).port();
    EXPECT_EQ(port % 2, 0);
    const StunAttr* token = r->attr(attr::ReservationToken);
    ASSERT_TRUE(token && token->value.size() == 8);
    const Bytes tokenBytes(token->value.begin(), token->value.end());

    // Redeems the token on a new connection, since one connection holds a single allocation. The
    // client is returned along with the reply because closing its connection would delete the
    // allocation.
    auto useToken = [&]() {
        auto c = client();
        EXPECT_TRUE(c->learnChallenge());
        StunBuilder t = c->request(method::Allocate);
        t.addU32(attr::RequestedTransport, 17u << 24);
        t.add(attr::ReservationToken, tokenBytes);
        auto reply = c->transact(t);
        return std::make_pair(std::move(c), std::move(reply));
    };
    const auto [second, r2] = useToken();
    ASSERT_TRUE(r2 && r2->msg);
    ASSERT_EQ(r2->errorCode(), 0);
    // The reserved port is the one right above the even port: if the first allocation got 50000,
    // this one gets 50001.
    EXPECT_EQ(relayedOf(*r2).port(), port + 1);
    const auto [third, r3] = useToken();
    ASSERT_TRUE(r3 && r3->msg);
    EXPECT_EQ(r3->errorCode(), 508) << "a token is used once";
}

TEST_F(TurnProtocol, BindingNeedsNoAuthAndFingerprintIsEchoedOnlyWhenSent)
{
    auto c = client();
    for (const bool fingerprint : {false, true}) {
        StunBuilder b = c->request(method::Binding);
        // The second argument turns off authentication, so the request carries no user name, nonce
        // or integrity and must still succeed.
        const auto r = c->transact(b, false, fingerprint);
        ASSERT_TRUE(r && r->msg);
        EXPECT_EQ(r->msg->cls(), StunClass::Success);
        EXPECT_EQ(r->msg->hasFingerprint(), fingerprint);
        if (fingerprint) {
            EXPECT_TRUE(r->msg->verifyFingerprint());
        }
        const auto mapped = decodeXorAddress(r->attr(attr::XorMappedAddress)->value, r->msg->txid());
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->address().to_string(), "127.0.0.1");
    }
    // A request with a wrong FINGERPRINT is not STUN: no answer.
    StunBuilder b = c->request(method::Binding);
    Bytes bad = c->finish(b, false, true);
    // FINGERPRINT is the last attribute, so this flips one bit of its checksum. Header and length
    // stay correct, and the message still frames as STUN.
    bad.back() ^= 1;
    ASSERT_TRUE(c->send(bad));
    EXPECT_EQ(c->readStun(300ms), nullptr);
}

TEST_F(TurnProtocol, NonStunBytesCloseTheConnection)
{
    auto c = client();
    // The first two bits are 11, while STUN starts with 00 and ChannelData with 01. In a byte
    // stream there is no way to find the next frame after that, so the server closes.
    ASSERT_TRUE(c->send(Bytes{0xFF, 0x00, 0x00, 0x10}));
    EXPECT_TRUE(c->closedByServer());
}

// The same fixture with a non-loopback public address and a quota of one allocation per user.
class TurnProtocolPublic : public TurnProtocol {
protected:
    void SetUp() override { startServer("192.0.2.1", 1); }
};

TEST_F(TurnProtocolPublic, LoopbackPeersRefusedAndUserQuotaEnforced)
{
    auto c = client();
    const auto r = allocated(*c);
    EXPECT_EQ(relayedOf(*r).address().to_string(), "192.0.2.1");
    StunBuilder perm = c->request(method::CreatePermission);
    // A server with a public address must not relay to its own host's loopback, hence 403. The
    // private address further down is accepted.
    perm.addXorAddress(attr::XorPeerAddress, Endpoint(asio::ip::make_address("127.0.0.1"), 4000));
    EXPECT_EQ(c->transact(perm)->errorCode(), 403);
    StunBuilder ok = c->request(method::CreatePermission);
    ok.addXorAddress(attr::XorPeerAddress, Endpoint(asio::ip::make_address("10.1.2.3"), 4000));
    EXPECT_EQ(c->transact(ok)->errorCode(), 0);

    // The first client is still connected and holds alice's single allocation, so her second one
    // is refused with 486.
    auto second = client();
    ASSERT_TRUE(second->learnChallenge());
    StunBuilder b = second->request(method::Allocate);
    b.addU32(attr::RequestedTransport, 17u << 24);
    EXPECT_EQ(second->transact(b)->errorCode(), 486);
    auto other = client("bob", "pw");
    EXPECT_EQ(other->allocate()->errorCode(), 0) << "the quota is per user";
}

TEST(PeerPolicy, Table)
{
    // One row per address, with the expected answer for each value of peerAllowed's second
    // argument. Loopback depends on that argument; unspecified, multicast and broadcast addresses
    // are refused either way. IPv4-mapped IPv6 addresses are judged by the IPv4 address inside
    // them.
    const struct {
        const char* ip;
        bool publicServer, loopbackServer;
    } rows[] = {
        {"127.0.0.1", false, true},
        {"127.9.9.9", false, true},
        {"::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"0.1.2.3", false, false},
        {"::", false, false},
        {"224.0.0.251", false, false},
        {"239.1.1.1", false, false},
        {"255.255.255.255", false, false},
        {"ff02::1", false, false},
        {"::ffff:224.0.0.1", false, false},
        {"10.0.0.1", true, true},
        {"192.168.1.1", true, true},
        {"8.8.8.8", true, true},
        {"2001:db8::1", true, true},
    };
    for (const auto& r : rows) {
        const auto a = asio::ip::make_address(r.ip);
        EXPECT_EQ(peerAllowed(a, false), r.publicServer) << r.ip;
        EXPECT_EQ(peerAllowed(a, true), r.loopbackServer) << r.ip;
    }
}

}  // namespace
