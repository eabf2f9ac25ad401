// RTSP over HTTP through the real proxy: players that tunnel (ffprobe, GStreamer), and raw
// GET/POST pairs for the pairing rules and the body decoding.
#include <string>

#include "ProxyFixture.h"
#include "web/base64.h"

namespace {

using namespace wstest;

// The suite shares one running proxy, so each hand-made pair uses a cookie no other test uses; a
// repeated value could match a connection left from an earlier test.
class Tunnels : public ProxyWithSim {
protected:
    static void SetUpTestSuite() { startBoth(); }
    static void TearDownTestSuite() { stopBoth(); }

    // The target server and camera travel in the request path, and the cookie is what ties this
    // GET to a later or earlier post() with the same value.
    std::string get(const std::string& cookie)
    {
        return "GET /localhost:" + std::to_string(simPort) +
               "/front HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\nx-sessioncookie: " + cookie +
               "\r\n\r\n";
    }
    // The stated Content-Length is far more than the tests send, so the body stays open and the
    // connection can carry further requests. Lines passed in extra must bring their own CRLF, as
    // they are placed directly before Content-Length.
    std::string post(const std::string& cookie, const std::string& extra = "")
    {
        return "POST /localhost:" + std::to_string(simPort) +
               "/front HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\nx-sessioncookie: " + cookie +
               "\r\n" + extra + "Content-Length: 32767\r\n\r\n";
    }
    // Each request is encoded by itself, so when two results are joined, padding characters may
    // stand in the middle of the body. The CSeq is echoed in the reply, which lets a test tell
    // which request was answered.
    static std::string options(int cseq)
    {
        return base64_encode("OPTIONS " + rtspBase("admin:secret") +
                             "front RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    }
};

TEST_F(Tunnels, FfprobePlaysThroughTheTunnel)
{
    const CommandResult r =
        runCommand("ffprobe -v error -rtsp_transport http -show_entries stream=codec_name,width,height -of "
                   "compact " +
                       rtspBase("admin:secret") + "front",
                   30);
    ASSERT_EQ(r.status, 0) << r.output;
    // The compact writer puts a stream's fields on one line joined by "|", so this single match
    // proves that codec and size belong to the same stream.
    EXPECT_NE(r.output.find("codec_name=h264|width=320|height=240"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("codec_name=pcm_alaw"), std::string::npos) << r.output;
}

// GStreamer sends its RTCP reports interleaved in the POST body right after PLAY.
TEST_F(Tunnels, GStreamerPlaysThroughTheTunnel)
{
    std::string url = rtspBase("admin:secret") + "front";
    // Swaps the four letters "rtsp" for "rtsph", the scheme that makes rtspsrc tunnel over HTTP;
    // the rest of the URL, credentials included, stays as it is.
    url.replace(0, 4, "rtsph");
    // num-buffers makes fakesink signal end of stream after 100 decoded buffers, so the pipeline
    // stops by itself although the camera stream goes on.
    const CommandResult r = runCommand("gst-launch-1.0 rtspsrc location=" + url +
                                           " ! rtph264depay ! avdec_h264 ! fakesink num-buffers=100",
                                       40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Got EOS from element"), std::string::npos) << r.output;
}

TEST_F(Tunnels, RepliesGoDownTheGetConnection)
{
    for (bool postFirst : {false, true}) {
        SCOPED_TRACE(postFirst ? "POST first" : "GET first");
        // The two passes need different cookies, both to keep the pairs apart and so that the log
        // checks after the loop can name the GET-first pass.
        const std::string cookie = postFirst ? "pairPostFirst" : "pairGetFirst";
        qptest::TcpClient g, p;
        if (postFirst) {
            ASSERT_TRUE(p.connect(proxyPort));
            ASSERT_TRUE(p.send(post(cookie)));
            // 300 ms is long enough for the POST to arrive first, and leaves about a second of its
            // search for the GET to turn up.
            std::this_thread::sleep_for(300ms);  // the POST looks for its GET for about 1.3 s
        }
        ASSERT_TRUE(g.connect(proxyPort));
        ASSERT_TRUE(g.send(get(cookie)));
        const std::string head = g.readUntil("\r\n\r\n", 2000ms);
        EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Type: application/x-rtsp-tunnelled"), std::string::npos);
        // Here the POST is opened only after the GET's reply header has been read, so the GET is
        // known to the proxy by then.
        if (!postFirst) {
            ASSERT_TRUE(p.connect(proxyPort));
            ASSERT_TRUE(p.send(post(cookie)));
        }
        ASSERT_TRUE(p.send(options(7)));
        const std::string reply = g.readUntil("\r\n\r\n", 3000ms);
        EXPECT_NE(reply.find("RTSP/1.0 200 OK\r\nCSeq: 7"), std::string::npos) << reply;
        // Waits a little longer instead of checking at once, since a second copy of the reply
        // could arrive late.
        EXPECT_EQ(g.readFor(200ms), "") << "answered once";
        EXPECT_EQ(p.readFor(200ms), "") << "nothing comes back on the POST connection";
        // A request split across sends, then two requests in one send.
        const std::string second = options(8);
        // Six characters cut through a Base64 group of four: the first four decode to three bytes
        // and the other two must be kept until the next send completes their group.
        ASSERT_TRUE(p.send(second.substr(0, 6)));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(p.send(second.substr(6) + options(9)));
        // Reading up to the last CSeq also collects the earlier reply, so one buffer serves both
        // checks below.
        const std::string more = g.readUntil("CSeq: 9", 3000ms);
        EXPECT_NE(more.find("CSeq: 8"), std::string::npos) << more;
        EXPECT_NE(more.find("CSeq: 9"), std::string::npos) << more;
        p.close();
        EXPECT_TRUE(g.waitClosed(3000ms)) << "the GET side ends with its POST";
    }
    // The log lines show the order of the ending: the POST leaves while its GET is still active,
    // then the GET closes because the POST is gone.
    EXPECT_TRUE(logShows("Post Tunnel pairGetFirst EXITING result 0 (Get Active)"));
    EXPECT_TRUE(logShows("Get Tunnel pairGetFirst CLOSING result 0 (Post Dead)"));
}

TEST_F(Tunnels, ClosingTheGetEndsThePost)
{
    qptest::TcpClient g, p;
    ASSERT_TRUE(g.connect(proxyPort));
    ASSERT_TRUE(g.send(get("getCloses")));
    g.readUntil("\r\n\r\n", 2000ms);
    ASSERT_TRUE(p.connect(proxyPort));
    ASSERT_TRUE(p.send(post("getCloses")));
    // The GET may be closed only once the pair has formed. Without this check the POST could find
    // no partner at all, and the test would cover the unpaired case instead.
    ASSERT_TRUE(logShows("Post Tunnel getCloses joined"));
    g.close();
    EXPECT_TRUE(p.waitClosed(3000ms));
    // The mirror image of closing the POST: the side that closed first reports its partner as
    // active, and the other reports it as dead.
    EXPECT_TRUE(logShows("Get Tunnel getCloses CLOSING result 0 (Post Active)"));
    EXPECT_TRUE(logShows("Post Tunnel getCloses EXITING result 0 (Get Dead)"));
}

TEST_F(Tunnels, UnpairedSidesAreClosed)
{
    qptest::TcpClient g, p;
    ASSERT_TRUE(g.connect(proxyPort));
    ASSERT_TRUE(g.send(get("lonelyGet")));
    // The clock starts before the reply is read, so the measured time covers the whole wait for a
    // POST and not just the part after the header.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(g.readUntil("\r\n\r\n", 1000ms).find("200 OK"), std::string::npos);
    EXPECT_TRUE(g.waitClosed(4000ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the GET was held open for a partner; a proxy that closed it
    // straight after the 200 reply would pass the check above but fail here.
    EXPECT_GE(waited, 1900ms);

    ASSERT_TRUE(p.connect(proxyPort));
    // No GET ever uses this cookie, so the POST's search has to run out and close the connection.
    ASSERT_TRUE(p.send(post("lonelyPost")));
    EXPECT_TRUE(p.waitClosed(4000ms));
    EXPECT_TRUE(logShows("Post Tunnel lonelyPost not found"));
}

TEST_F(Tunnels, ExpectContinueIsAnsweredFirst)
{
    qptest::TcpClient g, p;
    ASSERT_TRUE(g.connect(proxyPort));
    ASSERT_TRUE(g.send(get("expecting")));
    g.readUntil("\r\n\r\n", 2000ms);
    ASSERT_TRUE(p.connect(proxyPort));
    ASSERT_TRUE(p.send(post("expecting", "Expect: 100-continue\r\n")));
    // Equality is meant: the interim reply comes before a single body byte is sent, and nothing
    // else may follow it on this connection.
    EXPECT_EQ(p.readFor(500ms), "HTTP/1.0 100 Continue\r\n\r\n");
    ASSERT_TRUE(p.send(options(3)));
    EXPECT_NE(g.readUntil("CSeq: 3", 3000ms).find("CSeq: 3"), std::string::npos);
}

TEST_F(Tunnels, DuplicateCookieWhileWaitingIsRefused)
{
    qptest::TcpClient first, second;
    ASSERT_TRUE(first.connect(proxyPort));
    ASSERT_TRUE(first.send(get("twice")));
    first.readUntil("\r\n\r\n", 2000ms);
    ASSERT_TRUE(second.connect(proxyPort));
    ASSERT_TRUE(second.send(get("twice")));
    // The second GET gets no HTTP reply, not even an error, only a closed connection.
    EXPECT_EQ(second.readFor(500ms), "");
    EXPECT_TRUE(second.closed());
    // The first GET still takes its POST.
    qptest::TcpClient p;
    ASSERT_TRUE(p.connect(proxyPort));
    ASSERT_TRUE(p.send(post("twice")));
    ASSERT_TRUE(p.send(options(4)));
    EXPECT_NE(first.readUntil("CSeq: 4", 3000ms).find("CSeq: 4"), std::string::npos);
}

// Bodies that end the tunnel: both connections close.
TEST_F(Tunnels, BodiesThatEndTheTunnel)
{
    // The request has no blank line at its end and decodes to 2134 bytes (34 of text and 2100 of
    // padding), so it can only be ended for its size, never as a complete request.
    const std::string oversized =
        base64_encode("OPTIONS rtsp://x RTSP/1.0\r\nX-Pad: " + std::string(2100, 'a'));
    // Each body is sent on a freshly joined pair. The last one needs the explicit length, because
    // building a std::string from the bare literal would stop at the NUL after "OPTIONS ".
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"oversized request", oversized},
        {"bad Base64", "OPT!ONS="},
        {"tunnelled GET", base64_encode("GET /index.html HTTP/1.0\r\n\r\n")},
        {"tunnelled POST", base64_encode("POST /onvif HTTP/1.0\r\nContent-Length: 0\r\n\r\n")},
        {"tunnelled WebSocket",
         base64_encode(
             "GET_PARAMETER rtsp://x RTSP/1.0\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")},
        {"NUL in a request", base64_encode(std::string("OPTIONS \0x RTSP/1.0\r\n\r\n", 24))},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives "ending0", "ending1" and so on, so a pair still closing down cannot be matched by
        // the next case.
        const std::string cookie = "ending" + std::to_string(i++);
        qptest::TcpClient g, p;
        ASSERT_TRUE(g.connect(proxyPort));
        ASSERT_TRUE(g.send(get(cookie)));
        g.readUntil("\r\n\r\n", 2000ms);
        ASSERT_TRUE(p.connect(proxyPort));
        ASSERT_TRUE(p.send(post(cookie)));
        ASSERT_TRUE(p.send(c.body));
        EXPECT_TRUE(g.waitClosed(3000ms));
        EXPECT_TRUE(p.waitClosed(3000ms));
    }
    EXPECT_EQ(log().find("<html"), std::string::npos);
}

// Interleaved frames in the body (RTCP from the player) are skipped, NUL bytes and all.
TEST_F(Tunnels, InterleavedFramesInTheBodyAreSkipped)
{
    qptest::TcpClient g, p;
    ASSERT_TRUE(g.connect(proxyPort));
    ASSERT_TRUE(g.send(get("rtcp")));
    g.readUntil("\r\n\r\n", 2000ms);
    ASSERT_TRUE(p.connect(proxyPort));
    ASSERT_TRUE(p.send(post("rtcp")));
    // "$", channel 1 and the length 00 08 form the interleaved header, followed by eight bytes of
    // RTCP receiver report. The length of 12 is given because the data holds NUL bytes.
    const std::string rtcp = std::string("$\x01\x00\x08\x80\xc9\x00\x01\x00\x00\x00\x00", 12);
    // Twelve bytes encode to 16 characters without padding, so the request follows the frame
    // directly. If the skip were one byte off, the OPTIONS would not be recognised and no CSeq 5
    // would come back.
    ASSERT_TRUE(p.send(base64_encode(rtcp) + options(5)));
    EXPECT_NE(g.readUntil("CSeq: 5", 3000ms).find("CSeq: 5"), std::string::npos);
}

}  // namespace
