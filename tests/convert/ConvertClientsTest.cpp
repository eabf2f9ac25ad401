// Converters end to end: real clients (ffprobe, ffmpeg, curl) on the progressive pages,
// the picture pages and HLS, hostile request text, and clients that come and go.
#include <atomic>
#include <random>

#include "ConverterRig.h"

namespace {

using namespace convert_rig;
using ConvertClients = ConverterRig;

// Each progressive page: the content type of the table, the codecs, and the camera's size.
TEST_F(ConvertClients, ProgressivePagesPlayInFfprobe)
{
    struct Case {
        const char *camera, *page, *type, *streams;
    } cases[] = {
        {"front", "livestr.mp4", "video/mp4", "h264,1280,720|aac"},
        {"front", "livestr.mov", "video/quicktime", "h264,1280,720|aac"},
        {"front", "livestr.f4v", "video/mp4", "h264,1280,720|aac"},
        {"front", "livestr.flv", "video/x-flv", "h264,1280,720|aac"},
        {"front", "livestr.asf", "video/x-ms-asf", "h264,1280,720|aac"},
        {"front", "livestr.mpg", "video/mpeg", "mpeg2video,1280,720|mp2"},
        {"front", "livestr.WebM", "video/webm", "vp8,1280,720|opus"},
        {"front", "livestr.mjpg", "multipart/x-mixed-replace; boundary=--ffserver", "mjpeg,1280,720"},
        {"front", "livestr.jpg", "image/jpeg", "mjpeg,1280,720"},
        {"hevc", "livestr.mp4", "video/mp4", "hevc,320,240"},
    };
    for (const auto& c : cases) {
        const CommandResult head =
            runCommand("curl -s -o /dev/null -D - --max-time 4 '" + url(c.camera, c.page) + "'", 10);
        EXPECT_NE(head.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.page << head.output;
        EXPECT_NE(head.output.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
            << c.page << head.output;
        // A picture is probed as the image stream it is (ffprobe guesses from the name otherwise).
        const std::string format = std::string(c.page) == "livestr.jpg" ? "-f jpeg_pipe " : "";
        const CommandResult probe =
            runCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1 " +
                           format + "'" + url(c.camera, c.page) + "'",
                       60);
        // "codec,width,height" per stream ("codec" alone without a size), joined by "|".
        std::string got;
        std::istringstream lines(probe.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("codec_name=", 0) == 0) got += (got.empty() ? "" : "|") + line.substr(11);
            if ((line.rfind("width=", 0) == 0 || line.rfind("height=", 0) == 0) &&
                line.find("N/A") == std::string::npos)
                got += "," + line.substr(line.find('=') + 1);
        }
        EXPECT_EQ(probe.status, 0) << c.camera << "/" << c.page << ": " << probe.output;
        EXPECT_EQ(got, c.streams) << c.camera << "/" << c.page;
    }
    EXPECT_TRUE(convertersGoneWithin(5));
}

TEST_F(ConvertClients, TestStreamIsDeliveredWhole)
{
    const CommandResult r = runCommand("curl -s --max-time 20 '" + url("front", "livestr.TXT") + "'", 30);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("testbat arguments=1 url=rtsp://admin:****@127.5.0.5:" +
                                 std::to_string(proxyPort) + streamBase + "front\n",
                             0),
              0u)
        << r.output;
    EXPECT_NE(r.output.find("line 0050 of the test stream\n"), std::string::npos)
        << r.output << proxy->readFile("QPRX.log");
}

TEST_F(ConvertClients, PicturesComeWhole)
{
    const std::string dir = proxy->dir();
    struct Case {
        const char *camera, *page;
        std::string same;  // file whose bytes the picture must equal ("" = any 1280x720 JPEG)
    } cases[] = {
        {"front", "livestr.jpg", ""},
        {"front", "livestr.jpeg", ""},
        {"snap", "livestr.jpg", media + "/snapshot.jpg"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = dir + "/picture" + std::to_string(n++) + ".jpg";
        const CommandResult r =
            runCommand("curl -s -f --max-time 30 -o " + file + " '" + url(c.camera, c.page) + "'", 40);
        ASSERT_EQ(r.status, 0) << c.page << r.output;
        const std::string jpeg = readFile(file);
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << c.page;
        EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9") << c.page << ": cut short";
        if (!c.same.empty()) {
            EXPECT_TRUE(jpeg == readFile(c.same)) << c.page;
        } else {
            const CommandResult p =
                runCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + file, 10);
            EXPECT_EQ(p.output, "1280,720\n") << c.page;
        }
    }
}

