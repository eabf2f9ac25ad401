// Browser players over WebSocket through the real proxy: the handshake, the relay both
// ways, and what a browser library sends that a page does not (pings, fragments).
#include <string>

#include "ProxyFixture.h"
#include "WsClientFrames.h"

namespace {

using namespace wstest;

class WebSockets : public ProxyWithSim {
protected:
    static void SetUpTestSuite() { startBoth(); }
    static void TearDownTestSuite() { stopBoth(); }

    // The default key is the sample from RFC 6455, whose accept value is published. Passing extra
    // replaces the version header too, so a caller that adds other headers must repeat it, each
    // line with its own CRLF.
    static std::string upgrade(const std::string& path, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                               const std::string& extra = "Sec-WebSocket-Version: 13\r\n")
    {
        return "GET " + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
               "Sec-WebSocket-Key: " + key + "\r\n" + extra + "\r\n";
    }
    // The page name picks the proxy's mode: "ws" is logged as WebControl and "socketAdv" as
    // WebAdvanced. The credentials go into the URL, which matters for the check on requests from
    // another site.
    static std::string camPath(const std::string& cam, const std::string& cred = "admin:secret",
                               const std::string& page = "ws")
    {
        return "/" + page + "?svr=localhost:" + std::to_string(simPort) + "&src=" + cam +
               "&publicauth=" + cred;
    }
    // Reads one server frame (unmasked); its payload, or nothing at close/time-out.
    static bool readFrame(qptest::TcpClient& c, std::string& pending, std::string& payload, int& op)
    {
        // Up to 100 rounds with a 50 ms read each, so a silent server ends the wait after about
        // five seconds. Bytes beyond the current frame stay in pending, so the caller must pass
        // the same string on the next call.
        for (int i = 0; i < 100; ++i) {
            if (pending.size() >= 2) {
                size_t n = uint8_t(pending[1]) & 0x7f, head = 2;
                // A 7-bit length of 126 means that two more bytes hold the length, high byte
                // first: 7e 01 2c gives 0x012c, a payload of 300 bytes after a 4-byte header.
                if (n == 126 && pending.size() >= 4) {
                    n = size_t(uint8_t(pending[2])) << 8 | uint8_t(pending[3]);
                    head = 4;
                } else if (n == 127 && pending.size() >= 10) {
                    n = 0;
                    for (int k = 2; k < 10; ++k) n = n << 8 | uint8_t(pending[size_t(k)]);
                    head = 10;
                } else if (n >= 126) {
                    // The extended length has not fully arrived. A huge value makes the size test
                    // below fail so that more is read; half of SIZE_MAX keeps head + n from
                    // wrapping round to a small number.
                    n = SIZE_MAX / 2;
                }
                if (pending.size() >= head + n) {
                    // Keeps only the opcode and drops the FIN and RSV bits, so 0x82 gives 2.
                    op = uint8_t(pending[0]) & 0x0f;
                    payload = pending.substr(head, n);
                    pending.erase(0, head + n);
                    return true;
                }
            }
            const std::string more = c.readFor(50ms);
            // A close counts only when the read brought nothing new, so frames that arrived just
            // before the close are still returned.
            if (more.empty() && c.closed()) return false;
            pending += more;
        }
        return false;
    }
};

TEST_F(WebSockets, HandshakeGivesTheRfcAcceptValue)
{
    qptest::TcpClient c;
    ASSERT_TRUE(c.connect(proxyPort));
    ASSERT_TRUE(c.send(upgrade(camPath("front"))));
    const std::string head = c.readUntil("\r\n\r\n", 3000ms);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    // This is the value RFC 6455 gives for the default key, so the test does not depend on a
    // second implementation of the hash.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_TRUE(logShows("Upgrading to WebSocket (mode WebControl)"));
}

TEST_F(WebSockets, RefusedUpgrades)
{
    // The first key is the sample without its "==" padding, and the second is 60 characters long.
    // The last request carries its credentials only in the Authorization header, together with a
    // foreign Origin.
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"key of 15 bytes", upgrade(camPath("front"), "dGhlIHNhbXBsZSBub25jZQ"), "HTTP/1.1 400 Bad Request"},
        {"key too long", upgrade(camPath("front"), std::string(60, 'A')), "HTTP/1.1 400 Bad Request"},
        {"version 8", upgrade(camPath("front"), "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 8\r\n"),
         "HTTP/1.1 426 Upgrade Required"},
        {"another site with the browser's Basic credentials",
         upgrade("/ws?svr=localhost:" + std::to_string(simPort) + "&src=front", "dGhlIHNhbXBsZSBub25jZQ==",
                 "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n"
                 "Authorization: Basic YWRtaW46c2VjcmV0\r\n"),
         "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qptest::TcpClient t;
        ASSERT_TRUE(t.connect(proxyPort));
        ASSERT_TRUE(t.send(c.request));
        const std::string head = t.readUntil("\r\n\r\n", 3000ms);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test on the status line.
        EXPECT_EQ(head.rfind(c.status, 0), 0u) << head;
        EXPECT_TRUE(t.waitClosed(3000ms));
    }
    // Credentials the page put into the URL are fine from another site.
    qptest::TcpClient ok;
    ASSERT_TRUE(ok.connect(proxyPort));
    // Same foreign Origin as the refused case; the only difference that counts is that camPath()
    // puts the credentials into the URL.
    ASSERT_TRUE(ok.send(upgrade(camPath("front"), "dGhlIHNhbXBsZSBub25jZQ==",
                                "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n")));
    EXPECT_NE(ok.readUntil("\r\n\r\n", 3000ms).find(" 101 "), std::string::npos);
}

