// Byte layouts of qss-sim: requests it decodes and replies it builds, checked against the QRPLAY
// layouts (offsets from the first byte of the length field) and their byte examples.
#include <gtest/gtest.h>
#include <zlib.h>

#include "ClientMessages.h"
#include "ServerMessages.h"
#include "SimTestClient.h"

namespace {

using namespace qsim;
using simtest::str;
using simtest::u32At;
using simtest::unhex;

// Checks message layouts in both directions: handwritten request frames go through the decoder,
// and the output of the reply builders is compared with literal bytes or read at fixed offsets.
// The decoder takes a body without its four-byte big-endian length, so this helper first checks
// that field against the frame size and then strips it; the refusal and random tests call the
// decoder directly. An empty error string means a request was accepted, and the other fields are
// compared after that. Reply offsets include the length field, so a message type is at offset 4.
ClientRequest decodeFrame(const std::string& frame)
{
    EXPECT_EQ(u32At(frame, 0), frame.size() - 4) << "length field of the test frame";
    return decodeClientRequest(std::string_view(frame).substr(4));
}

// Builds a type 50 (0x32) request. The inner str puts a length before the name and the outer one
// puts the frame length before the whole body. With "cam1" and a one-byte tail the body is 5 + 4 +
// 4 + 1 = 14 bytes. The tail is added as it is, so callers must supply any padding.
std::string encoderRequest(uint8_t sub, std::string_view name, std::string_view tail)
{
    const std::string body =
        std::string{'\x32', static_cast<char>(sub), 2, 18, 117} + str(name) + std::string(tail);
    return str(body);
}

TEST(ClientRequests, DecodeTheByteExamples)
{
    // The length 0x0f is 15: one type byte, two strings of 4 + 1 bytes, and a third string that is
    // only its zero length.
    auto r = decodeFrame(unhex("0000000f 0b 00000001 75 00000001 70 00000000"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.user, "u");
    EXPECT_EQ(r.password, "p");
    EXPECT_FALSE(r.hasDigestFields);

    // Two more strings of 4 + 1 bytes raise the length from 15 to 25 (0x19). They are optional as
    // a pair: the frame above ends before them and is accepted with hasDigestFields false.
    r = decodeFrame(unhex("00000019 0b 00000001 75 00000001 70 00000000 00000001 63 00000001 6e"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.created, "c");
    EXPECT_EQ(r.nonce, "n");

    r = decodeFrame(unhex("0000000a 02 01 00000004") + "cam1");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.name, "cam1");

    r = decodeFrame(unhex("00000004 fe 06 01 02"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.sub, 6);
    EXPECT_EQ(r.value, 2);

    r = decodeFrame(unhex("00000006 fe 04 01 04 32 00"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.ptz, (std::array<uint8_t, 3>{4, 50, 0}));

    for (const char* ok :
         {"00000003 fe 01 01", "00000003 fe 03 01", "00000004 fe 05 01 00", "00000001 0c", "00000001 09",
          "00000001 0a", "00000001 0f", "00000009 05 0000000000000000", "00000002 64 05"})
        EXPECT_EQ(decodeFrame(unhex(ok)).error, "") << ok;
}

TEST(ClientRequests, DecodeEncoderRequests)
{
    // FileList: mode byte, then 28 characters of range padded with zero bytes; N = L + 38.
    const std::string range = "13122026000000131220262359";
    // The range has 26 characters, so two zero bytes fill the field to 28. The decoded range must
    // come back without them.
    auto r = decodeFrame(encoderRequest(25, "cam1", "\x05" + range + std::string(2, '\0')));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.value, 5);
    EXPECT_EQ(r.range, range);

    // Playback: action, year (2), month, day, hour, minute, second, extra; N = L + 18.
    r = decodeFrame(encoderRequest(26, "cam1", unhex("01 07ea 0c 0d 0e 1e 05 03")));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.year, 2026);
    EXPECT_EQ(r.minute, 30);
    EXPECT_EQ(r.extra, 3);
    // Action 0 stands alone; the same action followed by a date is among the refused frames below.
    r = decodeFrame(encoderRequest(26, "cam1", std::string(1, '\0')));  // STOP: N = L + 10
    EXPECT_EQ(r.error, "");

    // The literal is split after \x03 because a hex escape takes in every hex digit that follows
    // it, and the file name begins with digits. The name has no length of its own: it runs to the
    // end of the body.
    r = decodeFrame(encoderRequest(10, "cam1",
                                   "\x03"
                                   "13-12-2026_14-30-05.mp4"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.text, "13-12-2026_14-30-05.mp4");
}

TEST(ClientRequests, RefuseFramesThatBreakTheirLayout)
{
    const std::string range(28, '\0');
    // Byte numbers in the reasons count from the length field, so byte 5 is the second byte the
    // decoder sees. In the long password case the field claims 9 bytes while 5 are left in the
    // body.
    const struct {
        std::string frame;
        const char* why;
    } cases[] = {
        {unhex("00000010 0b 00000001 75 00000001 70 00000000 00"), "byte after the last field"},
        {unhex("0000000f 0b 00000001 75 00000009 70 00000000"), "password longer than the body"},
        {unhex("00000018 0b 00000001 75 00000001 70 00000000 00000001 63 00000000"), "empty nonce"},
        {unhex("0000000a 02 00 00000004") + "cam1", "byte 5 is not 1"},
        {unhex("0000000b 02 01 00000004") + "cam1!", "name shorter than the body"},
        {unhex("00000003 fe 01 02"), "pass-through byte 6 not 1"},
        {unhex("00000005 fe 04 01 04 32"), "PTZ with two values"},
        {unhex("00000003 fe 14 01"), "CCUID is no request"},
        {unhex("00000002 0c 00"), "STREAMS_DESCRIBE with a body"},
        {unhex("00000001 63"), "unknown type"},
        {str(std::string{'\x32', 25, 2, 18, 118} + str("c") + "\x05" + range), "head byte 8 not 117"},
        {encoderRequest(25, "c", "\x05" + std::string(27, '\0') + "x"), "range padding not zero"},
        {encoderRequest(25, "c", "\x05" + range.substr(1)), "range one byte short"},
        {encoderRequest(26, "c", unhex("00 07ea 0c 0d 0e 1e 05 03")), "STOP with a date"},
        {encoderRequest(10, "c", "\x04x"), "download mode 4"},
        {encoderRequest(11, "c", ""), "GPS DATA is no request"},
        {str(std::string{'\x32', 25, 2, 18, 117} + unhex("000000ff") + "c"), "name past the body"},
    };
    // Only the presence of an error is required, not its wording; the reason column just labels a
    // failure.
    for (const auto& c : cases)
        EXPECT_NE(decodeClientRequest(std::string_view(c.frame).substr(4)).error, "") << c.why;
}

TEST(ServerReplies, FixedLayouts)
{
    EXPECT_EQ(buildQssVersion(3, 12, 42), unhex("00000004 12 03 0c 2a"));
    // The length is 1 type byte + 4 for the code + 4 for the text length + 3 characters = 12.
    EXPECT_EQ(buildError(2, "bad"), unhex("0000000c 03 00000002 00000003") + "bad");
    // A negative code is written in two's complement, and an empty text still has its zero length
    // field.
    EXPECT_EQ(buildError(-1, ""), unhex("00000009 03 ffffffff 00000000"));
    EXPECT_EQ(buildWaitingForSource(), unhex("00000001 07"));
    EXPECT_EQ(buildPlayerReport(1, 2), unhex("00000009 05 00000001 00000002"));
}

TEST(ServerReplies, StreamInfoAndInit)
{
    const VideoDesc v{1, 1, 320, 240, 40};
    const AudioDesc a{2, 9};
    const std::string info = buildStreamInfo(v, &a);
    // The body is 26 bytes: type and track count, 18 for video and 6 for audio. Width lands at
    // offset 12 and height at 16.
    EXPECT_EQ(info, unhex("0000001a 0e 02  02 01 00000001 00000140 000000f0 00000028  01 02 00000009"));
    EXPECT_EQ(info[24], 1) << "the audio kind follows the 17 video bytes";
    // The third argument replaces the count byte alone: it says 7 although one track is described,
    // which lets a client be tested against a false count.
    EXPECT_EQ(buildStreamInfo(v, nullptr, 7)[5], 7) << "bogus count knob";

    const std::string init = buildSiInit({"\x67\x42\xc0\x1e", "\x68\xce"});
    // Each parameter set has its own four-byte length, so the body is 2 + (4 + 4) + (4 + 2) = 16
    // bytes.
    EXPECT_EQ(init, unhex("00000010 04 02 00000004 6742c01e 00000002 68ce"));

    const std::string pd = buildPacketData(1, 1000, videoPayload({"\x65\x88", "\x06"}));
    // The payload length 0x0b covers the NAL lengths too: (4 + 2) + (4 + 1) = 11. The payload
    // begins at offset 14, after the frame length, type, track, time and payload length.
    EXPECT_EQ(pd, unhex("00000015 06 01 000003e8 0000000b 00000002 6588 00000001 06"));
}

TEST(ServerReplies, AvailableStreamsEndWithOneStatusBytePerStream)
{
    const std::string f = buildAvailableStreams({{"T1", "a", true}, {"T2", "bb", false}, {"T3", "c", true}});
    EXPECT_EQ(f[5], 3);
    // The status bytes are gathered after the last name instead of following each stream, in the
    // same order as the streams. T2 is the offline one, hence the middle zero.
    EXPECT_EQ(f.substr(6),
              str("T1") + str("a") + str("T2") + str("bb") + str("T3") + str("c") + unhex("01 00 01"));
    EXPECT_EQ(u32At(f, 0), f.size() - 4);
}

TEST(ServerReplies, CapabilitiesSnapshotAndCcuid)
{
    CapabilityInfo caps;
    caps.bytes = {2, 1, 0};
    caps.ptzMask = 0x105;
    caps.profiles = {"Main", "Sub"};
    caps.currentProfile = 1;
    caps.cameras = {{1, "Front"}, {4, "Back"}};
    caps.currentCamera = 4;
    const std::string c = buildCapabilities(caps);
    EXPECT_EQ(c.substr(4, 5), unhex("fe 03 02 01 00"));
    EXPECT_EQ(u32At(c, 9), 0x105u);
    // Both lists start with a count and the current entry, and names have one-byte lengths here.
    // The current camera is given by its id, 4, not by its place in the list. Profiles have no
    // ids, while each camera name is preceded by one.
    EXPECT_EQ(c.substr(13), unhex("02 01 04") + "Main" + unhex("03") + "Sub" + unhex("02 04 01 05") +
                                "Front" + unhex("04 04") + "Back");

    const std::string jpeg = unhex("ffd8ffe0 0010") + "JFIF" + unhex("ffd9");
    const std::string s = buildSnapshot("cam1", jpeg);
    const uint32_t n = u32At(s, 0);
    // The name length takes four bytes at offsets 7 to 10. Reading the last of them is enough for
    // names below 256 bytes.
    const size_t m = static_cast<uint8_t>(s[10]);
    EXPECT_EQ(s.substr(4, 3), unhex("fe 01 02"));
    EXPECT_EQ(m, 4u);
    EXPECT_EQ(s.substr(11 + m), jpeg);
    // The picture has no length field, so a reader derives its size: the body less 3 head bytes, 4
    // length bytes and the name.
    EXPECT_EQ(n - m - 7, jpeg.size());

    const std::string cc = buildCcuid("cam1", 9);
    // The block length at offset 7 covers what follows up to the final byte, which holds the value
    // 9. The total is therefore 11 + blk + 1.
    const uint32_t blk = u32At(cc, 7);
    EXPECT_EQ(cc.substr(4, 2), unhex("fe 14"));
    EXPECT_EQ(cc[11 + blk], 9);
    EXPECT_EQ(cc.size(), 12 + blk);
}

std::string gunzip(std::string_view data)
{
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a raw or zlib stream
    // fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // The data is inflated in a single call, so the text must fit in this 1 MiB buffer; otherwise
    // inflate does not return Z_STREAM_END.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // total_out has to be read before inflateEnd releases the stream; it cuts the buffer to the
    // real text length.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(ServerReplies, FileListPlainAndGzip)
{
    const std::string text = "1 13-12-2026 14:30:05 0 81705 320 240 H264 13-12-2026_14-30-05.mp4\r\n"
                             "2 13-12-2026 15:00:00 0 81705 320 240 H264 20261213_150000.mp4\r\n";
    for (int format : {0, 2}) {
        const std::string f = buildFileList("cam1", format, text);
        // The name starts at offset 13 and one more byte follows it, so plain text starts at 14 +
        // l, or 18 for "cam1". In format 2 another 32 bytes come before the gzip data, which then
        // starts at 50.
        const size_t l = static_cast<uint8_t>(f[12]);
        EXPECT_EQ(f[4], 50);
        EXPECT_EQ(f[5], 25);
        EXPECT_EQ(f[6], format);
        EXPECT_EQ(f.substr(7, 2), unhex("12 75"));
        EXPECT_EQ(f.substr(13, l), "cam1");
        EXPECT_EQ(u32At(f, 0), f.size() - 4);
        if (format == 0)
            EXPECT_EQ(f.substr(14 + l), text);
        else
            EXPECT_EQ(gunzip(std::string_view(f).substr(14 + l + 32)), text);
    }
}

TEST(ServerReplies, DownloadPartsAndGpsData)
{
    const std::string d = buildDownloadPart("cam1", 10, 3, 1, "abcd");
    const uint32_t n = u32At(d, 0);
    // With l = 4 the status is at 17, the part count at 22, the index at 26 and the data at 30.
    // The data size comes from the frame length: 30 - 4 - 22 = 4.
    const size_t l = static_cast<uint8_t>(d[12]);
    EXPECT_EQ(d.substr(4, 2), unhex("32 0a"));
    EXPECT_EQ(d[13 + l], 1) << "status";
    EXPECT_EQ(u32At(d, l + 18), 3u) << "parts";
    EXPECT_EQ(u32At(d, l + 22), 1u) << "index";
    EXPECT_EQ(d.substr(l + 26), "abcd");
    EXPECT_EQ(n - l - 22, 4u);
    // The reply for a missing file ends right after a zero status byte, with no part count, index
    // or data.
    EXPECT_EQ(buildDownloadMissing("cam1").substr(13), std::string("cam1") + '\0');

    const std::string sentence = "$GPRMC,143005,A,4807.038,N,01131.000,E,022.4,084.4,131226,003.1,W*6A";
    const std::string g = buildGpsData("cam1", sentence, 77);
    const uint32_t gn = u32At(g, 0);
    EXPECT_EQ(g.substr(4, 2), unhex("32 0b"));
    // The frame is gn + 4 bytes long, so this comparison stops four bytes before its end and
    // leaves the closing field out.
    EXPECT_EQ(g.substr(9, gn - 9), str("cam1") + sentence) << "N - 9 bytes from offset 9: name and sentence";
}

}  // namespace

namespace {

// Random bodies of every request type: the decoder must stay inside the body whatever it holds
// (the sanitizer build turns any overrun into a failure) and name a reason for each refusal.
TEST(ClientRequests, RandomBodiesStayInBounds)
{
    // A fixed seed makes every run use the same bodies, so a failure can be repeated. The
    // generator relies on unsigned arithmetic wrapping at 32 bits.
    uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const uint8_t types[] = {1, 2, 5, 9, 10, 11, 12, 15, 50, 100, 254, 255, 3, 0};
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        // Bodies have 1 to 64 bytes, so writing body[0] below is valid.
        std::string body(1 + next() % 64, '\0');
        // The low bits of such a generator repeat after short periods, so the data bytes come from
        // higher bits.
        for (auto& ch : body) ch = static_cast<char>(next() >> 16);
        body[0] = static_cast<char>(types[next() % sizeof types]);
        // Values below 30 cover the sub-types used above, such as 10, 25 and 26, so that their
        // field parsing is reached and not just the unknown sub-type branch.
        if (body.size() > 1 && next() % 2) body[1] = static_cast<char>(next() % 30);
        // Small length fields now and then, so that string fields are followed further.
        for (size_t at = 1; at + 4 < body.size(); at += 5)
            if (next() % 3 == 0) body.replace(at, 4, std::string{0, 0, 0, static_cast<char>(next() % 8)});
        const qsim::ClientRequest r = qsim::decodeClientRequest(body);
        refused += !r.error.empty();
    }
    // Random bytes seldom form a valid request. The bound catches a decoder that became lenient
    // without fixing an exact count.
    EXPECT_GT(refused, 15000);
}

}  // namespace
