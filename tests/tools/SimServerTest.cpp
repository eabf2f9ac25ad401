// qss-sim served in-process on a free loopback port, driven by a QRPLAY test client.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Credentials.h"
#include "SimServer.h"
#include "SimTestClient.h"
#include "SyntheticMedia.h"

namespace {

using namespace std::chrono_literals;
using simtest::SimTestClient;
using simtest::str;
using simtest::u32At;
using simtest::unhex;
namespace fs = std::filesystem;

// One pass lasts 400 ms at 40 ms a unit; tests that read further expect the units to start over,
// modulo this count.
constexpr int kFrames = 10;  // access units in the synthetic stream

// Frames keep their 4-byte big-endian length in front, so the type is byte 4. The cast matters for
// types above 127, such as 254, which a signed char would turn negative.
uint8_t typeOf(const std::string& frame)
{
    return static_cast<uint8_t>(frame[4]);
}

std::string inflateGzip(std::string_view data)
{
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer rather
    // than a zlib one.
    inflateInit2(&zs, 15 + 16);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    // Only a complete stream counts: cut or damaged data, or output beyond the 1 MiB buffer, gives
    // an empty string, which then fails the caller's comparison.
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    inflateEnd(&zs);
    return out;
}

// NAL units of a video PACKET_DATA payload (each behind its 4-byte length).
std::vector<std::string> payloadNals(const std::string& frame)
{
    std::vector<std::string> nals;
    // PACKET_DATA as the tests read it: length at 0, type at 4, 1 for video or 2 for audio at 5,
    // timestamp in ms at 6, payload length at 10, payload from 14.
    const uint32_t p = u32At(frame, 10);
    EXPECT_EQ(frame.size(), 14 + p);
    // Units of 3 and 5 bytes are found at 14 and 21, and the walk ends at 30. A length that points
    // past the end yields a shortened unit and ends the loop.
    for (size_t at = 14; at + 4 <= frame.size();) {
        const uint32_t l = u32At(frame, at);
        nals.push_back(frame.substr(at + 4, l));
        at += 4 + l;
    }
    return nals;
}

// Gives a test its own folder of media files and a server configured from them. A test calls
// start() first, with its changes to the configuration, and then login() for each link it needs.
class SimServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep runs in parallel from sharing a folder, and with
        // it the record and control files.
        dir_ = ::testing::TempDir() + "qss-sim-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_ + "/rec");
        synth_ = simtest::syntheticH264(kFrames);
        write("front.h264", synth_.bytes);
        std::string alaw;
        // Thirty blocks of 160 bytes, 20 ms of A-law at 8 kHz, each filled with its own value, so
        // that the first byte of a received frame tells which block it is.
        for (int i = 0; i < 30; ++i) alaw += std::string(160, static_cast<char>(0x40 + i));
        write("front.alaw", alaw);
        write("snap.jpg", unhex("ffd8ffe000104a464946") + std::string(3000, 'J') + unhex("ffd9"));
        write("gps.nmea", "$GPRMC,1,A,2,N,3,E,4,5,6,7,W*00\r\n$GPGGA,1,2,N,3,E,1,08,0.9,5,M,4,M,,*47\r\n");
        // The two recordings use different name patterns, day first and year first, and differ in
        // size, so the list test can tell them apart. Only the second has an .h264 companion,
        // which is what playback sends.
        write("rec/13-12-2026_14-30-05.mp4", std::string(2500, 'm'));
        write("rec/20261213_150000.mp4", std::string(10, 'n'));
        write("rec/20261213_150000.h264", simtest::syntheticH264(3).bytes);
    }
    void TearDown() override
    {
        // The server goes first, so that it no longer works with the files when their folder is
        // removed.
        server_.reset();
        fs::remove_all(dir_);
    }

    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }

    qsim::SimConfig baseConfig()
    {
        qsim::SimConfig cfg;
        // Port 0 lets the system pick a free port; clients ask server_->port() for the one it got.
        cfg.port = 0;
        cfg.users = {{"admin", "secret"}, {"onvif", "userpassword"}};
        cfg.recordFile = dir_ + "/record.jsonl";
        // Short, so that a test sees several WAITING_FOR_SOURCE messages quickly, yet long enough
        // to tell a period from a burst.
        cfg.waitingIntervalS = 0.2;
        qsim::CameraConfig front;
        front.name = "front";
        front.title = "Front door";
        front.media = dir_ + "/front.h264";
        front.audio = dir_ + "/front.alaw";
        front.audioCodec = qsim::kAudioPcma;
        front.ptzMask = 0x105;
        front.profiles = {"Main", "Sub"};
        front.cameras = {{1, "Left"}, {2, "Right"}};
        front.snapshot = dir_ + "/snap.jpg";
        front.recordings = dir_ + "/rec";
        front.ccuid = 9;
        cfg.cameras.push_back(front);
        // The two other cameras have no media: one is offline and makes a link wait, the other
        // answers a stream request with its error code. Tests address cameras by index, so front
        // stays 0 and back 1.
        qsim::CameraConfig back;
        back.name = "back";
        back.online = false;
        cfg.cameras.push_back(back);
        qsim::CameraConfig busy;
        busy.name = "busy";
        busy.errorCode = 3;
        cfg.cameras.push_back(busy);
        return cfg;
    }

    void start(const std::function<void(qsim::SimConfig&)>& tweak = {})
    {
        qsim::SimConfig cfg = baseConfig();
        // The change is applied before the server is built from the configuration; it gets the
        // base values by reference and can override any of them.
        if (tweak) tweak(cfg);
        server_ = std::make_unique<qsim::SimServer>(cfg);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }

    // A client logged in as admin, its QSS_VERSION consumed.
    std::unique_ptr<SimTestClient> login()
    {
        auto c = std::make_unique<SimTestClient>();
        // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return
        // void.
        EXPECT_TRUE(c->connect(server_->port()));
        c->authenticate("admin", "secret");
        const auto v = c->readFrame();
        EXPECT_TRUE(v && typeOf(*v) == 18);
        return c;
    }

    // Reads the file afresh on each call. The server writes it while the test runs, so a test that
    // needs a late entry has to poll.
    std::string record()
    {
        std::ifstream in(dir_ + "/record.jsonl");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    simtest::SyntheticStream synth_;
    std::unique_ptr<qsim::SimServer> server_;
};

