// SETUP, PLAY, TEARDOWN and SET_PARAMETER through ProcessRTSP, with the session's client
// connection and upstream link on socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "core/Config.h"
#include "session/SessionPeers.h"

namespace {

// Builds the string from a list, so zero bytes in a message are kept and do not end it.
std::string bytes(std::initializer_list<uint8_t> b)
{
    return std::string(b.begin(), b.end());
}

// Gives each test a session whose client and upstream peers are reachable through SessionPeers.
// run feeds one request to ProcessRTSP and collects the answer, while upstreamReceived shows what
// the request caused on the other link.
class StreamingMethods : public ::testing::Test, public SessionPeers {
protected:
    void SetUp() override
    {
        // The configuration is global and the SETUP test changes it, so the values the tests rely
        // on are set again before each one.
        config.forceInterleaved = false;
        config.rtspExpirySeconds = 60;
        config.allowDots = true;
        copyField(config.udpPort, "5544");
        copyField(s.connectionAddr, "127.0.0.9");
    }
    // Runs one request (LF line ends) and returns what was left in the buffer plus what was sent.
    std::string run(const std::string& text)
    {
        std::string req = text;
        // Refilled with zeros on each call, so whatever ProcessRTSP leaves at the start is still
        // terminated when it is read as a string. The request must be shorter than the 20000
        // bytes.
        buf_.assign(20000, 0);
        std::memcpy(buf_.data(), req.data(), req.size());
        s.ProcessRTSP(buf_.data(), int(req.size()));
        return clientReceived() + buf_.data();
    }
    std::string ssrcHex(int track)
    {
        char b[16];
        // The expected SSRC is the track number plus ten times the client descriptor: track 2 on
        // descriptor 7 gives 72, printed as 48. Tracks are 1 for audio, 2 for video and 3 for
        // mdata.
        std::snprintf(b, sizeof b, "%x", track + 10 * s.clientSoc.sock);
        return b;
    }
    std::vector<char> buf_;
};

const std::string kUrl = "rtsp://127.0.0.1:554/qss1:4444/cam7";

TEST_F(StreamingMethods, SetupChoosesTrackAndTransport)
{
    // The cases run in order on one session. They cover an interleaved channel, a channel number
    // too large for one byte, UDP, UDP refused while interleaving is forced, the il0 path element
    // that permits UDP all the same, and an unknown track.
    struct Case {
        const char* name;
        std::string path, transport;
        bool force;
        std::string want;
    } cases[] = {
        {"interleaved 2-3", "/video", "RTP/AVP/TCP;unicast;interleaved=2-3", false,
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=" + ssrcHex(2) + "\r\n\r\n"},
        {"interleaved 300 is channel 0", "/audio", "RTP/AVP/TCP;unicast;interleaved=300-301", false,
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=" + ssrcHex(1) + "\r\n\r\n"},
        {"udp", "/mdata", "RTP/AVP;unicast;client_port=5000-5001", false,
         "Transport: "
         "RTP/AVP;unicast;destination=127.0.0.9;source=127.0.0.1;client_port=5000;server_port=5544;ssrc=" +
             ssrcHex(3) + "\r\n\r\n"},
        {"udp while interleaving is forced", "/video", "RTP/AVP;unicast;client_port=5000-5001", true,
         "RTSP/1.0 461 Unsupported Transport\r\n"},
        {"udp forced but il0 in the URL", "/il0/video", "RTP/AVP;unicast;client_port=5000-5001", true,
         "client_port=5000;"},
        {"unknown track", "/subtitles", "RTP/AVP/TCP;unicast;interleaved=0-1", false,
         "RTSP/1.0 404 Not found\r\n"},
    };
    int cseq = 10;
    for (const auto& c : cases) {
        config.forceInterleaved = c.force;
        std::string reply = run("SETUP " + kUrl + c.path + " RTSP/1.0\nCSeq: " + std::to_string(cseq) +
                                "\nTransport: " + c.transport + "\n\n");
        EXPECT_NE(reply.find(c.want), std::string::npos) << c.name << ": " << reply;
        // Errors must echo the CSeq as well, since a client matches replies to requests by it.
        EXPECT_NE(reply.find("CSeq: " + std::to_string(cseq) + "\r\n"), std::string::npos) << c.name;
        ++cseq;
    }
    // Shows the track as the il0 case left it, the last one to set up /video; moving the cases
    // around changes these values.
    EXPECT_EQ(s.tracks[2].clientPort, 5000);
    EXPECT_EQ(s.tracks[2].sequence, 1);
    EXPECT_EQ(s.tracks[1].clientPort, -1);
    EXPECT_EQ(s.tracks[1].channel, 0);
}

TEST_F(StreamingMethods, PlayAnnouncesTheUrlAndStartsTheStream)
{
    std::string reply = run("PLAY " + kUrl + " RTSP/1.0\nCSeq: 4\n\n");
    char session[64];
    // The session number is ten times the client descriptor, and the timeout is the
    // rtspExpirySeconds value from SetUp.
    std::snprintf(session, sizeof session, "Session: %u;timeout=60\r\n", unsigned(s.clientSoc.sock) * 10);
    EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << reply;
    EXPECT_TRUE(
        reply.ends_with(std::string(session) +
                        "RTP-Info: url=rtsp://127.0.0.1:554/qss1:4444/cam7/;seq=1;rtptime=10000\r\n\r\n"))
        << reply;
    EXPECT_EQ(s.clientSoc.recvTimeout, 0);
    // PLAY sends a message of length 1 with the number 9, and TEARDOWN below sends 10. Reading
    // here also empties the link, so the later check sees just the second message.
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 1, 9}));

