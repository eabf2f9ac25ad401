#pragma once
// QProxy with the shipped converter scripts beside it and qss-sim as the streaming server,
// shared by the client and browser suites (one rig per suite). Helpers run clients under
// `timeout` and look at the proxy's children through /proc; every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace convert_rig {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qptest::CommandResult;
using qptest::readFile;
using qptest::runCommand;

// Processes below pid (children, grandchildren, ...) by command name, zombies as "<zombie>".
inline std::vector<std::string> descendants(int pid)
{
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = readFile((e.path() / "stat").string());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        const int p = std::atoi(e.path().filename().c_str());
        parent[p] = ppid;
        name[p] = state == 'Z' ? "<zombie>" : stat.substr(open + 1, close - open - 1);
    }
    std::vector<std::string> out;
    for (const auto& [p, pp] : parent) {
        for (int up = pp, hops = 0; up > 1 && hops < 64; up = parent.count(up) ? parent[up] : 0, ++hops)
            if (up == pid) {
                out.push_back(name[p]);
                break;
            }
    }
    return out;
}

inline size_t openDescriptors(int pid)
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class ConverterRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;

        sim = new qptest::SpawnedProcess;
        // A second user whose name and password a shell would act on.
        const int simPort = qptest::startSim(
            *sim, QP_SIM_BIN,
            {"--port", "0", "--users", "admin:secret,q\"uote:pa\"ss$(touch X)`touch Y`", "--camera",
             "front=" + media + "/h264_1280x720.h264", "--audio", "front=" + media + "/pcma_8k.alaw,pcma",
             "--camera", "hevc=" + media + "/h265_320x240.h265", "--camera",
             "snap=" + media + "/h264_320x240.h264", "--set", "snap.snapshot=" + media + "/snapshot.jpg"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");

        proxyPort = qptest::freeLoopbackPort();
        const std::string port = std::to_string(proxyPort);
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(
            proxy->start(QP_PROXY_BIN, {"-t", port, "-w", port, "-u", std::to_string(proxyPort + 1)}));
        // The converters lie beside the program, as an installation has them.
        for (const auto& e : fs::directory_iterator(QP_SCRIPTS_DIR))
            fs::copy_file(e.path(), fs::path(proxy->dir()) / e.path().filename());
        fs::create_directories(fs::path(proxy->dir()) / "hls");
        fs::create_directories(fs::path(proxy->dir()) / "jpeg");
        ASSERT_TRUE(qptest::waitForPort(proxyPort, 10000ms)) << proxy->readFile("stdout.txt");
        host = "127.0.0.1:" + port;
        streamBase = "/localhost:" + std::to_string(simPort) + "/";
    }
    static void TearDownTestSuite()
    {
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
    }

    static std::string url(const std::string& camera, const std::string& page,
                           const std::string& cred = "admin:secret")
    {
        return "http://" + cred + "@" + host + streamBase + camera + "/" + page;
    }
    // The proxy's own converters, still running.
    static std::vector<std::string> converters()
    {
        std::vector<std::string> v;
        for (auto& n : descendants(proxyPid()))
            if (n == "bash" || n == "ffmpeg" || n == "<zombie>") v.push_back(n);
        return v;
    }
    static int proxyPid()
    {
        // The proxy's process is the one whose working directory is its folder.
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(e.path() / "cwd", ec) == fs::path(proxy->dir()) &&
                readFile((e.path() / "comm").string()).rfind("QProxy", 0) == 0)
                return std::atoi(e.path().filename().c_str());
        }
        return -1;
    }
    static bool convertersGoneWithin(int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            if (converters().empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static inline std::string media, host, streamBase;
    static inline int proxyPort = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

}  // namespace convert_rig
