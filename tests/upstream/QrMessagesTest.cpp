/*
 * Compares the frames of the request builders with literal bytes. A frame starts with a big-endian
 * 32-bit length that leaves out its own four bytes, then usually a type byte and the fields. A
 * builder writes into the caller's buffer and returns the size, or 0 when it refuses, which the
 * helpers turn into an empty vector. The last tests cover the name tables and the reader that
 * takes frames apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/QrFrame.h"
#include "upstream/QrMessages.h"
#include "upstream/qrproto.h"

using Bytes = std::vector<uint8_t>;

namespace {

// For builders that need nothing beyond buffer and capacity, so the function itself can be passed.
Bytes frame(size_t (*build)(uint8_t*, size_t))
{
    uint8_t buf[qr::REQUEST_BUFFER];
    return Bytes(buf, buf + build(buf, sizeof buf));
}

// Takes a lambda that supplies the builder's other arguments.
template <typename F> Bytes built(F&& f)
{
    uint8_t buf[qr::REQUEST_BUFFER];
    size_t n = f(buf, sizeof buf);
    return Bytes(buf, buf + n);
}

Bytes operator+(Bytes a, const std::string& s)
{
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

}  // namespace

TEST(QrMessages, AuthenticateWithThreeFields)
{
    Bytes b = built([](uint8_t* o, size_t c) { return qr::BuildAuthenticate(o, c, "u", "p", "", "", ""); });
    // The third text is empty but still sent as a zero length: 1 type byte + 5 + 5 + 4 = 15, the
    // 0x0F in front.
    EXPECT_EQ(b, (Bytes{0, 0, 0, 0x0F, 0x0B, 0, 0, 0, 1, 'u', 0, 0, 0, 1, 'p', 0, 0, 0, 0}));
}

TEST(QrMessages, AuthenticateWithCreatedAndNonce)
{
    // The optional pair adds 5 bytes per text, so the length grows from 15 to 25.
    Bytes b = built([](uint8_t* o, size_t c) { return qr::BuildAuthenticate(o, c, "u", "p", "", "c", "n"); });
    EXPECT_EQ(b, (Bytes{0, 0, 0, 25, 0x0B, 0, 0, 0, 1,   'u', 0, 0, 0, 1,  'p',
                        0, 0, 0, 0,  0,    0, 0, 1, 'c', 0,   0, 0, 1, 'n'}));
    // Created without nonce: neither is sent.
    Bytes half =
        built([](uint8_t* o, size_t c) { return qr::BuildAuthenticate(o, c, "u", "p", "", "c", ""); });
    EXPECT_EQ(half.size(), 19u);
}

TEST(QrMessages, AuthenticateRefusesTextsBeyondItsBuffer)
{
    std::string big(250, 'x');
    Bytes fits =
        built([&](uint8_t* o, size_t c) { return qr::BuildAuthenticate(o, c, big, "", "", "", ""); });
    EXPECT_EQ(fits.size(), 4 + 13 + 250u);
    // 5 fields with 279 text bytes would need 304 bytes: refused, not cut.
    std::string nonce(279 - 250 - 2, 'n');
    Bytes refused =
        built([&](uint8_t* o, size_t c) { return qr::BuildAuthenticate(o, c, big, "p", "", "c", nonce); });
    EXPECT_TRUE(refused.empty());
}

TEST(QrMessages, StreamRequest)
{
    Bytes b = built([](uint8_t* o, size_t c) { return qr::BuildStreamRequest(o, c, "cam7"); });
    // The body of 10 is two fixed bytes, a 4-byte length and cam7. A name of 38 thus gives 4 + 6 +
    // 38 = 48 bytes, the largest frame accepted.
    EXPECT_EQ(b, Bytes({0, 0, 0, 0x0A, 0x02, 0x01, 0, 0, 0, 4}) + "cam7");
    EXPECT_EQ(
        built([](uint8_t* o, size_t c) { return qr::BuildStreamRequest(o, c, std::string(38, 'a')); }).size(),
        48u);
    EXPECT_TRUE(built([](uint8_t* o, size_t c) {
                    return qr::BuildStreamRequest(o, c, std::string(39, 'a'));
                }).empty());
}

TEST(QrMessages, FixedShapes)
{
    // The first four bytes count what follows: 6 for ptz, which has three fixed bytes and its
    // three arguments in call order, and 0 for the empty frame, which has no type byte.
    struct Case {
        const char* name;
        Bytes got, want;
    } cases[] = {
        {"camera",
         built([](uint8_t* o, size_t c) { return qr::BuildCameraSelect(o, c, 3); }),
         {0, 0, 0, 4, 254, 6, 1, 3}},
        {"profile",
         built([](uint8_t* o, size_t c) { return qr::BuildProfileSelect(o, c, 0); }),
         {0, 0, 0, 4, 254, 5, 1, 0}},
        {"ptz",
         built([](uint8_t* o, size_t c) { return qr::BuildPtzCommand(o, c, 1, 2, 255); }),
         {0, 0, 0, 6, 254, 4, 1, 1, 2, 255}},
        {"snapshot", frame(qr::BuildSnapshotRequest), {0, 0, 0, 3, 254, 1, 1}},
        {"capabilities", frame(qr::BuildCapabilitiesRequest), {0, 0, 0, 3, 254, 3, 1}},
        {"start",
         built([](uint8_t* o, size_t c) { return qr::BuildCommand(o, c, qr::STARTSTREAMING); }),
         {0, 0, 0, 1, 9}},
        {"stop",
         built([](uint8_t* o, size_t c) { return qr::BuildCommand(o, c, qr::STOPSTREAMING); }),
         {0, 0, 0, 1, 10}},
        {"keepalive", frame(qr::BuildKeepAlive), {0, 0, 0, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty", frame(qr::BuildEmptyFrame), {0, 0, 0, 0}},
        {"viewer",
         built([](uint8_t* o, size_t c) { return qr::BuildViewerType(o, c, 8); }),
         {0, 0, 0, 2, 100, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(QrMessages, ViewerTypeNeedsNewerServer)
{
    // The version packs its three numbers as 3 * 65536 + 12 * 256 + 42 = 199722. A version of 0,
    // which is what ServerVers gives for an unknown server, counts as too old, and a type of 0
    // also falls back to 5.
    EXPECT_EQ(qr::AnnouncedViewerType(8, 199722), 5);  // 3.12.42 itself is too old
    EXPECT_EQ(qr::AnnouncedViewerType(8, 199723), 8);
    EXPECT_EQ(qr::AnnouncedViewerType(0, 300000), 5);
    EXPECT_EQ(qr::AnnouncedViewerType(12, 0), 5);
}

TEST(QrMessages, PlayerInfoCutsLongUserAgent)
{
    Bytes b = built([](uint8_t* o, size_t c) { return qr::BuildPlayerInfo(o, c, "2.3.1.0.L", "VLC"); });
    EXPECT_EQ(b, Bytes({0, 0, 0, 25, 1, 0, 0, 0, 20}) + "QProxy.2.3.1.0.L.VLC");
    Bytes longUa = built(
        [](uint8_t* o, size_t c) { return qr::BuildPlayerInfo(o, c, "2.3.1.0.L", std::string(259, 'a')); });
    ASSERT_EQ(longUa.size(), 9 + qr::PLAYER_INFO_TEXT_MAX);
    // The length field must hold the cut length, or the reader of the frame would expect text that
    // was not sent.
    EXPECT_EQ(qr::getBE32(&longUa[5]), qr::PLAYER_INFO_TEXT_MAX);
}

TEST(QrMessages, EncoderRequests)
{
    Bytes dl = built([](uint8_t* o, size_t c) { return qr::BuildDownloadRequest(o, c, "cam", "Gfile.mp4"); });
    // The leading G becomes the byte 5, as in FillDRange, and is dropped from the file name. That
    // byte is a string of its own because the hex escape would otherwise swallow the f of file.
    EXPECT_EQ(dl, Bytes({0, 0, 0, 21, 50, 10, 2, 18, 117, 0, 0, 0, 3}) + "cam" + std::string("\x05") +
                      "file.mp4");

    Bytes stop = built([](uint8_t* o, size_t c) { return qr::BuildPlaybackRequest(o, c, "cam", "STOP"); });
    // STOP becomes a single 0 byte, built by count because a literal holding just a zero would
    // convert to an empty string.
    EXPECT_EQ(stop, Bytes({0, 0, 0, 13, 50, 26, 2, 18, 117, 0, 0, 0, 3}) + "cam" + std::string(1, '\0'));

    Bytes play = built(
        [](uint8_t* o, size_t c) { return qr::BuildPlaybackRequest(o, c, "cam", "20261213_143005_7.mp4"); });
    Bytes tail(play.end() - 9, play.end());
    EXPECT_EQ(qr::getBE32(play.data()), 3u + 18);
    // A 1, the year 2026 as 0x07EA in two bytes, month, day, hour, minute, second, and the 7
    // behind the last underscore.
    EXPECT_EQ(tail, (Bytes{1, 0x07, 0xEA, 12, 13, 14, 30, 5, 7}));

    Bytes list =
        built([](uint8_t* o, size_t c) { return qr::BuildFileListRequest(o, c, "cam", "G13122026"); });
    EXPECT_EQ(qr::getBE32(list.data()), 3u + 38);
    // 4 length + 5 fixed + 4 name length + 3 name bytes put the mode at offset 16, with the 28
    // digits behind it.
    EXPECT_EQ(list[16], 5);
    EXPECT_EQ(std::string(list.begin() + 17, list.end()), "1312202600000013122026235959");

    std::string name(60, 'n'), file(58, 'f');
    EXPECT_TRUE(
        built([&](uint8_t* o, size_t c) { return qr::BuildDownloadRequest(o, c, name, file); }).empty());
}

TEST(QrProto, NameTables)
{
    // The tables are global and must be filled before use; entries without a name get a text with
    // their number.
    QRPROTO_PopulateNames();
    EXPECT_STREQ(QRPLAY_NAMES[qr::SI_INIT], "SI_INIT");
    EXPECT_STREQ(QRPLAY_NAMES[8], "Unknown Message 8");
    EXPECT_STREQ(PASSTHRU_MSG[qr::PT_CCUID], "CCUID");
    EXPECT_STREQ(PASSTHRU_MSG[0], "Unknown Passthru 0");
    EXPECT_STREQ(ENCODER_MSG[qr::ENC_GPS_DATA], "GPS DATA");
    EXPECT_STREQ(ENCODER_MSG[255], "Unknown encoder 255");
}

TEST(QrFrame, ReaderStaysInsideBodyAndBuffer)
{
    // Length field claims 100 bytes but only 8 are held.
    uint8_t buf[8] = {0, 0, 0, 100, 3, 0, 0, 0};
    qr::FrameReader r(buf, sizeof buf);
    // The end is the smaller of 4 + 100 and the 8 bytes held.
    EXPECT_EQ(r.end(), 8u);
    uint8_t t;
    uint32_t v;
    ASSERT_TRUE(r.u8(t));
    EXPECT_FALSE(r.be32(v));  // only 3 bytes left
    EXPECT_FALSE(r.u8(t));    // a failed reader stays failed

    uint8_t str[] = {0, 0, 0, 9, 1, 0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c', 'd'};
    qr::FrameReader s(str, sizeof str);
    std::string_view out;
    // Steps over the type byte to the text length 0xFFFFFFF0, which is -16 as a signed 32-bit
    // number and would pass a signed comparison.
    s.skip(1);
    EXPECT_FALSE(s.str(out));  // huge string length
}
