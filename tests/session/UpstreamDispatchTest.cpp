// ProcessQRPLAY in RTSP mode: error mapping, waiting for the source, stream lists,
// CCUID, server version; the version handshake of QSendAuth; the keep-alive's silence rule.
#include <gtest/gtest.h>

#include <string>

#include "core/Config.h"
#include "session/SessionPeers.h"
#include "upstream/ServerVers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A negative code travels as its two's complement, so -1 goes out as FF FF FF FF.
Body error(int32_t code, const std::string& text)
{
    return Body(qr::ERROR).be32(uint32_t(code)).str(text);
}

// Built from iterators, so zero bytes inside a frame are kept; a C string would end at the first
// one.
std::string bytes(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

class Dispatch : public ::testing::Test, public SessionPeers {
protected:
    // The two expiry times bound the steps of the waiting test, and the source name is what the
    // stream list is searched for.
    void SetUp() override
    {
        config.offlineExpirySeconds = 30;
        config.rtspExpirySeconds = 60;
        copyField(s.request.source, "cam7");
        s.request.cseq = 5;
        s.request.cam = -1;  // as the parser leaves a URL without "&cam=" and "&prof="
        s.request.profile = -1;
    }
};

TEST_F(Dispatch, ErrorCodesMapToRtspReplies)
{
    // Only code 2 asks for credentials. Code 0 means a missing source, 1, 3 and 4 an unavailable
    // service, and for 5 and -1 the player hears nothing.
    struct Case {
        int32_t code;
        const char* statusLine;  // nullptr: no answer
    } cases[] = {
        {2, "RTSP/1.0 401 Unauthorized\r\n"},
        {0, "RTSP/1.0 404 Source not found\r\n"},
        {1, "RTSP/1.0 503 Service Unavailable\r\n"},
        {3, "RTSP/1.0 503 Service Unavailable\r\n"},
        {4, "RTSP/1.0 503 Service Unavailable\r\n"},
        {5, nullptr},
        {-1, nullptr},
    };
    for (const auto& c : cases) {
        deliver(error(c.code, "some text"));
        std::string reply = clientReceived();
        if (!c.statusLine) {
            EXPECT_EQ(reply, "") << c.code;
            continue;
        }
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.code;
        // Both sides are compared as truth values, so the header must be present for code 2 and
        // absent for the other answered codes.
        EXPECT_EQ(reply.find("WWW-Authenticate: Basic realm=\"QProxy\"\r\n") != std::string::npos,
                  c.code == 2)
            << c.code;
    }
    // A short or lying ERROR is read only as far as it goes.
    deliver(Body(qr::ERROR).be32(2).be32(0xFFFFFF00u));
    // The text claims 0xFFFFFF00 bytes and has none, but the code before it is complete, so it is
    // still answered. The next message has one byte of a four-byte code and gets no answer.
    EXPECT_EQ(clientReceived().rfind("RTSP/1.0 401", 0), 0u);
    deliver(Body(qr::ERROR).u8(0));
    EXPECT_EQ(clientReceived(), "");
}

TEST_F(Dispatch, ErrorOnAWebPage)
{
    s.protocolMode = 1;
    // QProcessError is called directly and takes the frame with its 32-bit length in front.
    // "Invalid user" gives a body of 1 + 4 + 4 + 12 = 21 bytes, placed at offset 4; the buffer is
    // larger and zeroed, so zeros follow the text.
    auto give = [&](int32_t code, const char* text) {
        std::vector<char> f(64 + std::strlen(text), 0);
        std::vector<uint8_t> body = error(code, text);
        qr::putBE32(reinterpret_cast<uint8_t*>(f.data()), uint32_t(body.size()));
        std::memcpy(f.data() + 4, body.data(), body.size());
        s.QProcessError(f.data(), uint32_t(body.size()));
    };
    std::string status;
    copyField(s.request.path, "Index.HTML");
    // Marks a request as waiting, without which the error would change nothing, as the last case
    // shows. The mixed-case page name must still be recognised and replaced by auth.html.
    s.BeginWebRequest();
    give(2, "Invalid user");
    EXPECT_EQ(s.request.errorCode, 12);
    EXPECT_STREQ(s.request.errorText, "Invalid user");
    EXPECT_STREQ(s.request.path, "auth.html");
    // The page is built by the connection thread, which the handler hands it to.
    EXPECT_EQ(s.webReply.wait(0, status), WebReply::Result::Page);
    EXPECT_EQ(status, "200 OK");
    s.webReply.responded();
    copyField(s.request.path, "session.html");
    s.BeginWebRequest();
    // An empty text is replaced by a default message, and the page stays the one asked for, unlike
    // with code 2.
    give(-1, "");
    EXPECT_EQ(s.request.errorCode, -1);
    EXPECT_STREQ(s.request.errorText, "Server not found.");
    EXPECT_STREQ(s.request.path, "session.html");
    EXPECT_EQ(s.webReply.wait(0, status), WebReply::Result::Page);
    s.webReply.responded();
    EXPECT_EQ(clientReceived(), "");
    // A control page gets the status line itself, in HTTP form.
    copyField(s.request.path, "ptz.html");
    s.BeginWebRequest();
    give(2, "Invalid user");
    EXPECT_EQ(clientReceived().rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(s.webReply.wait(0, status), WebReply::Result::Sent);
    // An error that arrives when nothing waits answers nothing and changes no page.
    copyField(s.request.path, "index.html");
    s.request.errorCode = 0;
    give(2, "Invalid user");
    EXPECT_EQ(clientReceived(), "");
    EXPECT_EQ(s.request.errorCode, 0);
}

TEST_F(Dispatch, WaitingForSourceAnswers404ThenDrops)
{
    // The ages lie on both sides of the limits set in SetUp: 20 s is under 30 and stays silent, 45
    // s is past 30 and gets a 404, 61 s is past 60 and is also dropped. The drop has to be the
    // last step, since it shuts the connection down.
    struct Step {
        uint32_t agoMs;
        bool reply, dropped;
    } steps[] = {{20000, false, false}, {45000, true, false}, {61000, true, true}};
    for (const auto& st : steps) {
        // Moving the time of the last data back replaces real waiting. The subtraction is
        // unsigned, so the age comes out right even if the clock value wraps.
        s.lastDataTime = timeGetTime() - st.agoMs;
        deliver(Body(qr::WAITING_FOR_SOURCE));
        std::string reply = clientReceived();
        EXPECT_EQ(reply.rfind("RTSP/1.0 404 Not found\r\n", 0) == 0, st.reply) << st.agoMs;
        EXPECT_EQ(clientShutDown(), st.dropped) << st.agoMs;
    }
}

TEST_F(Dispatch, AvailableStreamsRequestsTheMatchingName)
{
    // A dummy set of 20 bytes is planted so that the reset of the tracks can be seen.
    s.tracks[2].paramSets.emplace_back(20);
    std::string longName(60, 'x');
    // Entries are pairs of title and name, and only three follow the count of 255. The match is
    // the third, behind a 60-character name that has to be stepped over. Case is ignored, but the
    // request repeats the server's spelling, CAM7.
    deliver(Body(qr::AVAILABLE_STREAMS)
                .u8(255)
                .str("Front")
                .str("front")
                .str("Long")
                .str(longName)
                .str("Seven")
                .str("CAM7"));
    EXPECT_TRUE(s.tracks[2].paramSets.empty());  // tracks reset
    EXPECT_EQ(clientReceived(), "");
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 10, 2, 1, 0, 0, 0, 4, 'C', 'A', 'M', '7'}));

    // In the last case the name claims 400 bytes and only four follow. Those four spell the wanted
    // source, so cutting the name to fit would wrongly produce a match.
    struct Case {
        const char* name;
        Bytes body;
    } notFound[] = {
        {"count 0", Body(qr::AVAILABLE_STREAMS).u8(0)},
        {"no match", Body(qr::AVAILABLE_STREAMS).u8(1).str("Back").str("back")},
        {"count beyond the entries", Body(qr::AVAILABLE_STREAMS).u8(9).str("Back").str("back")},
        {"name length beyond the body",
         Body(qr::AVAILABLE_STREAMS).u8(1).str("t").be32(400).raw({'c', 'a', 'm', '7'})},
    };
    for (const auto& c : notFound) {
        deliver(c.body);
        EXPECT_EQ(clientReceived().rfind("RTSP/1.0 404 Not found\r\n", 0), 0u) << c.name;
        EXPECT_EQ(upstreamReceived(), "") << c.name;
    }
}