// HLS without a browser; then the converter stops once nobody asks, and a new start does not
// serve what the old one left.
TEST_F(ConvertClients, HlsPlaysThenStopsWhenIdle)
{
    const CommandResult r =
        runCommand("ffmpeg -v error -i '" + url("front", "livestr.m3u8") + "' -t 4 -f null -", 60);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const fs::path folder = fs::path(proxy->dir()) / "hls" /
                            ("localhost" + streamBase.substr(11, streamBase.size() - 12) + "+front");
    EXPECT_TRUE(fs::exists(folder / "livestr.m3u8")) << folder;
    EXPECT_TRUE(convertersGoneWithin(16)) << "converter outlived its idle time";
    EXPECT_FALSE(fs::exists(folder / "livestr.m3u8"));

    const auto t0 = std::chrono::steady_clock::now();
    const CommandResult again =
        runCommand("curl -s -f --max-time 30 '" + url("front", "livestr.m3u8") + "'", 40);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.output.find("#EXTM3U"), std::string::npos);
    EXPECT_NE(again.output.find("livestr.V0.ts"), std::string::npos)
        << "an old playlist was served: " << again.output;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// Request text that a shell, ffmpeg or the file system would act on changes nothing: the
// stream plays (or is refused) and nothing is created outside the converter folders.
TEST_F(ConvertClients, InjectionAttemptsStayInert)
{
    const std::string dir = proxy->dir();
    struct Case {
        std::string target;  // after http://
        std::string wantStatus;
    } cases[] = {
        {"q%22uote:pa%22ss%24(touch%20X)%60touch%20Y%60@" + host + streamBase + "front/livestr.txt", "200"},
        {"admin:secret@" + host + streamBase + "%22\"\"-y\"\"%2Ftmp%2Fqp-injected/livestr.m3u8",
         "404"},  // no such stream upstream
        {"admin:secret@" + host + streamBase + "front/livestr.jpeg?ffmpegurl=file:///etc/passwd", "400"},
        {"admin:secret@" + host + "/livestr.jpeg?svr=..&src=..", "502"},  // no server named ".."
        {"nobody:wrong@" + host + streamBase + "front/livestr.jpeg?ffmpegurl=http://127.0.0.1:1/x", "401"},
    };
    for (const auto& c : cases) {
        const CommandResult r = runCommand(
            "curl -s -g -o /dev/null -w '%{http_code}' --max-time 20 'http://" + c.target + "'", 30);
        EXPECT_EQ(r.output, c.wantStatus) << c.target;
    }
    for (const char* f : {"X", "Y"}) {
        EXPECT_FALSE(fs::exists(fs::path(dir) / f));
        EXPECT_FALSE(fs::exists(fs::path(dir) / "hls" / f));
    }
    EXPECT_FALSE(fs::exists("/tmp/qp-injected"));
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "hls" || name == "jpeg" || name == "web" || name == "intro" || name == "tokens")
            << e.path();
    }
}

// Clients that come and go: nothing of theirs stays behind in the proxy.
TEST_F(ConvertClients, ChurnLeavesNoProcessOrDescriptor)
{
    const int pid = proxyPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(convertersGoneWithin(16));
    const size_t fdsBefore = openDescriptors(pid);
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i; (i = next++) < 230;) {
                const bool hls = i >= 200;
                const std::string page = hls ? "livestr.m3u8" : i % 2 ? "livestr.mp4" : "livestr.txt";
                const std::string camera = hls ? "hevc" : "front";
                const double wait = hls ? 0.3 : 0.5 + (rng() % 1500) / 1000.0;
                runCommand("curl -s -o /dev/null --max-time " + std::to_string(wait) + " '" +
                               url(camera, page) + "'",
                           20);
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_TRUE(convertersGoneWithin(15)) << ::testing::PrintToString(converters());
    size_t fds = 0;
    for (int i = 0; i < 50 && (fds = openDescriptors(pid)) > fdsBefore; ++i)
        std::this_thread::sleep_for(200ms);
    EXPECT_LE(fds, fdsBefore);
}

}  // namespace
