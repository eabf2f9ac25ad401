// The WebSocket relay on a Session whose browser and streaming-server sides are socket
// pairs: which browser messages go upstream unchanged, which end the session, and what the
// browser receives from upstream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "session/LogCapture.h"
#include "session/SessionPeers.h"
#include "session/WebSocketRules.h"
#include "web/CookieManager.h"
#include "web/ShareManager.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A whole browser message: length field, then the body.
std::string framed(const std::vector<uint8_t>& body, int lengthDelta = 0)
{
    // The length goes in most significant byte first and counts the body only: a 5-byte body gives
    // 00 00 00 05 and a 9-byte message. A nonzero lengthDelta makes the field disagree with the
    // body, which stays as it is.
    std::string m(4, '\0');
    const uint32_t n = uint32_t(int(body.size()) + lengthDelta);
    for (int i = 0; i < 4; ++i) m[size_t(i)] = char(n >> (8 * (3 - i)));
    m.append(body.begin(), body.end());
    return m;
}

// Type 2, a byte of 1, a big-endian name length, then the name without a terminator. lengthDelta
// alters only this inner length; the outer one from framed still matches, so a test can get a bad
// name past the outer length test.
std::vector<uint8_t> streamRequest(const std::string& name, int lengthDelta = 0)
{
    Body b(2);
    b.u8(1).be32(uint32_t(int(name.size()) + lengthDelta));
    b.b.insert(b.b.end(), name.begin(), name.end());
    return b;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override { p.s.protocolMode = 4; }
    // True when WSProcessWS lets the message go on; then it must have gone upstream unchanged.
    bool send(const std::string& msg)
    {
        // WSProcessWS takes a writable buffer, so it gets a copy and the upstream bytes are
        // compared with the untouched original. Upstream is read after every call, which keeps one
        // message's bytes out of the next comparison.
        std::string copy = msg;
        const int r = p.s.WSProcessWS(copy.data(), unsigned(copy.size()));
        const std::string up = p.upstreamReceived();
        EXPECT_EQ(up, r ? msg : std::string()) << "a refused message must not go upstream";
        return r != 0;
    }
    SessionPeers p;
};

// With the session bound to "front", this covers the size limits, the agreement between length
// field and real size, the client type and the requested camera name. All cases run on one
// session, so a refusal must not spoil what follows: the 2000-byte message is accepted right after
// the 2001-byte one is refused.
TEST_F(Relay, BrowserMessagesCheckedBeforeTheyGoUpstream)
{
    LogCapture log(LogUnit::LOG_ERR | LogUnit::LOG_INFO);
    copyField(p.s.request.source, "front");
    // Built in pieces because a std::string made from a literal stops at the first NUL. The length
    // field counts all 6 bytes, while a C string comparison would see just "fr".
    std::string withNul = "fr";
    withNul += '\0';
    withNul += "ont";
    // The total must equal the length field plus 4 and be at most 2000. "12 bytes saying 10" has
    // an 8-byte body and a field of 8 + 2 = 10, so 14 bytes are expected and 12 arrived. Four zero
    // bytes pass as an empty message, but four bytes whose field says 16 do not. "fronts" would
    // pass a comparison limited to the length of the bound name, and "frontX" with a field of 5
    // would pass one that trusted the field.
    struct Case {
        const char* name;
        std::string msg;
        bool forwarded;
        const char* logLine;
    } cases[] = {
        {"player report", framed(Body(5).be32(0).be32(0)), true, nullptr},
        {"start streaming", framed(Body(9)), true, nullptr},
        {"four zero bytes", std::string(4, '\0'), true, nullptr},
        {"four bytes with a length", std::string("\0\0\0\x10", 4), false, nullptr},
        {"three bytes", std::string(3, '\0'), false, "WebSocket too big 3 (vs 4) bytes"},
        {"12 bytes saying 10", framed(Body(5).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0), 2), false,
         "WebSocket too big 12 (vs 14) bytes. Unsafe to send?"},
        {"2001 bytes with a matching length field", framed(std::vector<uint8_t>(1997, 5)), false,
         "WebSocket too big 2001 (vs 2001) bytes"},
        {"2000 bytes", framed(std::vector<uint8_t>(1996, 5)), true, nullptr},
        {"viewer type", framed(Body(100).u8(11)), false, "WebSocket wrong client type 11 not allowed."},
        {"stream request for the bound camera", framed(streamRequest("front")), true,
         "WS Stream Request for: front"},
        {"stream request for another camera", framed(streamRequest("back")), false,
         "WS Request rejected 'front' is not 'back'"},
        {"bound name as a prefix", framed(streamRequest("fronts")), false, nullptr},
        {"name length field shorter than the text", framed(streamRequest("frontX", -1)), false, nullptr},
        {"name with a NUL", framed(streamRequest(withNul)), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.msg), c.forwarded);
        if (c.logLine) {
            EXPECT_NE(log.read().find(c.logLine), std::string::npos) << log.read();
        }
    }
}