TEST_F(SimServerTest, AuthenticateAnswersVersionOrErrorTwo)
{
    start();
    // Kept in a named string because the table below holds only a pointer into it.
    const std::string digest =
        qsim::passwordDigest("LKcI3S/PgrHPNiW2alOIhk==", "2010-09-16T07:50:45Z", "userpassword");
    const struct {
        const char *user, *password, *created, *nonce;
        bool ok;
    } cases[] = {
        {"admin", "secret", "", "", true},
        {"admin", "wrong", "", "", false},
        {"ghost", "secret", "", "", false},
        {"onvif", digest.c_str(), "2010-09-16T07:50:45Z", "LKcI3S/PgrHPNiW2alOIhk==", true},
        {"onvif", "userpassword", "2010-09-16T07:50:45Z", "LKcI3S/PgrHPNiW2alOIhk==", false},
    };
    // The last two cases differ only in the password: with a nonce and a creation time given, the
    // digest is accepted and the plain password is refused.
    for (const auto& c : cases) {
        SimTestClient client;
        ASSERT_TRUE(client.connect(server_->port()));
        client.authenticate(c.user, c.password, c.created, c.nonce);
        const auto reply = client.readFrame();
        ASSERT_TRUE(reply) << c.user;
        if (c.ok) {
            EXPECT_EQ(*reply, unhex("00000004 12 03 0c 2b")) << c.user;
        } else {
            EXPECT_EQ(typeOf(*reply), 3) << c.user;
            EXPECT_EQ(u32At(*reply, 5), 2u) << c.user;
            // An error reply carries its code at 5; the value at 9 must not be zero.
            EXPECT_GT(u32At(*reply, 9), 0u);
        }
    }
    SimTestClient anonymous;
    ASSERT_TRUE(anonymous.connect(server_->port()));
    anonymous.sendBody("\x02\x01" + str("front"));
    const auto refused = anonymous.readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(typeOf(*refused), 3);
    EXPECT_EQ(u32At(*refused, 5), 2u) << "requests before AUTHENTICATE";
}

TEST_F(SimServerTest, StreamRequestOutcomes)
{
    start();
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("nowhere"));
    auto f = c->readType(3);
    ASSERT_TRUE(f);
    // The same link is used for all the requests here, so an error reply must not close it.
    EXPECT_EQ(u32At(*f, 5), 0u) << "unknown camera";

    c->sendBody(std::string("\x02\x01", 2) + str("busy"));
    f = c->readType(3);
    ASSERT_TRUE(f);
    EXPECT_EQ(u32At(*f, 5), 3u) << "configured error code";

    c->sendBody(std::string("\x02\x01", 2) + str("back"));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->readType(7, 2s)) << "WAITING_FOR_SOURCE " << i;
    // Three messages span at least two periods of 200 ms when the first comes at once. 300 ms
    // leaves room for timer jitter, while a burst would still fail.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms)
        << "repeated at the configured period, not in a burst";

    c->sendBody("\x0c");
    f = c->readType(13);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[5], 3);
    // A camera without a title is described as "Camera " and its name. The last three bytes hold
    // one online flag per camera in configuration order: only back is 0, since busy is online in
    // spite of its error code.
    const std::string tail =
        str("Camera back") + str("back") + str("Camera busy") + str("busy") + unhex("01 00 01");
    EXPECT_EQ(f->substr(f->size() - tail.size()), tail);
    // Two length-prefixed strings follow the count at byte 5: 4 + 10 bytes for the title and 4 + 5
    // for the name.
    EXPECT_EQ(f->substr(6, 4 + 10 + 4 + 5), str("Front door") + str("front"));
}