    EXPECT_EQ(run("TEARDOWN " + kUrl + " RTSP/1.0\nCSeq: 5\n\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0),
              0u);
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 1, 10}));
}

// The body of a SET_PARAMETER is read once: from the request buffer when the receive loop
// already read it, otherwise from the connection.
TEST_F(StreamingMethods, SetParameterPtzFromEitherPlace)
{
    const std::string body = "ptzparam: 1.2.250";
    // The count 6 covers the bytes after it, and the last three are the numbers of the body, 1, 2
    // and 250, one byte each.
    const std::string ptz = bytes({0, 0, 0, 6, 254, 4, 1, 1, 2, 250});

    std::string reply =
        run("SET_PARAMETER " + kUrl + " RTSP/1.0\nCSeq: 6\nContent-Length: " + std::to_string(body.size()) +
            "\n\n" + body + "\n\n");
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(upstreamReceived(), ptz);
    EXPECT_TRUE(s.commandSent);

    // Announced in another case: the loop left the body in the connection.
    ::send(clientPeer, body.data(), body.size(), 0);
    // The lower-case header name selects the second path, where the body sent just above is
    // fetched from the connection and not from the buffer.
    reply = run("SET_PARAMETER " + kUrl +
                " RTSP/1.0\nCSeq: 7\ncontent-length: " + std::to_string(body.size()) + "\n\n");
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(upstreamReceived(), ptz);

    // The next bytes on the connection were not consumed as a body.
    ::send(clientPeer, "next", 4, 0);
    char left[8] = {};
    // Getting exactly 4 also shows that the body is gone, as leftover bytes would come first. The
    // read leaves the connection empty for the requests below.
    EXPECT_EQ(::recv(s.clientSoc.sock, left, sizeof left, MSG_DONTWAIT), 4);

    // Missing numbers are 0; a body without ptzparam sends nothing.
    run("SET_PARAMETER " + kUrl + " RTSP/1.0\nCSeq: 8\nContent-Length: 12\n\nptzparam: 7\n\n");
    // The length of 12 takes in the line end after the 7. The two absent numbers become 0 and the
    // message keeps its fixed size.
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 6, 254, 4, 1, 7, 0, 0}));
    run("SET_PARAMETER " + kUrl + " RTSP/1.0\nCSeq: 9\nContent-Length: 5\n\nhello\n\n");
    EXPECT_EQ(upstreamReceived(), "");
}

TEST_F(StreamingMethods, SetParameterTooLarge)
{
    // The refused body must still be taken off the connection, otherwise its bytes would be read
    // as the start of the next request.
    const std::string big(400, 'x');
    ::send(clientPeer, big.data(), big.size(), 0);
    std::string reply = run("SET_PARAMETER " + kUrl + " RTSP/1.0\nCSeq: 3\ncontent-length: 400\n\n");
    EXPECT_EQ(reply.rfind("RTSP/1.0 413 Request Entity Too Large\r\n", 0), 0u) << reply;
    char left[8];
    EXPECT_EQ(::recv(s.clientSoc.sock, left, sizeof left, MSG_DONTWAIT), -1);  // all 400 discarded
    EXPECT_EQ(upstreamReceived(), "");
}

}  // namespace