// Time source for the cookie table, moved by hand so that the test need not wait.
uint32_t fakeNow = 1000;
uint32_t fakeClock()
{
    return fakeNow;
}

// The cookie is allocated at time 1000 and the message sent at 90000. Finding 90000 in lastUse
// shows that relaying a message renews the web session named in the request.
TEST_F(Relay, MessagesKeepTheWebSessionAlive)
{
    CookieManager table(4, fakeClock);
    CookieManager* saved = cookieMgr;
    cookieMgr = &table;
    Cookie* c = table.Allocate();
    ASSERT_NE(c, nullptr);
    const uint64_t id = c->id;
    // Allocate and Find hand the entry back locked, so each is paired with an unlock; this one
    // comes before the relay needs the entry.
    c->unlock();
    p.s.request.webSession = id;
    fakeNow = 90000;
    EXPECT_TRUE(send(framed(Body(9))));
    c = table.Find(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->lastUse, 90000u);
    c->unlock();
    cookieMgr = saved;
}

// No source is set here, so the "back" request that is refused on a session bound to "front" goes
// through, and so does the stream list.
TEST_F(Relay, AnyStreamWithoutABoundCamera)
{
    EXPECT_TRUE(send(framed(streamRequest("back"))));
    EXPECT_TRUE(send(framed(Body(12))));  // stream list
}