TEST_F(SimServerTest, LiveStreamCarriesTheFileUnitsInTimestampOrder)
{
    start([](qsim::SimConfig& cfg) { cfg.fast = true; });
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    const auto info = c->readFrame();
    const auto init = c->readFrame();
    ASSERT_TRUE(info && init);
    // The length 0x1a is 26 bytes after the prefix. 0x140 by 0xf0 is the 320x240 of the synthetic
    // stream, and 0x28 equals the 40 ms between its video timestamps.
    EXPECT_EQ(*info, unhex("0000001a 0e 02 02 01 00000001 00000140 000000f0 00000028 01 02 00000008"));
    // Type 4 with a count of 2: the SPS and the PPS, each behind its own length.
    EXPECT_EQ(*init, unhex("00000024 04 02") + str(simtest::kSps320x240) + str(simtest::kPps));

    c->sendBody("\x09");
    auto first = c->readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(4, 2), unhex("fe 14")) << "CCUID before the media";
    // The last byte is the ccuid set for front in baseConfig().
    EXPECT_EQ(first->back(), 9);

    // Two passes over the file: units in file order, 40 ms apart; audio frames in between, 20 ms apart.
    std::vector<std::string> videoNals;
    uint32_t lastTs = 0, videoFrames = 0, audioFrames = 0;
    // The loop counts video frames only, and audio is checked as it turns up. Video frame 10 is
    // unit 0 again, but its timestamp is 400: the file starts over and the clock does not.
    while (videoFrames < 2 * kFrames) {
        const auto f = c->readType(6);
        ASSERT_TRUE(f);
        const uint32_t ts = u32At(*f, 6);
        EXPECT_GE(ts, lastTs) << "timestamps never go back";
        lastTs = ts;
        if ((*f)[5] == 1) {
            EXPECT_EQ(ts, videoFrames * 40);
            const auto& want = synth_.units[videoFrames % kFrames];
            EXPECT_EQ(payloadNals(*f), want) << "access unit " << videoFrames;
            ++videoFrames;
        } else {
            ASSERT_EQ((*f)[5], 2);
            EXPECT_EQ(ts, audioFrames * 20);
            EXPECT_EQ(u32At(*f, 10), 160u);
            // Audio starts over after 30 blocks, or 600 ms. The video runs to 760 ms, so the test
            // gets past that point.
            EXPECT_EQ(static_cast<uint8_t>((*f)[14]), 0x40 + audioFrames % 30);
            ++audioFrames;
        }
    }
    // The last of the 20 video frames is stamped 760. The audio frames stamped 0 to 740 come
    // before it, which makes 38, or 2 * 20 - 2.
    EXPECT_GE(audioFrames, 2 * videoFrames - 2);

    // After STOPSTREAMING no media follows the reply to the next request.
    c->sendBody("\x0a");
    // This request serves as a marker: readType() passes over media already on its way, and
    // whatever follows the reply was sent after the stop took effect.
    c->sendBody("\x0c");
    ASSERT_TRUE(c->readType(13));
    while (auto f = c->readFrame(300ms)) EXPECT_NE(typeOf(*f), 6) << "PACKET_DATA after STOPSTREAMING";

    // A new run starts at the file's first unit, its timestamps after the last ones.
    c->sendBody("\x09");
    const auto again = c->readType(6);
    ASSERT_TRUE(again);
    // The link's clock goes on across the stop, so a client does not see time jump back in the new
    // run.
    EXPECT_GT(u32At(*again, 6), lastTs);
}

TEST_F(SimServerTest, RealTimePacing)
{
    start();
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    c->sendBody("\x09");
    // Arrival time minus timestamp stays within a band: frames come as their timestamps say, not in a burst.
    const auto t0 = std::chrono::steady_clock::now();
    // The constant offset between the test's clock and the stream's cancels out in hi - lo, so
    // only uneven delivery widens the band. Fifteen frames sent at once would give 14 * 40 = 560
    // ms, well over the limit.
    double lo = 1e9, hi = -1e9;
    for (int n = 0; n < 15;) {
        const auto f = c->readType(6, 2s);
        ASSERT_TRUE(f);
        // Audio arrives in between and must not count towards the 15 frames.
        if ((*f)[5] != 1) continue;
        const double arrival =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        lo = std::min(lo, arrival - u32At(*f, 6));
        hi = std::max(hi, arrival - u32At(*f, 6));
        ++n;
    }
    EXPECT_LT(hi - lo, 250.0) << "15 frames of 40 ms spread over " << hi - lo
                              << " ms beyond their timestamps";
}

TEST_F(SimServerTest, CapabilitiesFollowSelectionsAndSnapshotIsTheFile)
{
    start();
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    c->sendRaw(unhex("00000003 fe 03 01"));
    auto caps = c->readType(254);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->substr(5, 4), unhex("03 02 01 00")) << "sub-type, capability bytes (snapshot supported)";
    EXPECT_EQ(u32At(*caps, 9), 0x105u);
    // Read from 13: two profiles, current index 0, then each name behind a one-byte length; two
    // cameras, current id 1, then id, length and name for each.
    EXPECT_EQ(caps->substr(13), unhex("02 00 04") + "Main" + unhex("03") + "Sub" + unhex("02 01 01 04") +
                                    "Left" + unhex("02 05") + "Right");

    // The first request selects camera 2, the second profile 1. Cameras go by their configured id
    // and profiles by an index from 0, so this means "Right" and "Sub".
    c->sendRaw(unhex("00000004 fe 06 01 02"));
    c->sendRaw(unhex("00000004 fe 05 01 01"));
    c->sendRaw(unhex("00000003 fe 03 01"));
    caps = c->readType(254);
    ASSERT_TRUE(caps);
    EXPECT_EQ(static_cast<uint8_t>((*caps)[14]), 1) << "current profile";
    // Past the two leading bytes, 5 bytes of "Main" and 4 of "Sub" with their lengths, and the
    // camera count: offset 25.
    EXPECT_EQ(static_cast<uint8_t>((*caps)[13 + 2 + 5 + 4 + 1]), 2) << "current camera";

    c->sendRaw(unhex("00000003 fe 01 01"));
    const auto snap = c->readType(254);
    ASSERT_TRUE(snap);
    // A string with a one-byte length at 10 precedes the image, so the file's bytes start at 11 +
    // m.
    const size_t m = static_cast<uint8_t>((*snap)[10]);
    EXPECT_EQ((*snap)[6], 2);
    std::ifstream jpeg(dir_ + "/snap.jpg", std::ios::binary);
    EXPECT_EQ(snap->substr(11 + m),
              std::string((std::istreambuf_iterator<char>(jpeg)), std::istreambuf_iterator<char>()));
}

