/*
 * Checks the text of the session description piece by piece: the session part, then the video,
 * audio and data sections. WriteSessionPart starts the text afresh, while the Append functions add
 * to what the buffer holds and so need a terminated string. The helpers therefore begin with an
 * empty buffer and return one section for comparison. The last test covers buffers too small for
 * the whole text.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/Sdp.h"

namespace {

std::string video(int codec, const char* pli = "42C01E", const char* sprop = "Z0LAHg==,aM4=")
{
    char s[1504] = "";
    sdp::AppendVideo(s, sizeof s, 99, codec, pli, sprop);
    return s;
}

std::string audio(int codec, int32_t& clock)
{
    char s[1504] = "";
    sdp::AppendAudio(s, sizeof s, 98, codec, clock);
    return s;
}

}  // namespace

TEST(Sdp, SessionPartReplacesEarlierText)
{
    char s[1504] = "old text that must go\r\n";
    sdp::WriteSessionPart(s, sizeof s, 7, 9, 133000000000000000ULL, "proxy.local");
    // The 79 is the two numbers 7 and 9 written next to each other.
    EXPECT_STREQ(s, "v=0\r\no=QProxy 79 133000000000000000 IN IP4 proxy.local\r\ns=Quorvel Proxy\r\n"
                    "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n");
}

TEST(Sdp, VersionCountsFrom1601In100MicrosecondUnits)
{
    // 2026 is roughly 425 years after 1601: 425 * 365.25 * 86400 * 10000.
    uint64_t v = sdp::VersionNow();
    // The bounds are about 424.6 and 431 years in these units, so the result depends on the clock
    // of the machine.
    EXPECT_GT(v, 134000000000000ULL);
    EXPECT_LT(v, 136000000000000ULL);
}

TEST(Sdp, VideoSectionsByCodec)
{
    EXPECT_EQ(
        video(1),
        "m=video 0 RTP/AVP 99\r\na=control:video\r\na=rtpmap:99 H264/90000\r\n"
        "a=fmtp:99 profile-level-id=42C01E;packetization-mode=1;sprop-parameter-sets=Z0LAHg==,aM4=\r\n");
    // The helper still passes its default parameter sets here, yet only codec 1 gets an fmtp line.
    EXPECT_EQ(video(2, "H.265"), "m=video 0 RTP/AVP 99\r\na=control:video\r\na=rtpmap:99 H265/90000\r\n");
    EXPECT_EQ(video(0, ""), "m=video 0 RTP/AVP 99\r\na=control:video\r\na=rtpmap:99 WTF!/90000\r\n");
    EXPECT_EQ(video(3, ""), "m=video 0 RTP/AVP 99\r\na=control:video\r\na=rtpmap:99 /90000\r\n");
}

TEST(Sdp, AudioSectionsByCodec)
{
    struct Case {
        int codec;
        const char* lines;
        int32_t clock;
    } cases[] = {
        {0, "a=rtpmap:98 AMR/8000/12.1\r\n", 8},
        {7, "a=rtpmap:98 AMR/8000/12.1\r\n", 8},
        {8, "a=rtpmap:98 PCMA/8000\r\n", 8},
        {9, "a=rtpmap:98 PCMU/8000\r\n", 8},
        {10, "a=rtpmap:98 opus/48000/2\r\n", 48},
        {11, "a=rtpmap:98 opus/48000/2\r\na=fmtp:98 sprop-stereo=1\r\n", 48},
        {12, "", -1},  // no rtpmap, clock left as it was
    };
    for (const auto& c : cases) {
        // Reset to -1 for each case, so a codec that leaves the clock alone can be told from one
        // that sets it.
        int32_t clock = -1;
        EXPECT_EQ(audio(c.codec, clock),
                  std::string("m=audio 0 RTP/AVP 98\r\n") + c.lines + "a=control:audio\r\n")
            << c.codec;
        EXPECT_EQ(clock, c.clock) << c.codec;
    }
}

TEST(Sdp, DataSection)
{
    char s[1504] = "";
    sdp::AppendData(s, sizeof s, 100);
    EXPECT_STREQ(s, "m=application 0 RTP/AVP 100\r\na=rtpmap:100 smpte336m/1000\r\na=control:mdata\r\n");
}

TEST(Sdp, LinesThatDoNotFitAreLeftOutWhole)
{
    // The first three lines take 22 + 17 + 24 = 63 characters, which with the terminator fill the
    // 64 bytes exactly.
    char s[64] = "";
    std::string sprop(299, 'A');
    sdp::AppendVideo(s, sizeof s, 99, 1, "42C01E", sprop.c_str());
    // The fmtp line would end past the field: left out, nothing is cut mid-line.
    EXPECT_STREQ(s, "m=video 0 RTP/AVP 99\r\na=control:video\r\na=rtpmap:99 H264/90000\r\n");
    char full[1504];
    sdp::WriteSessionPart(full, sizeof full, 1, 2, 3, std::string(39, 'h').c_str());
    // A section with this fmtp line takes 440 characters, so ten of them run well past 1504 and
    // later lines have to be dropped.
    for (int i = 0; i < 10; ++i) sdp::AppendVideo(full, sizeof full, 99, 1, "42C01E", sprop.c_str());
    EXPECT_LT(std::string(full).size(), sizeof full);
    EXPECT_EQ(std::string(full).substr(std::string(full).size() - 2), "\r\n");
}
