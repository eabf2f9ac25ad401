// STREAM_INFO and SI_INIT through a Session: tracks, parameter sets, SDP, the deferred
// DESCRIBE reply, and the intro clip that replaces them for a while.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/Config.h"
#include "session/SessionPeers.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;

// Bytes 1 to 3 (42 C0 1E) become the profile-level-id 42C01E, and the six bytes in base64 are
// Z0LAHtkA, the first half of the expected sprop text.
const std::vector<uint8_t> SPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00};
const std::vector<uint8_t> PPS = {0x68, 0xCE, 0x3C, 0x80};

// Builds a video entry of kind 2 and stream id 1, followed by four 32-bit words that the tests
// read back as videoInfo: width at index 1, height at 2, the 40 at 3. An audioId of 0 writes no
// audio entry and lowers the stream count to 1.
Body streamInfo(uint32_t width, uint32_t height, uint8_t audioId, uint32_t audioCodec)
{
    Body b(qr::STREAM_INFO);
    b.u8(audioId ? 2 : 1).u8(2).u8(1).be32(1).be32(width).be32(height).be32(40);
    if (audioId) b.u8(1).u8(audioId).be32(audioCodec);
    return b;
}

// The count goes out as one byte, so more than 255 units would wrap it; 256 units would announce
// 0.
Body siInit(const Units& units)
{
    Body b(qr::SI_INIT);
    b.u8(uint8_t(units.size()));
    for (const auto& u : units) b.unit(u);
    return b;
}

class StreamInit : public ::testing::Test, public SessionPeers {
protected:
    void SetUp() override
    {
        // Payload types in the SDP are this base plus the track index: 97 + 1 = 98 for audio, 97 +
        // 2 = 99 for video; the GPS section gets 100.
        config.basePayloadType = 97;
        config.gpsMode = true;
        config.introDurationMs = 7000;
    }
    std::string sdp() const { return s.sdp; }
};

