// QProxy whose folder is a 1 MB tmpfs that fills up while it runs: logging fails without
// a word, pages and streams are still served, and a share made then fails with a page
// error and leaves no file behind. Needs root (a private mount namespace); skipped otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qptest::CommandResult;
using qptest::runCommand;

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
        // Only this test process and its children see the mount.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errno;
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno;
        char tmpl[] = "/tmp/qpfull.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << errno;
        mounted = true;

        const std::string media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        simPort = qptest::startSim(sim, QP_SIM_BIN,
                                   {"--port", "0", "--users", "admin:secret", "--camera",
                                    "front=" + media + "/h264_320x240.h264", "--report-interval", "0"});
        ASSERT_GT(simPort, 0) << sim.readFile("stderr.txt");
        // The web folder is a link: the disk holds only what the proxy writes.
        std::filesystem::create_directory_symlink(QP_WEB_DIR, base + "/web");
        port = qptest::freeLoopbackPort();
        ASSERT_TRUE(proxy.start(QP_PROXY_BIN,
                                {"-t", std::to_string(port), "-w", std::to_string(port),
                                 "localhost:" + std::to_string(simPort), "-u",
                                 std::to_string(qptest::freeLoopbackPort()), "-L", "511"},
                                base));
        ASSERT_TRUE(qptest::waitForPort(port, 10000ms)) << proxy.readFile("stdout.txt");
    }
    void TearDown() override
    {
        proxy.stop();
        if (mounted) {
            ::umount2(base.c_str(), MNT_DETACH);
            ::rmdir(base.c_str());
        }
    }

    // Fills the disk to the last byte (a file written until the writes fail).
    void fill()
    {
        std::ofstream f(base + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && f.write(block.data(), block.size()); ++i) {}
        f.close();
        const CommandResult df = runCommand("df --output=avail -B1 " + base + " | tail -1", 10);
        ASSERT_EQ(std::stol(df.output), 0) << df.output;
    }
    CommandResult curl(const std::string& path)
    {
        return runCommand("curl -s -m 25 -i 'http://127.0.0.1:" + std::to_string(port) + "/" + path + "'",
                          30);
    }
    std::vector<std::string> tokenFiles()
    {
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(base + "/tokens", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path().string());
        return files;
    }

    std::string base;
    bool mounted = false;
    int port = 0, simPort = 0;
    qptest::SpawnedProcess sim, proxy;
};

TEST_F(FullDisk, ServingGoesOnAndAShareFailsCleanly)
{
    fill();
    const auto logSize = std::filesystem::file_size(base + "/QPRX.log");

    // Pages and a stream, with every log line failing to be written.
    EXPECT_NE(curl("style.css").output.find(" 200 OK\r\n"), std::string::npos);
    const CommandResult list = curl("streams.html?publicauth=admin:secret");
    EXPECT_NE(list.output.find("data-src=\"front\""), std::string::npos) << list.output.substr(0, 500);
    const CommandResult probe =
        runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name "
                   "-of csv=p=0 'rtsp://admin:secret@127.0.0.1:" +
                       std::to_string(port) + "/localhost:" + std::to_string(simPort) + "/front'",
                   30);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_LE(std::filesystem::file_size(base + "/QPRX.log"), logSize + 4096);

    // A share cannot be stored: the page says so, and no token file (not even a part) is left.
    const CommandResult share = curl("share.html?publicauth=admin:secret&src=front");
    EXPECT_NE(share.output.find(" 200 OK\r\n"), std::string::npos) << share.output.substr(0, 300);
    EXPECT_NE(share.output.find("<p id=\"error\">The share could not be stored"), std::string::npos)
        << share.output;
    EXPECT_NE(share.output.find("<code id=\"token\"></code>"), std::string::npos);
    EXPECT_TRUE(tokenFiles().empty()) << tokenFiles().front();
    EXPECT_TRUE(proxy.running());

    // Room again: the next share is stored, by token and for its owner.
    std::filesystem::remove(base + "/filler");
    const CommandResult again = curl("share.html?publicauth=admin:secret&src=front");
    EXPECT_EQ(again.output.find("could not be stored"), std::string::npos) << again.output;
    EXPECT_EQ(tokenFiles().size(), 2u);
    qptest::expectCleanStop(proxy);
}

}  // namespace