TEST_F(SimServerTest, RecordingListPlainFromTheFolderAndGzipFromTheList)
{
    write("lines.txt", "a b c d 5 f g h one.mp4\r\na b c d 6 f g h two.mp4\r\n");
    // The second camera is a copy of front that takes its list from a text file and sends it in
    // format 2, so both ways are tested through one server.
    start([this](qsim::SimConfig& cfg) {
        cfg.cameras.push_back(cfg.cameras[0]);
        cfg.cameras.back().name = "zipped";
        cfg.cameras.back().fileListFormat = 2;
        cfg.cameras.back().fileListText = dir_ + "/lines.txt";
    });
    auto c = login();
    const std::string range = "13122026000000131220262359";  // 26 characters, padded to 28
    for (const char* cam : {"front", "zipped"}) {
        // The braces make a string of exactly these five bytes: type 50, then 25 for the file
        // list. Downloads use 10 in that place and playback 26.
        c->sendBody(std::string{'\x32', 25, 2, 18, 117} + str(cam) + "\x03" + range + std::string(2, '\0'));
        const auto f = c->readType(50);
        ASSERT_TRUE(f) << cam;
        // The camera name sits behind a one-byte length at 12. One more byte follows it, so the
        // list starts at 14 + l.
        const size_t l = static_cast<uint8_t>((*f)[12]);
        ASSERT_EQ(f->substr(13, l), cam);
        if (std::string_view(cam) == "front") {
            EXPECT_EQ((*f)[6], 0);
            // Both name patterns end up as the same date format and sort by time:
            // 20261213_150000.mp4 becomes 13-12-2026 15:00:00 with its size of 10. The .h264
            // companion is not listed.
            EXPECT_EQ(f->substr(14 + l),
                      "1 13-12-2026 14:30:05 0 2500 320 240 H264 13-12-2026_14-30-05.mp4\r\n"
                      "2 13-12-2026 15:00:00 0 10 320 240 H264 20261213_150000.mp4\r\n");
        } else {
            EXPECT_EQ((*f)[6], 2);
            // In the compressed format 32 more bytes stand before the gzip data.
            EXPECT_EQ(inflateGzip(std::string_view(*f).substr(14 + l + 32)),
                      "a b c d 5 f g h one.mp4\r\na b c d 6 f g h two.mp4\r\n");
        }
    }
}

TEST_F(SimServerTest, DownloadInPartsOrStatusZero)
{
    // The recording of 2500 bytes goes out as parts of 1000, 1000 and 500, so the short last part
    // is covered too.
    start([](qsim::SimConfig& cfg) { cfg.downloadPartBytes = 1000; });
    auto c = login();
    const auto download = [&](const std::string& file) {
        c->sendBody(std::string{'\x32', 10, 2, 18, 117} + str("front") + "\x03" + file);
    };
    download("13-12-2026_14-30-05.mp4");
    std::string data;
    for (uint32_t i = 0; i < 3; ++i) {
        const auto f = c->readType(50);
        ASSERT_TRUE(f);
        // The length of "front". After the name come the status byte at 18, the number of parts at
        // 23, the part's index from 0 at 27 and the data from 31.
        const size_t l = 5;
        EXPECT_EQ((*f)[13 + l], 1);
        EXPECT_EQ(u32At(*f, l + 18), 3u);
        EXPECT_EQ(u32At(*f, l + 22), i);
        data += f->substr(l + 26);
    }
    EXPECT_EQ(data, std::string(2500, 'm'));
    // "../front.h264" does exist beside the recordings folder, so its refusal has to come from the
    // check of the path and not from a missing file. "." names the folder itself.
    for (const char* missing : {"nothing.mp4", "../front.h264", "rec/../../front.h264", "."}) {
        download(missing);
        const auto f = c->readType(50);
        ASSERT_TRUE(f) << missing;
        // A refusal ends right after the name with status 0: no part numbers and no data.
        EXPECT_EQ(f->substr(13), std::string("front") + '\0') << missing;
    }
}

