// Elementary-stream splitting, SPS picture sizes and audio frame readers of qss-sim.
#include <gtest/gtest.h>

#include "AudioSource.h"
#include "ElementaryStream.h"
#include "SimConfig.h"
#include "SyntheticMedia.h"

namespace {

using namespace qsim;
using simtest::unhex;

// Feeds byte strings built in memory to the elementary-stream parser, the SPS size reader and the
// audio parser, and checks what they report. Each parser test creates its own object, calls parse
// with a codec and an error string, and only then reads access units, parameter sets or frames.
// Where results are indexed, the parse and the element count are asserted first, because a short
// result would otherwise be read past its end. The Opus test needs page framing as well, which
// oggPage supplies.
TEST(ElementaryStream, SplitsAccessUnitsAndFindsParameterSets)
{
    const auto synth = simtest::syntheticH264(5);
    ElementaryStream es;
    std::string error;
    ASSERT_TRUE(es.parse(synth.bytes, VideoCodec::H264, error)) << error;
    ASSERT_EQ(es.accessUnits().size(), synth.units.size());
    for (size_t i = 0; i < synth.units.size(); ++i) {
        const auto& got = es.accessUnits()[i].nals;
        ASSERT_EQ(got.size(), synth.units[i].size()) << "unit " << i;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k], synth.units[i][k]) << "unit " << i << " nal " << k;
        EXPECT_EQ(es.accessUnits()[i].intra, i == 0);
    }
    ASSERT_EQ(es.parameterSets().size(), 2u);
    EXPECT_EQ(es.parameterSets()[0], simtest::kSps320x240);
    EXPECT_EQ(es.parameterSets()[1], simtest::kPps);
    EXPECT_EQ(es.size().width, 320u);
    EXPECT_EQ(es.size().height, 240u);
}

TEST(ElementaryStream, SlicesOfOnePictureStayTogether)
{
    // Two slices of one picture (the second with first_mb_in_slice > 0), then a new picture.
    const std::string sc("\0\0\0\1", 4);
    // 0x41 is a non-IDR slice header. The next byte, 0x40, starts with the bits 010, which is the
    // Exp-Golomb code for 1, so this slice starts at macroblock 1 and continues a picture.
    const std::string second{'\x41', '\x40', '\x11', '\x22'};  // first bit 0: not the first slice
    const std::string bytes = sc + simtest::kSps320x240 + sc + simtest::kPps + sc +
                              simtest::slice('\x65', 50, 'a') + sc + std::string{'\x65', '\x40', 'b', 'c'} +
                              sc + simtest::slice('\x41', 30, 'd') + sc + second;
    ElementaryStream es;
    std::string error;
    ASSERT_TRUE(es.parse(bytes, VideoCodec::H264, error)) << error;
    // The 0x65 slices form the first picture together with the SPS and PPS before them, which
    // gives 4 NAL units. The two 0x41 slices form the second, which gives 2. A parser that cut at
    // every slice would report four units.
    ASSERT_EQ(es.accessUnits().size(), 2u);
    EXPECT_EQ(es.accessUnits()[0].nals.size(), 4u);
    EXPECT_EQ(es.accessUnits()[1].nals.size(), 2u);
}

TEST(ElementaryStream, RefusesStreamsWithoutPicturesOrParameterSets)
{
    ElementaryStream es;
    std::string error;
    EXPECT_FALSE(es.parse("not a stream", VideoCodec::H264, error));
    const std::string sc("\0\0\0\1", 4);
    // A slice on its own is a picture but has no SPS or PPS, so the parse must fail and the error
    // must say which part is absent.
    EXPECT_FALSE(es.parse(sc + simtest::slice('\x65', 40, 'x'), VideoCodec::H264, error));
    EXPECT_NE(error.find("parameter sets"), std::string::npos);
    // Read as H.265, the header byte 0x65 gives type (0x65 >> 1) & 0x3f = 50, which is not a
    // picture slice, so the same bytes are refused for that codec too.
    EXPECT_FALSE(es.parse(sc + simtest::slice('\x65', 40, 'x'), VideoCodec::H265, error));
}

TEST(SpsPictureSize, ReadsCroppedHighProfileAndH265)
{
    // 1920x1080 high profile (1088 coded lines cropped by 8).
    const auto hd =
        spsPictureSize(unhex("67640028acd940780227e5c044000003000400000300c83c60c658"), VideoCodec::H264);
    EXPECT_EQ(hd.width, 1920u);
    EXPECT_EQ(hd.height, 1080u);
    const auto hevc = spsPictureSize(
        unhex("42010101600000030090000003000003005da00280802d165959a4932bc05a020000030002000003003210"),
        VideoCodec::H265);
    EXPECT_EQ(hevc.width, 1280u);
    EXPECT_EQ(hevc.height, 720u);
    EXPECT_EQ(spsPictureSize(unhex("67"), VideoCodec::H264).width, 0u);  // cut short: no size, no overrun
}

