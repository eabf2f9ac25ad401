// HLSControl with stand-in converter scripts (bash, no ffmpeg): which converter a request
// starts, with which arguments, when requests share one, and when it is told to stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "convert/HLSControl.h"
#include "convert/SpawnCmd.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/RTSPHeader.h"

namespace {

// Each stand-in logs "start SCRIPT URL FOLDER" and "stop FOLDER" to events.log, writes its
// output file unless the stream is named "silent" (then it leaves at once), and runs until
// "q" or the end of its standard input.
constexpr char FAKE[] = R"(echo "start $0 $1 $2" >> events.log
case "$2" in *silent*) exit 1 ;; esac
mkdir -p "$2" && echo "#EXTM3U $1" > "$2/livestr.m3u8" && echo jpeg > "$2/livestr.jpeg"
while IFS= read -r -n 1 c; do [[ $c == q ]] && break; done
echo "stop $2" >> events.log
)";

class HLSControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qphls.XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        copyField(savedLogPath_, logger.logPath);
        copyField(logger.logPath, dir_);
        logger.outputs = LogUnit::OUT_FILE;
        for (const char* s : {"ffmpeg-hls.sh", "ffmpeg-jpeg.sh", "ffmpeg-jpx.sh", "ffmpegmj-jpeg.sh"})
            std::ofstream(s) << FAKE;
        copyField(config.rtspPort, "8554");
    }
    void TearDown() override
    {
        std::filesystem::current_path(saved_);
        copyField(logger.logPath, savedLogPath_);
    }

    RTSPHeader& request(const char* server, const char* source, const char* ffmpegUrl = "")
    {
        copyField(h_.user, "u");
        copyField(h_.password, "p w");
        copyField(h_.server, server);
        copyField(h_.source, source);
        h_.serverPort = 4444;
        copyField(h_.query, ffmpegUrl);
        h_.ffmpegUrl = h_.query;
        return h_;
    }
    std::string events() const
    {
        std::ifstream f(dir_ + "/events.log");
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    size_t count(const std::string& what) const
    {
        const std::string e = events();
        size_t n = 0;
        for (size_t at = e.find(what); at != std::string::npos; at = e.find(what, at + 1)) ++n;
        return n;
    }
    bool waitFor(const std::string& what, int seconds) const
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (count(what) > 0) return true;
            Sleep(50);
        }
        return false;
    }

    std::string dir_;
    std::filesystem::path saved_;
    char savedLogPath_[260] = {};
    RTSPHeader h_;
    char path_[300] = {};
};

TEST_F(HLSControlTest, PlaylistRequestsShareOneConverterPerStream)
{
    HLSControl control;
    EXPECT_EQ(control.CheckStream(request("srv", "Cam 1"), "livestr.m3u8", path_, sizeof path_), 0);
    EXPECT_EQ(std::string(path_), dir_ + "/hls/srv4444+cam_1/livestr.m3u8");
    EXPECT_EQ(control.CheckStream(request("srv", "Cam 1"), "livestr.m3u8", path_, sizeof path_), 0);
    EXPECT_EQ(control.CheckStream(request("srv", "back"), "livestr.m3u8", path_, sizeof path_), 0);
    EXPECT_EQ(count("start ffmpeg-hls.sh rtsp://u:p%20w@127.5.0.4:8554/srv:4444/Cam+1?intro=0&intra=2000 "
                    "hls/srv4444+cam_1\n"),
              1u)
        << events();
    EXPECT_EQ(count("start ffmpeg-hls.sh rtsp://u:p%20w@127.5.0.4:8554/srv:4444/back?intro=0&intra=2000 "
                    "hls/srv4444+back\n"),
              1u)
        << events();
    EXPECT_EQ(control.entries(), 2u);

    // Segments are served from the folder and start nothing.
    EXPECT_EQ(control.CheckStream(request("srv", "other"), "livestr.V3.ts", path_, sizeof path_), 0);
    EXPECT_EQ(std::string(path_), dir_ + "/hls/srv4444+other/livestr.V3.ts");
    EXPECT_EQ(count("start"), 2u);

    // Another stream whose names fold to the same folder is refused while it runs.
    EXPECT_EQ(control.CheckStream(request("srv", "CAM_1"), "livestr.m3u8", path_, sizeof path_), 409);
    EXPECT_EQ(count("start"), 2u);
}