TEST_F(SimServerTest, PlaybackStreamsTheDatedRecordingWithoutStart)
{
    start([](qsim::SimConfig& cfg) { cfg.fast = true; });
    auto c = login();
    // 13-12-2026 14:45:00: the next recording is 20261213_150000, whose companion has 3 units.
    c->sendBody(std::string{'\x32', 26, 2, 18, 117} + str("front") + unhex("01 07ea 0c 0d 0e 2d 00 00"));
    ASSERT_TRUE(c->readType(14));
    ASSERT_TRUE(c->readType(4));
    const auto synth3 = simtest::syntheticH264(3);
    // Four frames from three units: the last one must be unit 0 again, so playback starts over at
    // the end of the file. No STARTSTREAMING was sent.
    for (int i = 0; i < 4; ++i) {
        const auto f = c->readType(6);
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)[5], 1) << "no audio in a playback";
        EXPECT_EQ(payloadNals(*f), synth3.units[i % 3]);
    }
    // A zero byte in place of the 1 and the date stops the playback; the request after it marks
    // the point from which no media may follow.
    c->sendBody(std::string{'\x32', 26, 2, 18, 117} + str("front") + std::string(1, '\0'));
    c->sendBody("\x0c");
    ASSERT_TRUE(c->readType(13));
    while (auto f = c->readFrame(300ms)) EXPECT_NE(typeOf(*f), 6) << "PACKET_DATA after Playback STOP";
}

TEST_F(SimServerTest, GpsDataAndPlayerReportsArriveByThemselves)
{
    start([this](qsim::SimConfig& cfg) {
        cfg.gpsIntervalS = 0.1;
        cfg.reportIntervalS = 0.2;
        cfg.eventIntervalS = 0.3;
        cfg.cameras[0].nmea = dir_ + "/gps.nmea";
    });
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    // The third sentence is the first again: the file is sent line by line, without line ends, and
    // starts over.
    for (const char* want : {"$GPRMC,1,A,2,N,3,E,4,5,6,7,W*00", "$GPGGA,1,2,N,3,E,1,08,0.9,5,M,4,M,,*47",
                             "$GPRMC,1,A,2,N,3,E,4,5,6,7,W*00"}) {
        auto f = c->readType(50);
        while (f && (*f)[5] == 40) f = c->readType(50);  // EVENT messages come in between
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)[5], 11);
        // The text runs from 9 up to 4 bytes before the end of the frame; those last 4 bytes are
        // left out of the comparison.
        EXPECT_EQ(f->substr(9, u32At(*f, 0) - 9), str("front") + want);
    }
    EXPECT_TRUE(c->readType(5, 2s)) << "PLAYER_REPORT without being asked";
    bool event = false;
    // GPS data shares type 50 and comes three times as often as events, so several messages may
    // have to be passed over; 30 is the bound.
    for (int i = 0; i < 30 && !event; ++i) {
        const auto f = c->readType(50, 1s);
        ASSERT_TRUE(f);
        event = (*f)[5] == 40;
    }
    EXPECT_TRUE(event) << "EVENT encoder message";
    c->sendRaw(unhex("00000009 05 0000000000000000"));
    EXPECT_TRUE(c->readType(5, 1s)) << "keep-alive answered";
}

TEST_F(SimServerTest, RecordHoldsExactBytesMasksPasswordsAndRefusesMalformedFrames)
{
    start();
    auto c = login();
    // Neither of these two frames has a body. The server has to note them and read the next length
    // directly after.
    c->sendRaw(unhex("00000000"));
    c->sendRaw(unhex("80000005"));
    // The explicit length 2 is needed here: without it the string would end before the zero byte.
    c->sendBody(std::string("\x02\x00", 2) + str("front"));  // byte 5 must be 1: refused, no answer
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    ASSERT_TRUE(c->readType(14)) << "the link goes on after a refused frame";
    // Closing the client makes the server write its "close" entry. The loop waits up to a second
    // for it, since the server notices in its own time.
    c.reset();
    std::string rec;
    for (int i = 0; i < 50 && rec.find("\"event\":\"close\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        rec = record();
    }
    // The password's six bytes appear as six asterisks (2a), so the recorded frame keeps its true
    // length, 0x18, and its layout.
    EXPECT_NE(rec.find("\"hex\":\"000000180b0000000561646d696e000000062a2a2a2a2a2a00000000\""),
              std::string::npos)
        << rec;
    EXPECT_EQ(rec.find("secret"), std::string::npos) << "password in the clear";
    // The record holds frames in hex as well, where the password would be just as readable.
    EXPECT_EQ(rec.find(simtest::hex("secret")), std::string::npos);
    EXPECT_NE(rec.find("\"event\":\"empty frame\""), std::string::npos);
    // 2147483653 is 0x80000005, the raw length field with its top bit still set.
    EXPECT_NE(rec.find("\"event\":\"top-bit length\",\"value\":2147483653"), std::string::npos);
    EXPECT_NE(rec.find("\"error\":\"byte 5 is 0, not 1\""), std::string::npos);
    EXPECT_NE(rec.find("\"name\":\"STREAM_REQUEST\",\"fields\":{\"mode\":1,\"name\":\"front\"},\"hex\":"
                       "\"0000000b0201000000056672"
                       "6f6e74\""),
              std::string::npos);
    EXPECT_NE(rec.find("\"dir\":\"out\",\"len\":26,\"type\":14"), std::string::npos);
}

TEST_F(SimServerTest, GarbageOnOneLinkLeavesTheServerServing)
{
    start([](qsim::SimConfig& cfg) { cfg.fast = true; });
    // A fixed seed gives the same lengths and bytes in every run, so a failure can be repeated.
    uint32_t seed = 99;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int link = 0; link < 5; ++link) {
        SimTestClient junk;
        ASSERT_TRUE(junk.connect(server_->port()));
        // Links 1 and 3 log in first, so the garbage meets the server both before and after
        // authentication.
        if (link % 2) junk.authenticate("admin", "secret");
        for (int i = 0; i < 300; ++i) {
            std::string body(1 + next() % 200, '\0');
            // The low bits of such a generator repeat after short periods, so the bytes are taken
            // from bit 16 upwards.
            for (auto& ch : body) ch = static_cast<char>(next() >> 16);
            // The server may close the link on what it receives, so a failed send is no failure of
            // the test.
            if (!junk.sendBody(body)) break;
        }
        junk.sendRaw(std::string("\0\0\x10", 3));  // a length field cut short, then the close
    }
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    EXPECT_TRUE(c->readType(14));
}