TEST(AudioSource, G711FramesAre20ms)
{
    AudioSource a;
    std::string error;
    // G.711 has one byte per sample at 8000 samples a second, so 160 bytes last 20 ms. The input
    // is 530 bytes: three whole frames and 50 bytes over.
    ASSERT_TRUE(a.parse(std::string(160 * 3 + 50, '\x55'), kAudioPcma, error)) << error;
    ASSERT_EQ(a.frames().size(), 3u);  // the 50-byte tail is no whole frame
    EXPECT_EQ(a.frames()[0].data.size(), 160u);
    EXPECT_EQ(a.frames()[2].durationUs, 20000u);
}

TEST(AudioSource, AmrFramesCarryTheirTocByte)
{
    // 12.2 kbit/s (FT 7: 31 speech bytes), then SID (FT 8: 5 bytes), then NO_DATA (FT 15).
    std::string file = "#!AMR\n";
    // The frame type sits in bits 3 to 6 of the leading byte: 0x3c >> 3 = 7, 0x44 >> 3 = 8 and
    // 0x7c >> 3 = 15. The parser has to take each frame's length from that type, as the file holds
    // no other length.
    file += '\x3c' + std::string(31, 'a');
    file += '\x44' + std::string(5, 'b');
    file += '\x7c';
    AudioSource a;
    std::string error;
    ASSERT_TRUE(a.parse(file, kAudioAmr, error)) << error;
    ASSERT_EQ(a.frames().size(), 3u);
    // The leading byte stays in the frame data, so the sizes are 1 + 31, 1 + 5 and 1 + 0.
    EXPECT_EQ(a.frames()[0].data.size(), 32u);
    EXPECT_EQ(a.frames()[1].data.size(), 6u);
    EXPECT_EQ(a.frames()[2].data.size(), 1u);
    EXPECT_FALSE(a.parse("#!AMR\n\x3c" + std::string(10, 'a'), kAudioAmr, error));  // truncated frame
    EXPECT_FALSE(a.parse("RIFF....", kAudioAmr, error));
}

// Builds one Ogg page with a zero granule position and a fixed serial number. Only the low byte of
// seq is written, and page 0 carries the flag for the beginning of a stream. The segment count is
// a single byte, so the packets of one page may need at most 255 lacing values.
std::string oggPage(uint32_t seq, const std::vector<std::string>& packets)
{
    std::string page = "OggS";
    page += std::string(1, '\0') + std::string(1, seq == 0 ? '\x02' : '\0') + std::string(8, '\0');
    page += std::string("\x01\x02\x03\x04", 4);
    page += {static_cast<char>(seq), 0, 0, 0};
    page += std::string(4, '\0');  // checksum, not checked
    std::string lacing, body;
    for (const auto& p : packets) {
        size_t n = p.size();
        // A packet is stored as runs of 255 closed by a smaller value: 301 bytes become 255, 46. A
        // length that is an exact multiple of 255 still needs a closing 0, which is why the loop
        // also takes n == 255.
        while (n >= 255) {
            lacing += '\xff';
            n -= 255;
        }
        lacing += static_cast<char>(n);
        body += p;
    }
    page += static_cast<char>(lacing.size());
    return page + lacing + body;
}

TEST(AudioSource, OggOpusSkipsHeadersAndTimesPackets)
{
    const std::string head = "OpusHead" + std::string(11, '\x01');
    const std::string tags = "OpusTags" + std::string(8, '\0');
    const std::string p20ms = "\x78" + std::string(300, 'x');  // CELT 20 ms, one frame, > 255 bytes
    // The top five bits of the first byte select the frame length and the low two bits the frame
    // count. 0x71 gives configuration 14 (10 ms) and code 1 (two equal frames), so the packet
    // lasts 2 x 10 = 20 ms, and its 40 payload bytes split evenly.
    const std::string p2x10 = "\x71" + std::string(40, 'y');   // CELT 10 ms, two frames
    const std::string file = oggPage(0, {head}) + oggPage(1, {tags}) + oggPage(2, {p20ms, p2x10});
    AudioSource a;
    std::string error;
    ASSERT_TRUE(a.parse(file, kAudioOpus, error)) << error;
    ASSERT_EQ(a.frames().size(), 2u);
    EXPECT_EQ(a.frames()[0].data, p20ms);
    EXPECT_EQ(a.frames()[0].durationUs, 20000u);
    EXPECT_EQ(a.frames()[1].durationUs, 20000u);
    // Without its last 5 bytes the final page is shorter than its lacing values promise, and that
    // has to be an error rather than a shortened packet.
    EXPECT_FALSE(a.parse(file.substr(0, file.size() - 5), kAudioOpus, error));
}

}  // namespace