// The browser's messages reach the server byte for byte; the server's come back framed.
TEST_F(WebSockets, RelayBothWays)
{
    qptest::TcpClient c;
    ASSERT_TRUE(c.connect(proxyPort));
    ASSERT_TRUE(c.send(upgrade(camPath("front", "admin:secret", "socketAdv"))));
    ASSERT_NE(c.readUntil("\r\n\r\n", 3000ms).find(" 101 "), std::string::npos);
    const std::string request = streamRequestMessage("front");
    const std::string start = qrMessage("\x09");
    // Three frames go out in one send, so the proxy has to split them itself. The text frame must
    // be dropped without disturbing the binary ones, and the stream request has to precede the
    // start message.
    ASSERT_TRUE(
        c.send(clientFrame(0x81, "text is ignored") + clientFrame(0x82, request) + clientFrame(0x82, start)));

    std::string pending, payload;
    int op = 0, info = 0, init = 0, packets = 0;
    // Ends after 30 packets or when no frame comes; in the second case the counts after the loop
    // report what was missing.
    while (packets < 30 && readFrame(c, pending, payload, op)) {
        ASSERT_EQ(op, 2);
        ASSERT_GE(payload.size(), 5u);
        // The length field is big-endian and does not count its own four bytes, hence n + 4 below.
        // The type byte follows at index 4, which is why at least five bytes are required.
        const uint32_t n = uint32_t(uint8_t(payload[0])) << 24 | uint32_t(uint8_t(payload[1])) << 16 |
                           uint32_t(uint8_t(payload[2])) << 8 | uint8_t(payload[3]);
        ASSERT_EQ(n + 4, payload.size()) << "one whole QRPLAY message per frame";
        ASSERT_NE(uint8_t(payload[4]), 18) << "QSS_VERSION stays with the proxy";
        // Each comparison adds 0 or 1, so the three counters tally message types in a single pass;
        // other types are let through uncounted.
        info += payload[4] == 14;
        init += payload[4] == 4;
        packets += payload[4] == 6;
    }
    EXPECT_EQ(info, 1);
    EXPECT_EQ(init, 1);
    EXPECT_EQ(packets, 30);
    EXPECT_TRUE(logShows("Upgrading to WebSocket (mode WebAdvanced)"));

    // An empty close frame must be answered by an unmasked one, 88 00. Media may still be on its
    // way, so the answer is searched for and not expected first; the explicit length 2 keeps its
    // NUL byte.
    ASSERT_TRUE(c.send(clientFrame(0x88, "")));
    EXPECT_NE(c.readUntil(std::string("\x88\x00", 2), 2000ms).find(std::string("\x88\x00", 2)),
              std::string::npos);
    EXPECT_TRUE(c.waitClosed(2000ms));

    // The stand-in saw the browser's bytes unchanged, after the proxy's own login.
    const std::string record = sim->readFile("record.jsonl");
    // Two lower-case digits per byte, to match the record's notation. The unsigned loop variable
    // matters: a signed 0x82 would be widened and print as ffffff82.
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char ch : s) {
            std::snprintf(b, sizeof b, "%02x", ch);
            h += b;
        }
        return h;
    };
    // The closing quotes are part of the search, so the message must have been recorded as one
    // entry with its length field, neither split nor joined with others.
    EXPECT_NE(record.find("\"hex\":\"" + hex(request) + "\""), std::string::npos) << record.substr(0, 2000);
    EXPECT_NE(record.find("\"hex\":\"" + hex(start) + "\""), std::string::npos);
    EXPECT_NE(record.find("\"type\":100,\"name\":\"VIEWER_TYPE_MSG\""), std::string::npos);
    // Read as a message: length 00000002, then type 0x64, which is 100, then the value 0x0b, which
    // is 11.
    EXPECT_NE(record.find("\"hex\":\"00000002640b\""), std::string::npos) << "viewer type 11 for socketAdv";
}