TEST_F(SimServerTest, ManyLinksStreamAtOnce)
{
    start();
    std::vector<std::unique_ptr<SimTestClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(login());
        clients.back()->sendBody(std::string("\x02\x01", 2) + str("front"));
        clients.back()->sendBody("\x09");
    }
    // All six links are streaming before the first one is read, so the later ones must go on while
    // the test is busy with the others.
    for (auto& c : clients) {
        int video = 0;
        while (video < 5) {
            const auto f = c->readType(6, 2s);
            ASSERT_TRUE(f);
            video += (*f)[5] == 1;
        }
    }
}

TEST_F(SimServerTest, CloseAfterSecondsAndReplyDelay)
{
    start([](qsim::SimConfig& cfg) {
        cfg.faults.closeAfterSeconds = 0.6;
        cfg.faults.replyDelayMs = 200;
    });
    SimTestClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    // The clock starts before authentication, which is why login() is not used: it would have
    // consumed the delayed reply already.
    const auto t0 = std::chrono::steady_clock::now();
    c.authenticate("admin", "secret");
    ASSERT_TRUE(c.readType(18));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_TRUE(c.waitClosed(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
}

TEST_F(SimServerTest, OversizedClientFrameClosesTheLink)
{
    start();
    auto c = login();
    // Only 100 of the 20001 announced bytes are sent, so the server must close on the length field
    // alone and not wait for the body.
    c->sendRaw(unhex("00004e21") + std::string(100, 'x'));  // 20001
    EXPECT_TRUE(c->waitClosed(2s));
}

// Frames of a media run with the fault knobs that act on PACKET_DATA, as raw bytes up to the close.
TEST_F(SimServerTest, FaultKnobsShapeTheMediaBytes)
{
    start([](qsim::SimConfig& cfg) {
        cfg.fast = true;
        // Without audio the only PACKET_DATA frames are video, so the positions 2, 3 and 4 below
        // each name one known frame.
        cfg.cameras[0].audio.clear();
        cfg.cameras[0].audioCodec = 0;
        cfg.faults.topBitAt = 2;
        cfg.faults.emptyFrameAt = 3;
        cfg.faults.oversizeAt = 3;
        cfg.faults.oversizeBytes = 25000;
        cfg.faults.truncateAt = 4;
        cfg.faults.bogusInitCount = 9;
    });
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    ASSERT_TRUE(c->readType(14));
    const auto init = c->readFrame();
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)[5], 9) << "bogus SI_INIT count";
    // Only the count byte is changed to 9; the body still holds one SPS and one PPS.
    EXPECT_EQ(init->size(), 6 + 4 + simtest::kSps320x240.size() + 4 + simtest::kPps.size());
    c->sendBody("\x09");
    bool closed = false;
    // The run is read as raw bytes, because the inserted lengths and the cut frame do not split
    // into regular frames.
    std::string bytes = c->readUntilClosed(3s, &closed);
    ASSERT_TRUE(closed);
    const auto take = [&](size_t n) {
        std::string head = bytes.substr(0, n);
        bytes.erase(0, n);
        return head;
    };
    // Works only where a real length stands in front. The top-bit and empty headers are taken as 4
    // bare bytes: 80000010 read as a length would swallow the rest of the run.
    const auto frame = [&] { return take(4 + u32At(bytes, 0)); };
    EXPECT_EQ(frame().substr(4, 2), unhex("fe 14"));
    const std::string p1 = frame();
    EXPECT_EQ(p1[4], 6);
    // A fault stands in front of the PACKET_DATA it is numbered for. The order is frame 1, top-bit
    // length, frame 2, empty frame, oversized frame, frame 3, and then frame 4 cut short.
    EXPECT_EQ(take(4), unhex("80000010")) << "top-bit length, no body";
    EXPECT_EQ(frame()[4], 6);
    EXPECT_EQ(take(4), unhex("00000000")) << "empty frame";
    const std::string big = frame();
    // The length prefix, 10 bytes of header up to the payload, the NAL unit's length, and the unit
    // itself.
    EXPECT_EQ(big.size(), 4 + 10 + 4 + 25000u) << "oversized frame";
    EXPECT_EQ(big[18], 0x0c) << "filler-data NAL unit";
    EXPECT_EQ(frame()[4], 6);
    const uint32_t n = u32At(bytes, 0);
    EXPECT_GT(n, 0u);
    EXPECT_LT(bytes.size(), 4 + n) << "the fourth PACKET_DATA is cut short";
}