// A relay session logged in by share token: the token stands in the user field, the shared camera
// is the bound source, and shareTokenUsed switches on the share rules. The share lives in a
// temporary folder of its own, removed after each test.
class ShareRelay : public Relay {
protected:
    void SetUp() override
    {
        Relay::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qpshare.XXXXXX";
        root = ::mkdtemp(tmpl);
        shareMgr.Init((root + "/").c_str());
        token = shareMgr.CreatePermissions("owner", "pw", "front", "", 4444);
        ASSERT_TRUE(token.token[0]);
        copyField(p.s.request.user, token.token);
        copyField(p.s.request.source, "front");
        p.s.request.shareTokenUsed = true;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
    ShareToken token;
};

// A share viewer sends only what watching one live camera takes.
TEST_F(ShareRelay, OnlyLiveViewingMessages)
{
    // The refused bodies are well framed, so their size cannot be the reason. The stream list is
    // the clearest contrast: a session without a share may send it.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        bool forwarded;
    } cases[] = {
        {"authenticate", Body(11).str("x").str("y").str(""), true},
        {"stream request for the shared camera", streamRequest("front"), true},
        {"player report", Body(5).be32(0).be32(0), true},
        {"start", Body(9), true},
        {"stop", Body(10), true},
        {"intra request", Body(15), true},
        {"stream list", Body(12), false},
        {"PTZ", Body(254).u8(4).u8(1).u8(1).u8(2).u8(3), false},
        {"camera selection", Body(254).u8(6).u8(1).u8(2), false},
        {"recording list", Body(50).u8(25).u8(2), false},
        {"download", Body(50).u8(10).u8(2), false},
        {"player info", Body(1).str("x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(framed(c.body)), c.forwarded);
    }
}

// The same report is sent before and after the withdrawal, so only the missing share can explain
// the refusal. It also shows that the token is looked up again while the session runs, not just at
// login.
TEST_F(ShareRelay, WithdrawnShareEndsTheViewer)
{
    LogCapture log(LogUnit::LOG_ERR | LogUnit::LOG_INFO);
    const std::string report = framed(Body(5).be32(0).be32(0));
    EXPECT_TRUE(send(report));
    shareMgr.DeletePermissions(&token);
    EXPECT_FALSE(send(report));
    EXPECT_NE(log.read().find("WS Share token "), std::string::npos);
    EXPECT_EQ(log.read().find(token.token), std::string::npos)
        << "the token is a credential: never logged whole";

    // The streaming server's own report closes the browser connection as well.
    p.deliver(Body(5).be32(0).be32(0));
    EXPECT_TRUE(p.clientShutDown());
}

// Counterpart of the withdrawal test. The report body is 1 + 4 + 4 = 9 bytes; the length field
// makes it 13 and the WebSocket header adds 2.
TEST_F(ShareRelay, ServerReportKeepsAValidShare)
{
    p.deliver(Body(5).be32(0).be32(0));
    const std::string got = p.clientReceived();
    EXPECT_EQ(got.size(), 2u + 13u);  // framed and forwarded
}

TEST(RelayDown, UpstreamMessagesFramedForTheBrowser)
{
    SessionPeers p;
    p.s.protocolMode = 4;
    // Dropped: the event encoder message, and the version (the dispatcher keeps it).
    p.deliver(Body(50).u8(40).u8(0));
    p.deliver(Body(18).u8(3).u8(12).u8(43));
    EXPECT_EQ(p.clientReceived(), "");

    // 0x82 is a final binary frame and 5 its payload size: the 4-byte length field saying 1, then
    // the body byte 7. The length field stays inside the WebSocket payload.
    p.deliver(Body(7));
    EXPECT_EQ(p.clientReceived(), std::string("\x82\x05\x00\x00\x00\x01\x07", 7));

    // Large enough to pass 125 bytes, the most a one-byte WebSocket length can hold.
    std::vector<uint8_t> media(200, 0x42);
    p.deliver(Body(6).u8(1).be32(40).unit(media));
    const std::string big = p.clientReceived();
    // WebSocket header 4, length field 4, type 1, one byte, the 32-bit value 4, the unit's own
    // 4-byte prefix and 200 bytes of media: 218 in all. Without the WebSocket header that is 214,
    // or 0x00d6, written after the 0x7e marker; without the length field it is 210, or 0xd2.
    ASSERT_EQ(big.size(), 4u + 4u + 1 + 1 + 4 + 4 + 200);
    EXPECT_EQ(big.substr(0, 4), std::string("\x82\x7e\x00\xd6", 4));  // 214 bytes
    EXPECT_EQ(big.substr(4, 5), std::string("\x00\x00\x00\xd2\x06", 5));
    EXPECT_EQ(big.back(), 0x42);
}

// refusal returns null when the upgrade may go on, otherwise the HTTP status. A request from
// another site is refused if its login could be one the browser adds by itself; credentials or a
// session id in the URL let it through, because the page had to know them.
TEST(UpgradeRules, KeyVersionAndOrigin)
{
    const std::string good = "GET /x HTTP/1.1\nSec-WebSocket-Version: 13\n\n";
    // In refererState, 0 stands for another site, 1 for no Origin and 2 for a match; refererMode 0
    // turns the test off. The key refused with 400 is the accepted one without its trailing "==".
    struct Case {
        const char* name;
        const char* key;
        std::string text;
        int refererState;
        const char* url;
        int refererMode;
        const char* status;
    } cases[] = {
        {"fine", "dGzwNZDubEXaLNZzj06wLD==", good, 2, "/x", 1, nullptr},
        {"no Origin", "dGzwNZDubEXaLNZzj06wLD==", good, 1, "/x", 1, nullptr},
        {"key of 15 bytes", "dGhlIHNhbXBsZSBub25jZQ", good, 2, "/x", 1, "400 Bad Request"},
        {"version 8", "dGzwNZDubEXaLNZzj06wLD==", "GET /x HTTP/1.1\nSec-WebSocket-Version: 8\n\n", 2, "/x", 1,
         "426 Upgrade Required"},
        {"no version", "dGzwNZDubEXaLNZzj06wLD==", "GET /x HTTP/1.1\n\n", 2, "/x", 1, "426 Upgrade Required"},
        {"other site, ambient credentials", "dGzwNZDubEXaLNZzj06wLD==", good, 0, "/srv/front/ws", 1,
         "403 Forbidden"},
        {"other site, publicauth", "dGzwNZDubEXaLNZzj06wLD==", good, 0, "/ws?publicauth=a:b", 1, nullptr},
        {"other site, web session", "dGzwNZDubEXaLNZzj06wLD==", good, 0, "/ws?ses=abc", 1, nullptr},
        {"other site, check off", "dGzwNZDubEXaLNZzj06wLD==", good, 0, "/ws", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RTSPHeader r;
        copyField(r.wsKey, c.key);
        copyField(r.url, c.url);
        r.refererState = c.refererState;
        const char* got = wsrules::refusal(r, c.text, c.refererMode);
        EXPECT_STREQ(got ? got : "", c.status ? c.status : "");
    }
}

}  // namespace
