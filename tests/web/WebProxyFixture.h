#pragma once
// QProxy with its web folder and the qss-sim stand-in, started once per suite, for the
// clients nobody here wrote (curl, headless Chromium). Every command runs under `timeout`.
#include <gtest/gtest.h>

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

namespace webtest {

using namespace std::chrono_literals;

using qptest::CommandResult;
using qptest::runCommand;

class WebProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        sim = new qptest::SpawnedProcess;
        const std::string rec = media + "/rec";
        simPort = qptest::startSim(*sim, QP_SIM_BIN,
                                   {"--port",
                                    "0",
                                    "--users",
                                    "admin:secret",
                                    "--record",
                                    "record.jsonl",
                                    "--record-secrets",
                                    "--camera",
                                    "front=" + media + "/h264_320x240.h264",
                                    "--set",
                                    "front.ptz_mask=0x105",
                                    "--set",
                                    "front.profiles=Main,Sub",
                                    "--set",
                                    "front.cameras=1:Front,2:Side",
                                    "--set",
                                    "front.snapshot=" + media + "/snapshot.jpg",
                                    "--set",
                                    "front.recordings=" + rec,
                                    "--camera",
                                    "gz=" + media + "/h264_320x240.h264",
                                    "--set",
                                    "gz.recordings=" + rec,
                                    "--set",
                                    "gz.filelist_format=2",
                                    "--offline",
                                    "back"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");
        rtspPort = qptest::freeLoopbackPort();
        webPort = qptest::freeLoopbackPort();
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(proxy->start(QP_PROXY_BIN, {"-t", std::to_string(rtspPort), "-w", std::to_string(webPort),
                                                "localhost:" + std::to_string(simPort), "-u",
                                                std::to_string(qptest::freeLoopbackPort()), "-L", "139"}));
        // The web folder as the build installs it beside the program.
        const CommandResult copied =
            runCommand("cp -r " + std::string(QP_WEB_DIR) + " " + proxy->dir() + "/web", 30);
        ASSERT_EQ(copied.status, 0) << copied.output;
        ASSERT_TRUE(qptest::waitForPort(webPort, 10000ms)) << proxy->readFile("stdout.txt");
    }
    static void TearDownTestSuite()
    {
        delete proxy;
        delete sim;
        proxy = nullptr;
        sim = nullptr;
        simPort = 0;
    }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(webPort) + "/"; }
    // curl with the options given; -s and a time limit always.
    static CommandResult curl(const std::string& args) { return runCommand("curl -s -m 25 " + args, 30); }

    // Frames of one kind the stand-in received: their "fields" objects.
    static std::vector<std::string> received(const std::string& name)
    {
        std::vector<std::string> out;
        std::istringstream lines(sim->readFile("record.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"dir\":\"in\"") == std::string::npos) continue;
            if (line.find("\"name\":\"" + name + "\"") == std::string::npos &&
                line.find("\"subname\":\"" + name + "\"") == std::string::npos)
                continue;
            const size_t at = line.find("\"fields\":");
            out.push_back(at == std::string::npos ? "" : line.substr(at + 9, line.find('}', at) - at - 8));
        }
        return out;
    }

    static inline std::string media;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
    static inline int simPort = 0;
    static inline int rtspPort = 0;
    static inline int webPort = 0;
};

}  // namespace webtest
