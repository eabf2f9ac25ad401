// The camera wall and the player's fallbacks in headless Chromium: QProxy with its web folder,
// hls.js and the converter scripts beside it, and the stand-in with the demo's four cameras
// and a control file through which a test brings a camera back or drops its links.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WallPage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string media = QP_MEDIA_DIR;
        const qptest::CommandResult made =
            qptest::runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        sim = new qptest::SpawnedProcess;
        const int simPort =
            qptest::startSim(*sim, QP_SIM_BIN, {"--port",    "0",
                                                "--users",   "admin:secret",
                                                "--camera",  "front=" + media + "/h264_1280x720.h264",
                                                "--audio",   "front=" + media + "/pcma_8k.alaw,pcma",
                                                "--camera",  "hevc=" + media + "/h265_320x240.h265",
                                                "--camera",  "gps=" + media + "/h264_320x240.h264",
                                                "--set",     "gps.nmea=" + media + "/gps.nmea",
                                                "--camera",  "back=" + media + "/h264_320x240.h264",
                                                "--offline", "back",
                                                "--control", "control"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");

        port = qptest::freeLoopbackPort();
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(proxy->start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port),
                                                "localhost:" + std::to_string(simPort), "-u",
                                                std::to_string(qptest::freeLoopbackPort())}));
        ASSERT_TRUE(qptest::waitForPort(port, 10000ms))
            << proxy->readFile("stdout.txt") << proxy->readFile("stderr.txt") << proxy->readFile("QPRX.log");
        // As an installation has them: pages, hls.js, converter scripts and their folders.
        const fs::path dir = proxy->dir();
        fs::copy(QP_WEB_DIR, dir / "web", fs::copy_options::recursive);
        fs::copy_file(fs::path(QP_NODE_MODULES) / "hls.js/dist/hls.min.js", dir / "web/hls.min.js");
        for (const auto& e : fs::directory_iterator(QP_SCRIPTS_DIR))
            fs::copy_file(e.path(), dir / e.path().filename());
        fs::create_directories(dir / "hls");
        fs::create_directories(dir / "jpeg");
    }
    static void TearDownTestSuite()
    {
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
    }
    static qptest::CommandResult check(const std::string& mode)
    {
        const qptest::CommandResult r =
            qptest::runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " + QP_TEST_DIR +
                                   "/wall_check.js " + mode + " http://127.0.0.1:" + std::to_string(port) +
                                   " " + sim->dir() + "/control " + QP_MEDIA_DIR,
                               120);
        std::cout << r.output;  // the figures of the run, kept in the test log
        return r;
    }
    static std::string tail(const std::string& text)
    {
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    static inline int port = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

TEST_F(WallPage, EveryCameraLiveAndTheOfflineOneComesBack)
{
    const qptest::CommandResult r = check("wall");
    EXPECT_EQ(r.status, 0) << r.output << tail(sim->readFile("stderr.txt"));
}

TEST_F(WallPage, TileReconnectsAfterTheLinkDrops)
{
    const qptest::CommandResult r = check("reconnect");
    EXPECT_EQ(r.status, 0) << r.output << tail(sim->readFile("stderr.txt"));
    EXPECT_NE(sim->readFile("stderr.txt").find("closing (control drop)"), std::string::npos);
}

TEST_F(WallPage, NonSecureOriginPlaysThroughHlsAndSaysWhy)
{
    const qptest::CommandResult r = check("insecure");
    EXPECT_EQ(r.status, 0) << r.output << tail(proxy->readFile("QPRX.log"));
}

}  // namespace