TEST_F(HLSControlTest, RefusedNamesAndUrlsStartNothing)
{
    HLSControl control;
    struct Case {
        const char *server, *source, *page, *url;
        bool urlAllowed;
        int status;
    } cases[] = {
        {"srv", "../..", "livestr.m3u8", "", true, 400},
        {"..", "cam", "livestr.jpeg", "", true, 400},
        {"srv", "cam", "..livestr.m3u8", "", true, 400},
        {"srv", "cam", "livestr.jpeg", "file:///etc/passwd", true, 400},
        {"srv", "cam", "livestr.jpeg", "http://cam/x", false, 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control.CheckStream(request(c.server, c.source, c.url), c.page, path_, sizeof path_,
                                      c.urlAllowed),
                  c.status)
            << c.server << " " << c.source << " " << c.page << " " << c.url;
    EXPECT_EQ(count("start"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/jpeg"));
}

TEST_F(HLSControlTest, PicturesPickTheScriptByUrlKind)
{
    HLSControl control;
    EXPECT_EQ(control.CheckStream(request("srv", "cam"), "LIVESTR.JPEG", path_, sizeof path_), 0) << events();
    EXPECT_EQ(control.CheckStream(request("srv", "mj", "http://cam/video.mjpg"), "livestr.jpeg", path_,
                                  sizeof path_),
              0);
    EXPECT_EQ(count("start ffmpeg-jpeg.sh rtsp://u:p%20w@127.5.0.4:8554/srv:4444/cam jpeg/srv4444+cam\n"), 1u)
        << events();
    EXPECT_EQ(count("start ffmpegmj-jpeg.sh http://cam/video.mjpg jpeg/srv4444+mj\n"), 1u) << events();
}

TEST_F(HLSControlTest, StaleOutputIsRemovedAndASilentConverterAnswers502)
{
    HLSControl control;
    std::filesystem::create_directories(dir_ + "/hls/srv4444+silent");
    std::ofstream(dir_ + "/hls/srv4444+silent/livestr.m3u8") << "old";
    EXPECT_EQ(control.CheckStream(request("srv", "silent"), "livestr.m3u8", path_, sizeof path_), 502);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/hls/srv4444+silent/livestr.m3u8"));
}

// An unused converter stops after six idle 2-second periods; a used one at hlsTimeoutMs,
// and the next request starts a new one.
TEST_F(HLSControlTest, IdleAndTimeLimitStopConverters)
{
    HLSControl control;
    ASSERT_EQ(control.CheckStream(request("srv", "idle"), "livestr.m3u8", path_, sizeof path_), 0);
    Sleep(2000);
    // Segment requests do not count as use.
    control.CheckStream(request("srv", "idle"), "livestr.V1.ts", path_, sizeof path_);
    Sleep(7000);
    EXPECT_EQ(count("stop hls/srv4444+idle"), 0u) << "stopped before its idle time";
    EXPECT_TRUE(waitFor("stop hls/srv4444+idle", 7)) << events();
    EXPECT_EQ(control.CheckStream(request("srv", "idle"), "livestr.m3u8", path_, sizeof path_), 0);
    EXPECT_EQ(count("start ffmpeg-hls.sh"), 2u) << events();

    // A converter in use all the time is stopped at its time limit.
    const int savedTimeout = config.hlsTimeoutMs;
    config.hlsTimeoutMs = 3000;
    ASSERT_EQ(control.CheckStream(request("srv", "busy"), "livestr.jpeg", path_, sizeof path_), 0);
    bool busyStopped = false;
    for (int i = 0; i < 40 && !busyStopped; ++i) {
        Sleep(250);
        busyStopped = count("stop jpeg/srv4444+busy") > 0;
        if (!busyStopped) control.CheckStream(request("srv", "busy"), "livestr.jpeg", path_, sizeof path_);
    }
    config.hlsTimeoutMs = savedTimeout;
    EXPECT_TRUE(busyStopped) << events();
}

}  // namespace