TEST_F(SimServerTest, CloseAfterFrames)
{
    start([](qsim::SimConfig& cfg) { cfg.faults.closeAfterFrames = 3; });
    auto c = login();  // frame 1: QSS_VERSION
    c->sendBody(std::string("\x02\x01", 2) + str("front"));
    // STREAM_INFO is frame 2 and SI_INIT frame 3, both still delivered whole before the link
    // closes.
    ASSERT_TRUE(c->readType(14));
    ASSERT_TRUE(c->readType(4));
    EXPECT_TRUE(c->waitClosed(2s));
}

}  // namespace

// The control file: a waiting link gets the stream when its camera comes back and waits again
// when it goes away; "drop NAME" closes the links on that camera only.
TEST_F(SimServerTest, ControlFileBringsCamerasBackTakesThemAwayAndDropsLinks)
{
    start([this](qsim::SimConfig& cfg) {
        cfg.controlFile = dir_ + "/control";
        cfg.cameras[1].media = dir_ + "/front.h264";
    });
    const auto command = [this](const std::string& line) {
        write("control.new", line + "\n");
        // A rename replaces the control file in one step, so the server cannot read a command that
        // is only half written.
        fs::rename(dir_ + "/control.new", dir_ + "/control");
    };
    auto c = login();
    c->sendBody(std::string("\x02\x01", 2) + str("back"));
    ASSERT_TRUE(c->readType(7));
    command("online back");
    auto f = c->readFrame();
    for (int i = 0; i < 5 && f && typeOf(*f) == 7; ++i) f = c->readFrame();  // waits sent before the change
    ASSERT_TRUE(f);
    EXPECT_EQ(typeOf(*f), 14) << "STREAM_INFO";
    f = c->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(typeOf(*f), 4) << "SI_INIT";
    c->sendBody("\x09");
    ASSERT_TRUE(c->readType(6)) << "media after STARTSTREAMING";
    c->sendBody("\x0c");
    f = c->readType(13);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->substr(f->size() - 3), unhex("01 01 01")) << "back described online";

    // The link is in the middle of a run; readType() passes over the media sent before the server
    // took up the command.
    command("offline back");
    ASSERT_TRUE(c->readType(7, 2s)) << "waiting again";
    command("online back");
    ASSERT_TRUE(c->readType(14, 2s));

    // A second link on another camera shows that the drop is selective: it must still get media
    // after the first link is closed.
    auto d = login();
    d->sendBody(std::string("\x02\x01", 2) + str("front"));
    ASSERT_TRUE(d->readType(4));
    command("drop back");
    EXPECT_TRUE(c->waitClosed(3s));
    d->sendBody("\x09");
    EXPECT_TRUE(d->readType(6)) << "the other camera's link stays";
    EXPECT_NE(record().find("\"reason\":\"control drop\""), std::string::npos);
}

// A camera of gop-long groups: an IDR unit (SPS, PPS, IDR slice) every gop units, P slices between,
// every unit's bytes distinct; returns the units as the stand-in should send them.
std::vector<std::vector<std::string>> writeGopStream(const std::string& path, int units, int gop,
                                                     size_t sliceBytes)
{
    std::vector<std::vector<std::string>> out;
    std::string bytes;
    for (int i = 0; i < units; ++i) {
        // With 60 units the fill runs from 0x10 to 0x4b. Since no two units are alike, a received
        // frame can be traced back to its place in the file.
        const char fill = static_cast<char>('\x10' + i);
        std::vector<std::string> unit;
        if (i % gop == 0)
            unit = {simtest::kSps320x240, simtest::kPps, simtest::slice('\x65', 2 * sliceBytes, fill)};
        else
            unit = {simtest::slice('\x41', sliceBytes + static_cast<size_t>(i), fill)};
        // The length 4 is needed because the start code begins with zero bytes.
        for (const auto& nal : unit) bytes += std::string("\0\0\0\1", 4) + nal;
        out.push_back(unit);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return out;
}

TEST_F(SimServerTest, LinksOfOneCameraShareItsFramesEachFromAKeyFrame)
{
    constexpr int kUnits = 60, kGop = 5;  // a loop of 2.4 s: the second link comes in well before its end
    const auto units = writeGopStream(dir_ + "/gop.h264", kUnits, kGop, 300);
    start([this](qsim::SimConfig& cfg) {
        qsim::CameraConfig gop;
        gop.name = "gop";
        gop.media = dir_ + "/gop.h264";
        cfg.cameras.push_back(gop);
    });
    // Index of the file's unit that a frame carries, or -1 when it matches none as a whole.
    const auto unitOf = [&](const std::string& f) {
        const auto nals = payloadNals(f);
        for (int i = 0; i < kUnits; ++i)
            if (nals == units[i]) return i;
        return -1;
    };
    // Reading SI_INIT first and then exactly one frame proves that the CCUID comes before the
    // first media of this link too.
    const auto play = [&] {
        auto c = login();
        c->sendBody(std::string("\x02\x01", 2) + str("gop"));
        c->sendBody("\x09");
        EXPECT_TRUE(c->readType(4));
        const auto ccuid = c->readFrame();
        EXPECT_TRUE(ccuid && ccuid->substr(4, 2) == unhex("fe 14")) << "CCUID before the media";
        return c;
    };
    // Each link: consecutive units of the file from where it came in, its own timestamps from 0.
    const auto readRun = [&](SimTestClient& c, int frames) {
        // On a timeout the list comes back short, so callers check its size before they look at
        // entries.
        std::vector<int> seen;
        for (int n = 0; n < frames; ++n) {
            const auto f = c.readType(6, 2s);
            if (!f) break;
            EXPECT_EQ((*f)[5], 1);
            EXPECT_EQ(u32At(*f, 6), static_cast<uint32_t>(n) * 40) << "frame " << n;
            seen.push_back(unitOf(*f));
            if (n > 0) {
                // After unit 59 comes unit 0, while the link's timestamps simply go on.
                EXPECT_EQ(seen[n], (seen[n - 1] + 1) % kUnits) << "frame " << n;
            }
        }
        return seen;
    };

    auto first = play();
    const auto a = readRun(*first, 7);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0], 0) << "the link that starts the camera gets the file from its start";

    auto second = play();
    const auto b = readRun(*second, 2 * kGop);
    ASSERT_EQ(b.size(), static_cast<size_t>(2 * kGop));
    // The first link has read units 0 to 6 by now, so the camera is past the start of the file.
    // The second must enter at a multiple of 5, and one other than 0 as the loop has not come
    // round.
    EXPECT_EQ(b[0] % kGop, 0) << "a link that joins enters at a key frame";
    EXPECT_NE(b[0], 0) << "the camera went on from where the first link had it";

    // The first link's run went on meanwhile, unaffected by the second.
    const auto more = first->readType(6, 2s);
    ASSERT_TRUE(more);
    // The seventh frame was stamped 6 * 40 = 240, so anything later shows that the run went on and
    // did not restart.
    EXPECT_GT(u32At(*more, 6), 6u * 40);
    EXPECT_GE(unitOf(*more), 0);
}

