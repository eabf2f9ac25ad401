// Real ONVIF clients against the real QProxy and the qss-sim stand-in, all inside a network
// namespace of the test's own (discovery multicasts): onvif-util, npm onvif, node-onvif,
// and the refusals a client must see exactly once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "PrivateNetwork.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

using qptest::CommandResult;
using qptest::runCommandWithInput;

// The macros are string literals joined at compile time. NODE_PATH lets the script find packages
// installed outside its own folder. `args` becomes part of a command line, so it must already be
// split and quoted for the shell.
std::string node(const std::string& args)
{
    return "env NODE_PATH=" QP_NODE_MODULES " node " QP_SOURCE_DIR "/tests/onvif/clients.js " + args;
}

class OnvifClients : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before both processes are spawned, because children start in their parent's
        // network namespace.
        skip = qptest::enterPrivateNetwork();
        if (!skip.empty()) return;
        // Checked before anything is started, so a skipped suite leaves both process pointers null
        // for teardown.
        if (!std::filesystem::exists(QP_NODE_MODULES "/onvif")) {
            skip = "node packages missing in " QP_NODE_MODULES " (npm ci in tests/node)";
            return;
        }
        media = QP_MEDIA_DIR;
        const CommandResult made =
            runCommandWithInput(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;

        sim = new qptest::SpawnedProcess;
        simPort = qptest::startSim(*sim, QP_SIM_BIN,
                                   {"--port",
                                    "0",
                                    "--users",
                                    "admin:secret",
                                    "--camera",
                                    "front=" + media + "/h264_320x240.h264",
                                    "--set",
                                    "front.ptz_mask=0x3ffff",
                                    "--set",
                                    "front.snapshot=" + media + "/snapshot.jpg",
                                    "--set",
                                    "front.profiles=Main,Sub",
                                    "--set",
                                    "front.cameras=1:Front,2:Back",
                                    "--camera",
                                    "side=" + media + "/h264_320x240.h264",
                                    "--record",
                                    "frames.jsonl",
                                    "--report-interval",
                                    "0"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");

        // The same port is passed to -t and -w, so one port number serves streaming as well as the
        // ONVIF and web requests.
        port = qptest::freeLoopbackPort();
        proxy = new qptest::SpawnedProcess;
        // The proxy's web folder is the project's.
        ASSERT_TRUE(proxy->start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port),
                                                "localhost:" + std::to_string(simPort), "-u",
                                                std::to_string(qptest::freeLoopbackPort()), "-a", "127.0.0.1",
                                                "-M", "00:00:00:06:1B:B5"}));
        std::filesystem::create_directory_symlink(QP_SOURCE_DIR "/web", proxy->dir() + "/web");
        ASSERT_TRUE(qptest::waitForPort(port, 10000ms)) << proxy->readFile("stdout.txt");
        // An open TCP port does not show that the UDP discovery responder is up, so it gets a
        // little extra time.
        std::this_thread::sleep_for(200ms);
    }
    static void TearDownTestSuite()
    {
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
    }
    void SetUp() override
    {
        // The reason found in the suite's setup is given for each test, and the body does not run.
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
    // Frames the stand-in received since the mark.
    static std::string recordSince(size_t mark) { return sim->readFile("frames.jsonl").substr(mark); }
    // Waits (up to 3 s) until the frames since the mark contain what.
    static std::string recordUntil(size_t mark, const std::string& what)
    {
        std::string frames = recordSince(mark);
        // 60 rounds of 50 ms make the 3 s. On a timeout the frames seen so far are returned, so it
        // is the caller's own check that fails and shows them.
        for (int i = 0; i < 60 && frames.find(what) == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            frames = recordSince(mark);
        }
        return frames;
    }
    // The mark is a byte offset into the record. Take it before the client starts, or frames sent
    // in the meantime are missed.
    static size_t recordMark() { return sim->readFile("frames.jsonl").size(); }
    static std::string rtspWithCredentials(const std::string& uri)
    {
        return std::regex_replace(uri, std::regex("^rtsp://"), "rtsp://admin:secret@");
    }
    // True when ffprobe exits cleanly and reports an h264 stream, which takes a working login and
    // real video through the proxy. The single quotes keep characters such as & in the URI away
    // from the shell.
    static bool plays(const std::string& uri)
    {
        const CommandResult c = runCommandWithInput(
            "ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" +
                rtspWithCredentials(uri) + "'",
            30);
        return c.status == 0 && c.output.find("h264") != std::string::npos;
    }

    static inline std::string skip, media;
    static inline int port = 0, simPort = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

TEST_F(OnvifClients, NpmOnvifDiscoversConnectsStreamsAndMovesTheCamera)
{
    const CommandResult found = runCommandWithInput(node("onvif-discover"), 30);
    // A failed discovery ends the test here, since the steps below rely on the proxy being
    // reachable.
    ASSERT_EQ(found.status, 0) << found.output;
    EXPECT_NE(found.output.find("\"port\":\"" + std::to_string(port) + "\""), std::string::npos)
        << found.output;

    const size_t mark = recordMark();
    const CommandResult c =
        runCommandWithInput(node("onvif 127.0.0.1 " + std::to_string(port) + " admin secret"), 60);
    ASSERT_EQ(c.status, 0) << c.output << proxy->readFile("QPRX.log");
    // front was given the profiles Main and Sub, yet the expected list has one entry per camera.
    EXPECT_NE(c.output.find("\"profiles\":[\"front\",\"side\"]"), std::string::npos) << c.output;
    EXPECT_NE(c.output.find("\"videoSources\":[\"front\",\"side\"]"), std::string::npos) << c.output;

    std::smatch m;
    // The match refers into c.output and does not copy it, so c must outlive m.
    ASSERT_TRUE(std::regex_search(c.output, m, std::regex("\"streamUri\":\"([^\"]+)\""))) << c.output;
    EXPECT_TRUE(plays(m[1])) << m[1];
    ASSERT_TRUE(std::regex_search(c.output, m, std::regex("\"snapshotUri\":\"http://([^\"]+)\"")))
        << c.output;
    const std::string snapshot = m[1];
    // The path names the server behind the proxy as host and port, followed by the camera.
    EXPECT_NE(snapshot.find("/localhost:" + std::to_string(simPort) + "/front/livestr.jpg"),
              std::string::npos)
        << snapshot;
    // The snapshot URI serves the camera's picture.
    const CommandResult jpeg = runCommandWithInput(
        "curl -s -u admin:secret 'http://" + snapshot + "' | head -c 3 | od -An -tx1", 20);
    // ff d8 ff are the first bytes of a JPEG file, so an error page served in its place fails the
    // check.
    EXPECT_NE(jpeg.output.find("ff d8 ff"), std::string::npos) << snapshot << " " << jpeg.output;

    // PTZ reached the stand-in: pan right at 50, the stop, preset 3 and home.
    const std::string frames = recordUntil(mark, "\"ptz\":[15,0,0]");
    // In the order of the list above, the frames are [4,50,0], [18,0,0], [16,3,0] and [15,0,0].
    // Waiting for home, the last of them, gives the earlier ones time to arrive.
    EXPECT_NE(frames.find("\"ptz\":[4,50,0]"), std::string::npos) << frames.substr(0, 4000);
    EXPECT_NE(frames.find("\"ptz\":[18,0,0]"), std::string::npos);
    EXPECT_NE(frames.find("\"ptz\":[16,3,0]"), std::string::npos);
    EXPECT_NE(frames.find("\"ptz\":[15,0,0]"), std::string::npos);
    EXPECT_NE(c.output.find("\"C1\""), std::string::npos) << c.output;  // presets list cameras too
}

TEST_F(OnvifClients, NodeOnvifProbesInitsAndMoves)
{
    const size_t mark = recordMark();
    // No address or port is passed, so this client has to find the proxy by discovery before it
    // can log in.
    const CommandResult c = runCommandWithInput(node("node-onvif admin secret"), 60);
    ASSERT_EQ(c.status, 0) << c.output << proxy->readFile("QPRX.log");
    EXPECT_NE(c.output.find("/onvif/device_service"), std::string::npos) << c.output;
    EXPECT_NE(c.output.find("\"model\":\"QProxy\""), std::string::npos) << c.output;
    // The stop follows the zoom after the hold-back, once the client has its answer.
    const std::string frames = recordUntil(mark, "\"ptz\":[18,0,0]");
    // [9,100,0] is the zoom. The wait above is for the stop, because that frame arrives last.
    EXPECT_NE(frames.find("\"ptz\":[9,100,0]"), std::string::npos) << frames.substr(0, 4000);
    EXPECT_NE(frames.find("\"ptz\":[18,0,0]"), std::string::npos);
}

TEST_F(OnvifClients, OnvifUtilListsTheDeviceAndItsStream)
{
    const CommandResult all = runCommandWithInput("onvif-util -a", 30);
    // This is the name from the discovery reply, with 01 for the first slot.
    EXPECT_NE(all.output.find("Quorvel-01"), std::string::npos) << all.output;

    // The third argument is fed to the tool's prompt, and the final quit ends the session. The
    // checks below share this one transcript.
    const CommandResult c = runCommandWithInput("onvif-util -u admin -p secret 127.0.0.1", 60,
                                                "get rtsp\nget profiles\nget time\ndump\nquit\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(c.output, m, std::regex("(rtsp://[^\\s]+)")))
        << c.output << proxy->readFile("QPRX.log");
    EXPECT_TRUE(plays(m[1])) << m[1];
    // The transcript covers five commands, so an error in one of them is caught here even if the
    // expected texts are present.
    EXPECT_EQ(c.output.find("Error"), std::string::npos) << c.output;
    for (const char* seen :
         {"Token 0: front", "Time Set By", "[GetCapabilitiesResponse]", "[GetProfilesResponse]"})
        EXPECT_NE(c.output.find(seen), std::string::npos) << seen << "\n" << c.output;
}

}  // namespace