TEST_F(Dispatch, CcuidAndVersion)
{
    deliver(Body(qr::PASS_THROUGH_V2).u8(qr::PT_CCUID).u8(2).str("cam7").u8(9));
    EXPECT_EQ(s.ccuid, 9);
    // The name claims 50 bytes where two are left, so the value behind it cannot be found and the
    // earlier 9 stays.
    deliver(Body(qr::PASS_THROUGH_V2).u8(qr::PT_CCUID).u8(2).be32(50).raw({1, 2}));
    EXPECT_EQ(s.ccuid, 9);

    copyField(s.serverKey, "dispatch-test:4444");
    deliver(Body(qr::QSS_VERSION).u8(3).u8(12).u8(42));
    // The three bytes are packed as 3 x 65536 + 12 x 256 + 42 = 199722. The number is also filed
    // under the server key, where later sessions find it.
    EXPECT_EQ(s.qssver, 199722);
    EXPECT_EQ(serverVers.getVer("dispatch-test:4444"), 199722);
    // Version 4.0.0 is not taken over: both the packed number and the separate bytes keep the
    // earlier version.
    deliver(Body(qr::QSS_VERSION).u8(4).u8(0).u8(0));
    EXPECT_EQ(s.qssver, 199722);
    EXPECT_EQ(s.qssverBytes[1], 12);
}

