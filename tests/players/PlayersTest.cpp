// Real players against the real proxy: qss-sim stands in for the streaming
// server, QProxy relays, and ffprobe/ffmpeg/gst-launch play over TCP and UDP.
// Every player runs under `timeout`, every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

using qptest::CommandResult;
using qptest::readFile;
using qptest::runCommand;

// Player input options for a transport: a large UDP receive buffer, so that a
// busy test machine does not drop datagrams before the player reads them.
std::string transportOptions(const std::string& transport)
{
    return "-rtsp_transport " + transport + (transport == "udp" ? " -buffer_size 4194304" : "");
}

int freeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// NAL units of an Annex-B byte stream, start codes removed.
std::vector<std::string> splitAnnexB(const std::string& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::string> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)  // a 4-byte start code's zero, trailing zeros
            --end;
        nals.push_back(s.substr(starts[k], end - starts[k]));
    }
    return nals;
}

// Frames of one stream in a framemd5 file (lines "index, ...").
size_t framesOf(const std::string& md5, char stream)
{
    size_t n = 0;
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);)
        n += line.size() > 1 && line[0] == stream && line[1] == ',';
    return n;
}

std::vector<std::string> h264Slices(const std::string& stream)
{
    std::vector<std::string> out;
    for (auto& n : splitAnnexB(stream))
        if (!n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5)) out.push_back(n);
    return out;
}

class Players : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;

        sim = new qptest::SpawnedProcess;
        const int simPort = qptest::startSim(
            *sim, QP_SIM_BIN,
            {"--port", "0", "--users", "admin:secret", "--camera", "front=" + media + "/h264_1280x720.h264",
             "--audio", "front=" + media + "/pcma_8k.alaw,pcma", "--camera",
             "hevc=" + media + "/h265_320x240.h265", "--camera", "gps=" + media + "/h264_320x240.h264",
             "--set", "gps.nmea=" + media + "/gps.nmea"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");

        proxyPort = qptest::freeLoopbackPort();
        const std::string port = std::to_string(proxyPort);
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(
            proxy->start(QP_PROXY_BIN, {"-t", port, "-w", port, "-u", std::to_string(freeUdpPort())}));
        ASSERT_TRUE(qptest::waitForPort(proxyPort, 10000ms)) << proxy->readFile("stdout.txt");
        base = "rtsp://admin:secret@127.0.0.1:" + port + "/localhost:" + std::to_string(simPort) + "/";
    }
    static void TearDownTestSuite()
    {
        // The proxy served every player of the suite and is still up, with no sanitizer report.
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
    }
    std::string out(const std::string& name) const { return proxy->dir() + "/" + name; }

    static inline std::string media, base;
    static inline int proxyPort = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

TEST_F(Players, DescriptionAnnouncesVideoAudioAndMetadata)
{
    const CommandResult r =
        runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_type,codec_name,width,"
                   "height,sample_rate -of compact " +
                       base + "front",
                   30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("codec_name=h264|codec_type=video|width=1280|height=720"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("codec_name=pcm_alaw|codec_type=audio|sample_rate=8000"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("codec_type=data"), std::string::npos) << r.output;
}

class PlayersTransport : public Players, public ::testing::WithParamInterface<const char*> {};

// Every slice the player stores is the stand-in's unit, byte for byte and in
// order: single NAL unit packets and FU-A fragments reassemble exactly.
TEST_P(PlayersTransport, H264SlicesArriveByteForByte)
{
    const std::string file = out(std::string("slices-") + GetParam() + ".h264");
    const CommandResult r = runCommand("ffmpeg -nostdin -v error -y " + transportOptions(GetParam()) +
                                           " -i " + base + "front -map 0:v -c copy -t 3 -f h264 " + file,
                                       40);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");

    const auto source = h264Slices(readFile(media + "/h264_1280x720.h264"));
    const auto got = h264Slices(readFile(file));
    ASSERT_FALSE(source.empty());
    ASSERT_GE(got.size(), 50u);
    size_t at = 0;
    while (at < source.size() && source[at] != got[0]) ++at;
    ASSERT_LT(at, source.size()) << "first received slice is not in the source";
    size_t fragmented = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& want = source[(at + i) % source.size()];  // the stand-in loops its file
        ASSERT_EQ(got[i].size(), want.size()) << "slice " << i;
        ASSERT_TRUE(got[i] == want) << "slice " << i << " differs";
        fragmented += want.size() > 1401;
    }
    EXPECT_GT(fragmented, 0u) << "no slice needed FU-A";
}

INSTANTIATE_TEST_SUITE_P(Transports, PlayersTransport, ::testing::Values("tcp", "udp"));

TEST_F(Players, VideoTimestampsStepOneFrameAt25Fps)
{
    const CommandResult r = runCommand(
        "ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries packet=pts -of csv=p=0 "
        "-read_intervals %+2 " +
            base + "front",
        30);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<long> pts;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && isdigit(uint8_t(line[0]))) pts.push_back(std::atol(line.c_str()));
    ASSERT_GE(pts.size(), 40u) << r.output;
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], 3600) << "packet " << i;
}

