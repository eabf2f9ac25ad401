/*
 * Starts the media clips, the simulator and then the proxy, in that order because the proxy's
 * command line needs the port the simulator came up on. Suites derive from the fixture, call
 * startBoth and stopBoth from their suite hooks, and reach the running pair through static
 * members, since gtest builds a new fixture object for every test. Those statics are shared by all
 * derived suites in a binary, so one suite has to stop its pair before the next starts another.
 */
#pragma once
// QProxy and the qss-sim stand-in started once for a suite; players and raw sockets talk
// to them over loopback. Every command runs under `timeout`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace wstest {

using namespace std::chrono_literals;

using qptest::CommandResult;
using qptest::runCommand;

class ProxyWithSim : public ::testing::Test {
protected:
    // The ASSERT macros return from this function only, so a failed step leaves the later pointers
    // null.
    static void startBoth(const std::vector<std::string>& extraSimArgs = {})
    {
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        sim = new qptest::SpawnedProcess;
        // Both h264 cameras play the same clip, but only "front" has audio; a test can tell them
        // apart by the audio track.
        std::vector<std::string> args = {"--port",
                                         "0",
                                         "--users",
                                         "admin:secret",
                                         "--camera",
                                         "front=" + media + "/h264_320x240.h264",
                                         "--audio",
                                         "front=" + media + "/pcma_8k.alaw,pcma",
                                         "--camera",
                                         "back=" + media + "/h264_320x240.h264",
                                         "--camera",
                                         "hevc=" + media + "/h265_320x240.h265",
                                         "--record",
                                         "record.jsonl",
                                         "--report-interval",
                                         "1"};
        args.insert(args.end(), extraSimArgs.begin(), extraSimArgs.end());
        simPort = qptest::startSim(*sim, QP_SIM_BIN, args);
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");
        // Picked before the start because the proxy takes its port as an argument. Tests use this
        // one port for RTSP and WebSocket alike.
        proxyPort = qptest::freeLoopbackPort();
        const std::string port = std::to_string(proxyPort);
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(
            proxy->start(QP_PROXY_BIN, {"-t", port, "-w", port, "localhost:" + std::to_string(simPort), "-u",
                                        std::to_string(qptest::freeLoopbackPort()), "-L", "3"}));
        ASSERT_TRUE(qptest::waitForPort(proxyPort, 10000ms)) << proxy->readFile("stdout.txt");
    }
    // The proxy is stopped while the simulator still runs. The null test covers a startBoth that
    // failed before creating the proxy.
    static void stopBoth()
    {
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
        simPort = 0;
    }
    static std::string log() { return proxy->readFile("QPRX.log"); }
    // Waits until the proxy's log holds text.
    static bool logShows(const std::string& text, std::chrono::milliseconds limit = 3000ms)
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        // One last look, for text written during the final 50 ms sleep.
        return log().find(text) != std::string::npos;
    }
    // cred is "user:password", inserted without escaping. The result ends in a slash, so the
    // caller appends the camera name: rtspBase("admin:secret") + "front".
    static std::string rtspBase(const std::string& cred)
    {
        return "rtsp://" + cred + "@127.0.0.1:" + std::to_string(proxyPort) +
               "/localhost:" + std::to_string(simPort) + "/";
    }

    static inline std::string media;
    static inline int proxyPort = 0, simPort = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

}  // namespace wstest