TEST_F(Dispatch, AuthenticateWaitsBrieflyForTheVersion)
{
    copyField(s.request.upstreamUser, "u");
    copyField(s.request.upstreamPassword, "p");
    copyField(s.request.server, "handshake-test");
    s.request.serverPort = 4444;
    s.viewerType = 8;

    // Unknown server that never answers: after the polls the default viewer type goes out.
    EXPECT_TRUE(s.QSendAuth());
    EXPECT_STREQ(s.serverKey, "handshake-test:4444");
    // The first frame holds 15 bytes: the type, then user, password and an empty string, each
    // behind a 32-bit length, so 1 + 5 + 5 + 4. The second carries viewer type 5 although the
    // session is set to 8, because the version stayed unknown.
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 15, 11, 0, 0, 0, 1, 'u', 0, 0, 0, 1, 'p', 0, 0, 0, 0}) +
                                      bytes({0, 0, 0, 2, 100, 5}));

    // A server known to be newer than 3.12.42: the session's own viewer type.
    serverVers.putVer("handshake-new:4444", 199723);
    SessionPeers p;
    copyField(p.s.request.server, "handshake-new");
    p.s.request.serverPort = 4444;
    p.s.viewerType = 8;
    p.s.QSendAuth("a", "b");
    EXPECT_EQ(p.upstreamReceived(), bytes({0, 0, 0, 15, 11, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 0}) +
                                        bytes({0, 0, 0, 2, 100, 8}));
    EXPECT_EQ(p.s.qssverBytes[2], 43);
}

TEST_F(Dispatch, StreamRequestWithSelections)
{
    // A value of -1 sends no selection. Otherwise a four-byte frame follows, with 6 for the camera
    // and 5 for the profile, camera first. Zero is treated differently: profile 0 is sent, while
    // camera 0 adds no frame.
    struct Case {
        int8_t cam, profile;
        Bytes tail;
    } cases[] = {
        {-1, -1, {}},
        {0, 0, {0, 0, 0, 4, 254, 5, 1, 0}},
        {3, -1, {0, 0, 0, 4, 254, 6, 1, 3}},
        {2, 1, {0, 0, 0, 4, 254, 6, 1, 2, 0, 0, 0, 4, 254, 5, 1, 1}},
    };
    for (const auto& c : cases) {
        s.request.cam = c.cam;
        s.request.profile = c.profile;
        EXPECT_TRUE(s.QSendStreamRequest("cam7"));
        EXPECT_EQ(upstreamReceived(),
                  bytes({0, 0, 0, 10, 2, 1, 0, 0, 0, 4, 'c', 'a', 'm', '7'}) + bytes(c.tail));
    }
    // A name of 39 characters is refused as a whole; nothing may reach the server, not even a
    // shortened request.
    EXPECT_FALSE(s.QSendStreamRequest(std::string(39, 'n').c_str()));
    EXPECT_EQ(upstreamReceived(), "");
}

// The limit is exclusive: exactly 30000 ms is still tolerated and 30001 is not. There is an upper
// bound as well, so a very large gap does not end the link.
TEST(KeepAlive, SilenceRule)
{
    EXPECT_FALSE(PingSilenceExpired(29000));
    EXPECT_FALSE(PingSilenceExpired(30000));
    EXPECT_TRUE(PingSilenceExpired(30001));
    EXPECT_TRUE(PingSilenceExpired(31000));
    EXPECT_FALSE(PingSilenceExpired(1000000));  // a clock jump, not silence
}

}  // namespace
