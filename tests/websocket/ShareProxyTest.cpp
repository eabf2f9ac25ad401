// Share tokens through the real proxy: a token login reaches the shared camera whatever
// the URL names, and withdrawing the token ends running viewers.
#include <chrono>
#include <string>
#include <thread>

#include "ProxyFixture.h"
#include "WsClientFrames.h"
#include "web/ShareManager.h"

namespace {

using namespace wstest;

// One proxy and simulator serve the whole suite, while each test makes its own share. The test
// process writes the token file straight into the proxy's folder, so the proxy learns of new and
// withdrawn shares from disk.
class SharedCamera : public ProxyWithSim {
protected:
    static void SetUpTestSuite() { startBoth(); }
    static void TearDownTestSuite() { stopBoth(); }
    void SetUp() override
    {
        store.Init((proxy->dir() + "/").c_str());
        token = store.CreatePermissions("admin", "secret", "front", "", 0);
        ASSERT_TRUE(token.token[0]);
    }
    ShareManager store;  // the proxy's own folder, as the share page writes it
    ShareToken token;
};

TEST_F(SharedCamera, TokenPlaysTheSharedCameraWhateverTheUrlNames)
{
    // "back" has no audio: the audio track shows that "front" is played.
    const CommandResult r =
        runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of compact " +
                       rtspBase(std::string(token.token) + ":*") + "back",
                   30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("codec_name=pcm_alaw"), std::string::npos) << r.output;
    // This token has the right form, 11 letters, so it is refused because no such share exists and
    // not for its shape.
    const CommandResult bad =
        runCommand("ffprobe -v error -rtsp_transport tcp " + rtspBase("AAAAAAAAAAA:*") + "front", 30);
    EXPECT_NE(bad.status, 0) << "an unknown token is no login";
}

TEST_F(SharedCamera, WithdrawingEndsRtspAndWebSocketViewers)
{
    auto started = std::chrono::steady_clock::now();
    // runCommand returns only when ffmpeg ends, so the RTSP viewer needs its own thread to run
    // beside the WebSocket one.
    std::thread rtsp([&] {
        const CommandResult r =
            runCommand("ffmpeg -v error -rtsp_transport tcp -i " + rtspBase(std::string(token.token) + ":*") +
                           "front -t 30 -f null -",
                       40);
        (void)r;
    });
    qptest::TcpClient ws;
    ASSERT_TRUE(ws.connect(proxyPort));
    ASSERT_TRUE(ws.send("GET /ws?publicauth=" + std::string(token.token) +
                        ":* HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_NE(ws.readUntil("\r\n\r\n", 3000ms).find(" 101 "), std::string::npos);
    // The camera request and the start message go out in one write; the proxy has to take them
    // apart as two frames.
    ASSERT_TRUE(
        ws.send(clientFrame(0x82, streamRequestMessage("front")) + clientFrame(0x82, qrMessage("\x09"))));
    // Media must arrive first, so that the later close is the end of a running viewer and not a
    // failed start.
    EXPECT_FALSE(ws.readFor(1500ms).empty());
    EXPECT_FALSE(ws.closed());

    // Only the stored record goes; neither connection is touched from here.
    store.DeletePermissions(&token);
    const auto withdrawn = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws.waitClosed(5000ms)) << "the server's next report ends the WebSocket viewer";
    rtsp.join();
    const auto rtspEnded = std::chrono::steady_clock::now();
    // Left alone, ffmpeg would play for most of its 30 seconds after this point, so 8 seconds
    // clearly separates a viewer that was cut off from one that finished. The wait for the
    // WebSocket to close counts towards the 8.
    EXPECT_LT(rtspEnded - withdrawn, 8s) << "the RTSP viewer ends at the next report, not after its 30 s";
    EXPECT_GT(withdrawn - started, 1s);
    EXPECT_TRUE(logShows("RTSP Share token "));
    EXPECT_TRUE(logShows("WS Share token "));
    EXPECT_EQ(log().find(token.token), std::string::npos) << "tokens are credentials: never logged whole";
}

}  // namespace