TEST_F(SimServerTest, SlowLinkSkipsToAKeyFrameAndHoldsUpNoOther)
{
    constexpr int kUnits = 24, kGop = 12;
    // About 25 Mbit/s: the slow link fills the socket buffers (megabytes on loopback) within a second.
    const auto units = writeGopStream(dir_ + "/big.h264", kUnits, kGop, 120000);
    start([this](qsim::SimConfig& cfg) {
        // Smaller than any single unit of the file, which has at least 120000 bytes, so one
        // waiting unit already exceeds it.
        cfg.liveBacklogBytes = 100000;
        qsim::CameraConfig big;
        big.name = "big";
        big.media = dir_ + "/big.h264";
        cfg.cameras.push_back(big);
    });
    SimTestClient slow;
    ASSERT_TRUE(slow.connect(server_->port(), 16384));
    slow.authenticate("admin", "secret");
    slow.sendBody(std::string("\x02\x01", 2) + str("big"));
    slow.sendBody("\x09");
    auto reader = login();
    reader->sendBody(std::string("\x02\x01", 2) + str("big"));
    reader->sendBody("\x09");

    // The reading link keeps its pace while the other reads nothing for two seconds.
    const auto t0 = std::chrono::steady_clock::now();
    double lo = 1e9, hi = -1e9;
    int frames = 0;
    while (std::chrono::steady_clock::now() - t0 < 2s) {
        const auto f = reader->readType(6, 1s);
        ASSERT_TRUE(f) << "after " << frames << " frames";
        const double at =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        lo = std::min(lo, at - u32At(*f, 6));
        hi = std::max(hi, at - u32At(*f, 6));
        ++frames;
    }
    // Two seconds at 40 ms a unit make about 50 frames; 35 allows for a slow start and a busy
    // machine.
    EXPECT_GE(frames, 35);
    EXPECT_LT(hi - lo, 400.0) << "the reading link's frames spread beyond their timestamps";

    // The slow link gets whole frames; where frames are missing it picks up again at a key unit.
    int gaps = 0;
    uint32_t lastTs = 0;
    bool any = false;
    // The first frames read are old ones that waited in the socket buffers; the gap shows up after
    // them, so the reading has to last long enough to get there.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        const auto f = slow.readType(6, 1s);
        ASSERT_TRUE(f);
        const uint32_t ts = u32At(*f, 6);
        const auto nals = payloadNals(*f);
        // The comparison is with whole units, so a frame that was cut or mixed with another when
        // the queue dropped data is found here.
        const auto it = std::find(units.begin(), units.end(), nals);
        ASSERT_NE(it, units.end()) << "a frame that is no unit of the file, at " << ts << " ms";
        // Skipped units still use up their time: 400 followed by 920 means 12 units are missing.
        // The frame after a gap must then be unit 0 or 12, the two with an IDR slice.
        if (any && ts > lastTs + 40) {
            ++gaps;
            EXPECT_EQ((it - units.begin()) % kGop, 0) << "resumed at " << ts << " ms on a unit without IDR";
        }
        if (any) {
            EXPECT_GT(ts, lastTs);
        }
        lastTs = ts;
        any = true;
    }
    EXPECT_GE(gaps, 1) << "the slow link was never behind: the test shows nothing";
}