TEST_F(StreamInit, H264WithAudioAndGpsAnswersTheWaitingDescribe)
{
    // The waiting DESCRIBE has to be in place before the messages are delivered, because handling
    // SI_INIT is what sends the reply. The url comes back in Content-Base and the cseq in the CSeq
    // header.
    copyField(s.request.url, "127.0.0.1:554/qss1/cam7");
    copyField(s.request.host, "127.0.0.1");
    s.request.cseq = 3;
    s.describePending = true;
    deliver(streamInfo(320, 240, 2, 7));
    deliver(siInit({SPS, PPS}));

    const Track& video = s.tracks[2];
    EXPECT_EQ(video.videoKind, 2);
    EXPECT_EQ(video.videoStreamId, 1);
    EXPECT_EQ(video.videoInfo[1], 320);
    EXPECT_EQ(video.videoInfo[2], 240);
    EXPECT_EQ(video.videoInfo[3], 40);
    EXPECT_EQ(video.videoCodec, 1);
    EXPECT_STREQ(video.profileLevelId, "42C01E");
    EXPECT_STREQ(video.spropParameterSets, "Z0LAHtkA,aM48gA==");
    ASSERT_EQ(video.paramSets.size(), 2u);
    // A stored parameter set carries 16 bytes ahead of the unit, so the 6-byte SPS takes 22 bytes
    // and the unit itself starts at offset 16.
    EXPECT_EQ(video.paramSets[0].size(), SPS.size() + 16);
    EXPECT_EQ(std::vector<uint8_t>(video.paramSets[0].begin() + 16, video.paramSets[0].end()), SPS);
    EXPECT_EQ(video.paramSets[0][0], 0);
    EXPECT_EQ(video.timestampOffset, 1u);
    EXPECT_EQ(s.tracks[1].audioStreamId, 2);
    EXPECT_EQ(s.tracks[1].clockKHz, 8);

    const std::string d = sdp();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The text between this prefix and the next expected piece is not compared.
    EXPECT_EQ(d.rfind("v=0\r\no=QProxy ", 0), 0u);
    EXPECT_NE(d.find(" IN IP4 127.0.0.1\r\ns=Quorvel Proxy\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"),
              std::string::npos);
    size_t v = d.find("m=video 0 RTP/AVP 99\r\n"), a = d.find("m=audio 0 RTP/AVP 98\r\n"),
           m = d.find("m=application 0 RTP/AVP 100\r\n");
    ASSERT_NE(v, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(m, std::string::npos);
    EXPECT_LT(v, a);
    EXPECT_LT(a, m);
    EXPECT_NE(
        d.find("a=fmtp:99 "
               "profile-level-id=42C01E;packetization-mode=1;sprop-parameter-sets=Z0LAHtkA,aM48gA==\r\n"),
        std::string::npos);

    EXPECT_FALSE(s.describePending);
    // The whole reply is compared, so header order counts too, and Content-Length must equal the
    // SDP's size or a player would cut the body short or wait for more.
    EXPECT_EQ(clientReceived(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\n"
                                "Content-Base: rtsp://127.0.0.1:554/qss1/cam7/\r\nCache-Control: no-cache\r\n"
                                "Content-Length: " +
                                    std::to_string(d.size()) + "\r\n\r\n" + d);
    EXPECT_EQ(s.request.cseq, 4u);
}

TEST_F(StreamInit, H265TripleHasNoFmtpAndSilentAudioIsLeftOut)
{
    config.gpsMode = false;
    deliver(streamInfo(320, 240, 0, 7));  // audio described with stream id 0
    // In H.265 the unit type sits in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32,
    // 33 and 34, the VPS, SPS and PPS. The video entry sent before is the same as in the H.264
    // test, so the codec has to be recognised from these units.
    deliver(siInit({{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}));
    EXPECT_EQ(s.tracks[2].videoCodec, 2);
    EXPECT_STREQ(s.tracks[2].profileLevelId, "H.265");
    const std::string d = sdp();
    EXPECT_NE(d.find("a=rtpmap:99 H265/90000\r\n"), std::string::npos);
    EXPECT_EQ(d.find("a=fmtp"), std::string::npos);
    EXPECT_EQ(d.find("m=audio"), std::string::npos);
    EXPECT_EQ(d.find("m=application"), std::string::npos);
    EXPECT_EQ(clientReceived(), "");  // no DESCRIBE was waiting
}

TEST_F(StreamInit, NewInitReplacesParameterSets)
{
    // Two sets are stored first, so a count of 1 after the second message proves replacement;
    // appending would give 3.
    deliver(siInit({SPS, PPS}));
    deliver(siInit({{0x67, 0x64, 0x00, 0x28}}));
    ASSERT_EQ(s.tracks[2].paramSets.size(), 1u);
    EXPECT_STREQ(s.tracks[2].profileLevelId, "640028");
}

TEST_F(StreamInit, BogusCountsAndLengthsStayInsideTheMessage)
{
    // The last two fields are what track 2 must hold afterwards. A video entry that ends before
    // its width leaves the kind at 0, while a unit of length 0 still counts as one set. The length
    // 0xFFFFFFF0 is chosen near the 32-bit limit: adding 16 to it wraps to 0, so a bounds check
    // that adds offset and length in 32 bits would let it through.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        size_t paramSets;
        uint8_t videoKind;
    } cases[] = {
        {"info count 200, one stream",
         Body(qr::STREAM_INFO).u8(200).u8(2).u8(1).be32(1).be32(2).be32(3).be32(4), 0, 2},
        {"info video cut short", Body(qr::STREAM_INFO).u8(1).u8(2).u8(1).be32(1), 0, 0},
        {"info count only", Body(qr::STREAM_INFO).u8(5), 0, 0},
        {"init count 255, one unit", Body(qr::SI_INIT).u8(255).unit(SPS), 1, 0},
        {"init huge unit length", Body(qr::SI_INIT).u8(2).be32(0xFFFFFFF0u).raw(SPS), 0, 0},
        {"init empty unit", Body(qr::SI_INIT).u8(1).be32(0), 1, 0},
        {"init type byte only", Body(qr::SI_INIT), 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh session for each case keeps the sets or the kind left by one message from
        // passing for the result of the next.
        SessionPeers p;
        p.deliver(c.body);
        EXPECT_EQ(p.s.tracks[2].paramSets.size(), c.paramSets) << c.name;
        EXPECT_EQ(p.s.tracks[2].videoKind, c.videoKind) << c.name;
    }
}

TEST_F(StreamInit, ParameterSetTextNeverOutgrowsItsField)
{
    // 200 bytes take 268 base64 characters, so three units and two commas would need 806. The sets
    // themselves must all be kept, whatever becomes of their text, and a length below the field's
    // size shows that the terminator is still inside.
    std::vector<uint8_t> big(200, 0x41);
    big[0] = 0x67;
    deliver(siInit({big, big, big}));
    EXPECT_EQ(s.tracks[2].paramSets.size(), 3u);
    EXPECT_LT(std::strlen(s.tracks[2].spropParameterSets), sizeof s.tracks[2].spropParameterSets);
    EXPECT_LT(std::strlen(s.sdp), sizeof s.sdp);
}

// Intro clips are read from intro/ below the working directory.
class Intro : public StreamInit {
protected:
    // The working directory is saved before it is changed, since TearDown has no other way back.
    // The base SetUp runs first because overriding it would otherwise lose the config values.
    void SetUp() override
    {
        StreamInit::SetUp();
        saved_ = ::getcwd(cwd_, sizeof cwd_) != nullptr;
        ASSERT_EQ(::chdir(QP_SOURCE_DIR), 0);
        copyField(s.request.intro, "welcome");
        s.tracks[2].clientPort = -1;  // video set up interleaved on channel 0
    }
    // The working directory belongs to the whole process, so later tests would run in the source
    // folder without this.
    void TearDown() override
    {
        if (saved_) {
            EXPECT_EQ(::chdir(cwd_), 0);
        }
    }
    char cwd_[1024] = {};
    bool saved_ = false;
};

TEST_F(Intro, IntroDescribesTheStreamUntilItHasPlayed)
{
    const std::vector<uint8_t> liveInfo = streamInfo(320, 240, 0, 0);
    deliver(liveInfo);
    deliver(siInit({SPS, PPS}));
    EXPECT_EQ(s.tracks[2].videoInfo[1], 160);  // the intro's picture
    // The held-back server message is stored behind a 32-bit big-endian length, which is compared
    // here with the size of what was delivered.
    EXPECT_EQ(qr::getBE32(s.savedInfo), liveInfo.size());
    EXPECT_STRNE(s.tracks[2].spropParameterSets, "Z0LAHtkA,aM48gA==");

    // Shortens the 7000 ms from SetUp before the intro is played, so the stop falls at a moment
    // the checks below can pin down.
    config.introDurationMs = 1000;
    s.QInsertIntro();
    std::string media = clientReceived();
    EXPECT_GT(media.size(), 1000u);
    // A dollar sign opens an interleaved frame in RTSP, so the media went out on the RTSP
    // connection itself.
    EXPECT_EQ(media[0], '$');
    // The intro stopped at the first picture past one second (10 pictures per second).
    EXPECT_GT(s.tracks[2].rtpTimestamp / 90, 1000u);
    // The video clock runs at 90 ticks per millisecond. Pictures are 100 ms apart, so the first
    // one later than 1000 ms comes at 1100 ms at the latest; the bound leaves one more
    // millisecond.
    EXPECT_LE(s.tracks[2].rtpTimestamp / 90, 1101u);
    // The live description is back, and its timestamps continue after the intro.
    EXPECT_EQ(s.tracks[2].videoInfo[1], 320);
    EXPECT_STREQ(s.tracks[2].spropParameterSets, "Z0LAHtkA,aM48gA==");
    EXPECT_EQ(s.tracks[2].timestampOffset, s.tracks[2].rtpTimestamp + 1);
}

TEST_F(Intro, NamesThatCouldLeaveTheFolderAreRefused)
{
    // Dots and slashes are refused wherever they stand: the third name has only a dot inside a
    // word, and the last only a slash and would lead to an existing folder.
    for (const char* name : {"../intro/welcome", "/etc/passwd", "wel.come", "intro/welcome"}) {
        SessionPeers p;
        copyField(p.s.request.intro, name);
        p.deliver(streamInfo(320, 240, 0, 0));
        EXPECT_EQ(p.s.request.intro[0], 0) << name;
        EXPECT_EQ(p.s.tracks[2].videoInfo[1], 320) << name;  // the server's message was used
    }
}

TEST_F(Intro, OversizedServerMessageSkipsTheIntroWithoutOverrun)
{
    // The message is 20 bytes long without audio, and the 300 filler bytes bring it to 320, more
    // than may be kept aside. The filler sits behind the video entry, so the message still parses
    // and its width of 320 is used.
    Body info = streamInfo(320, 240, 0, 0);
    info.raw(std::vector<uint8_t>(300, 0xEE));
    deliver(info);
    EXPECT_EQ(s.request.intro[0], 0);
    EXPECT_EQ(s.tracks[2].videoInfo[1], 320);
    EXPECT_EQ(s.savedInfo[0], 0);
    EXPECT_EQ(s.savedInit[0], 0);  // the field behind savedInfo is untouched
}

// The intro's STREAM_INFO already stands in for the server's when its SI_INIT cannot be
// kept: the intro is dropped and the server's description (its ids, its audio) is used.
TEST_F(Intro, IntroDroppedAtInitGivesBackTheServersInfo)
{
    config.gpsMode = false;
    deliver(streamInfo(320, 240, 2, 8));
    EXPECT_EQ(s.tracks[2].videoInfo[1], 160);
    // This unit alone makes the SI_INIT too long to keep, after the shorter STREAM_INFO was
    // already put aside. The width therefore goes from 160 back to 320 within one session.
    std::vector<uint8_t> filler(260, 0x06);
    deliver(siInit({SPS, PPS, filler}));
    EXPECT_EQ(s.request.intro[0], 0);
    EXPECT_EQ(s.tracks[2].videoInfo[1], 320);
    EXPECT_EQ(s.tracks[1].audioStreamId, 2);
    EXPECT_NE(sdp().find("m=audio 0 RTP/AVP 98\r\n"), std::string::npos) << sdp();
}

}  // namespace