TEST_F(WebSockets, BrokenFramesEndTheSession)
{
    // Forces the 8-byte length form, where bytes 2 to 9 hold the length. Setting byte 2 to 0x80
    // turns on the top bit, which the protocol requires to be zero.
    std::string msbLength = clientFrame(0x82, "abcd", true, 8);
    msbLength[2] = char(0x80);
    // 0xc2 is the usual 0x82 plus the first reserved bit. The four-byte message announces a body
    // of five bytes that never comes, and the last case asks for "back" in a session opened for
    // "front".
    struct Case {
        const char* name;
        std::string wire;
    } cases[] = {
        {"unmasked", clientFrame(0x82, qrMessage("\x09"), false)},
        {"RSV bit", clientFrame(0xc2, qrMessage("\x09"))},
        {"64-bit length with the top bit", msbLength},
        {"longer than the message room", clientFrame(0x82, std::string(20001, 'x'))},
        {"four bytes with a length field", clientFrame(0x82, std::string("\0\0\0\x05", 4))},
        {"stream request for another camera", clientFrame(0x82, streamRequestMessage("back"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qptest::TcpClient t;
        ASSERT_TRUE(t.connect(proxyPort));
        ASSERT_TRUE(t.send(upgrade(camPath("front"))));
        // The upgrade must succeed first, so that the close seen below is the answer to the frame
        // and not a refused handshake.
        ASSERT_NE(t.readUntil("\r\n\r\n", 3000ms).find(" 101 "), std::string::npos);
        ASSERT_TRUE(t.send(c.wire));
        EXPECT_TRUE(t.waitClosed(3000ms));
    }
}

// What the browser library sends on its own: pings, fragmented messages, unmasked frames.
TEST_F(WebSockets, NodeWsClient)
{
    // NODE_PATH lets the script load its modules from the configured directory; the two ports tell
    // it where the proxy and the simulated server listen.
    const CommandResult r =
        runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " + QP_TEST_DIR +
                       "/ws_client_checks.js " + std::to_string(proxyPort) + " " + std::to_string(simPort),
                   40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("all checks passed"), std::string::npos) << r.output;
}

}  // namespace