// framemd5 decodes every frame; its lines name the stream of each frame.
TEST_F(Players, VideoAndAudioDecodeWithoutErrors)
{
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const std::string file = out(std::string("frames-") + transport + ".md5");
        const CommandResult r =
            runCommand("ffmpeg -nostdin -v error -y " + transportOptions(transport) + " -i " + base +
                           "front -map 0:v -map 0:a -t 3 -f framemd5 " + file,
                       40);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        const std::string frames = readFile(file);
        EXPECT_GE(framesOf(frames, '0'), 60u);
        EXPECT_GE(framesOf(frames, '1'), 100u);  // 20 ms audio frames
    }
}

TEST_F(Players, GStreamerPlays50Buffers)
{
    const CommandResult r =
        runCommand("gst-launch-1.0 rtspsrc location=" + base +
                       "front protocols=tcp ! rtph264depay ! avdec_h264 ! fakesink num-buffers=50",
                   40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Got EOS from element"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}

TEST_F(Players, H265CameraPlays)
{
    const std::string file = out("hevc.md5");
    const CommandResult r = runCommand("ffmpeg -nostdin -v error -y -rtsp_transport tcp -i " + base +
                                           "hevc -map 0:v -t 2 -f framemd5 " + file,
                                       40);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_GE(framesOf(readFile(file), '0'), 40u);
}

TEST_F(Players, MetadataTrackCarriesKlvPackets)
{
    const std::string file = out("gps.klv");
    const CommandResult r = runCommand("ffmpeg -nostdin -v error -y -rtsp_transport tcp -i " + base +
                                           "gps -map 0:d -c copy -frames:d 4 -f data " + file,
                                       40);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string klv = readFile(file);
    const std::string key("\x06\x0E\x2B\x34\x02\x03\x01\x01\x0E\xFF"
                          "quor01",
                          16);
    size_t packets = 0, positions = 0;
    for (size_t at = 0; at + 19 <= klv.size();) {
        ASSERT_EQ(klv.compare(at, 16, key), 0) << "packet " << packets << " does not start with the key";
        ASSERT_EQ(uint8_t(klv[at + 16]), 0x82);
        const size_t v = size_t(uint8_t(klv[at + 17])) << 8 | uint8_t(klv[at + 18]);
        ASSERT_LE(at + 19 + v, klv.size());
        // The first item is always the one-byte CCUID; positions add time and place.
        EXPECT_EQ(klv.compare(at + 19, 3, std::string("\0\0\x01", 3)), 0);
        positions += v > 4;
        ++packets;
        at += 19 + v;
    }
    EXPECT_EQ(packets, 4u);  // the start packet at PLAY, then one per GPS sentence
    EXPECT_GE(positions, 2u);
}

}  // namespace
