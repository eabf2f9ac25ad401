#pragma once
// HAProxy (Debian's, with the shipped deploy/haproxy/qproxy.cfg) in front of one or two real
// QProxy instances and the qss-sim stand-in; curl, ffmpeg, GStreamer and headless Chromium
// as the viewers. Certificates come from a test CA made with openssl for the host name
// cams.test, which the clients map to 127.0.0.1 themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace haptest {

using namespace std::chrono_literals;
using qptest::CommandResult;
using qptest::runCommand;

constexpr char kHost[] = "cams.test";

// A test certificate authority and a certificate for cams.test (and 127.0.0.1) signed by it.
struct TestCa {
    std::string dir;
    std::string caFile() const { return dir + "/ca.pem"; }
    std::string haproxyPem() const { return dir + "/haproxy.pem"; }  // chain and key, as HAProxy reads them
    std::string spki;  // base64 SHA-256 of the certificate's public key, for Chromium

    bool make()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        char tmpl[] = "/tmp/qptest-ca.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        const CommandResult r = runCommand(
            "sh -c 'cd " + dir +
                " && printf \"subjectAltName=DNS:cams.test,IP:127.0.0.1\\n\" > san.ext"
                " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=QProxy-test-CA"
                " -keyout ca.key -out ca.pem 2>/dev/null"
                " && openssl req -newkey rsa:2048 -nodes -subj /CN=cams.test -keyout leaf.key -out leaf.csr "
                "2>/dev/null"
                " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                " -extfile san.ext -out leaf.pem 2>/dev/null"
                " && cat leaf.pem ca.pem leaf.key > haproxy.pem"
                " && openssl x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform der"
                " | openssl dgst -sha256 -binary | base64'",
            60);
        spki = r.output.substr(0, r.output.find('\n'));
        return r.status == 0 && spki.size() == 44;
    }
    ~TestCa()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Video frames (stream 0) in an ffmpeg framemd5 file.
inline size_t videoFrames(const std::string& path)
{
    const std::string text = "\n" + qptest::readFile(path);
    size_t count = 0;
    for (size_t at = text.find("\n0,"); at != std::string::npos; at = text.find("\n0,", at + 1)) ++count;
    return count;
}

// One QProxy with its web folder, main port and web port (the web slot's server is the stand-in).
struct Instance {
    std::unique_ptr<qptest::SpawnedProcess> proc;
    int mainPort = 0, webPort = 0;

    // Ports are free only "a moment ago" on a machine shared with other tests: a start whose
    // ports were taken meanwhile is tried again on fresh ones.
    bool start(int simPort, const std::vector<std::string>& extra)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            proc = std::make_unique<qptest::SpawnedProcess>();
            mainPort = qptest::freeLoopbackPort();
            webPort = qptest::freeLoopbackPort();
            std::vector<std::string> args = {"-t",
                                             std::to_string(mainPort),
                                             "-w",
                                             std::to_string(webPort),
                                             "localhost:" + std::to_string(simPort),
                                             "-u",
                                             std::to_string(qptest::freeLoopbackPort()),
                                             "-L",
                                             "3"};
            args.insert(args.end(), extra.begin(), extra.end());
            if (!proc->start(QP_PROXY_BIN, args)) return false;
            std::error_code ec;
            std::filesystem::copy(QP_WEB_DIR, proc->dir() + "/web", std::filesystem::copy_options::recursive,
                                  ec);
            if (ec) return false;
            if (qptest::waitForPort(mainPort, 20000ms) && qptest::waitForPort(webPort, 20000ms)) return true;
            std::fprintf(stderr, "QProxy did not listen on %d and %d:\n%s%s\n", mainPort, webPort,
                         proc->readFile("stdout.txt").c_str(), proc->readFile("QPRX.log").c_str());
        }
        return false;
    }
    std::string log() const { return proc->readFile("QPRX.log"); }
};

// The stand-in, instances and HAProxy of one test (started in SetUp, so that a start that
// fails is the test's failure, not a skipped test). Public ports: HTTPS, RTSPS, and the plain
// web and main ports that HAProxy balances.
class HaproxyFront : public ::testing::Test {
protected:
    // HAProxy's public ports, chosen first: the instances' options name them.
    static void pickPorts()
    {
        httpsPort = qptest::freeLoopbackPort();
        rtspsPort = qptest::freeLoopbackPort();
        httpPort = qptest::freeLoopbackPort();
        rtspPort = qptest::freeLoopbackPort();
    }
    // instances: 1 or 2; proxyArgs are added to every instance's command line.
    static void startAll(int instances, const std::vector<std::string>& proxyArgs)
    {
        ASSERT_TRUE(ca.make()) << "openssl could not make the test certificates";
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        sim = std::make_unique<qptest::SpawnedProcess>();
        simPort = qptest::startSim(*sim, QP_SIM_BIN,
                                   {"--port", "0", "--users", "admin:secret", "--camera",
                                    "front=" + media + "/h264_320x240.h264", "--audio",
                                    "front=" + media + "/pcma_8k.alaw,pcma", "--report-interval", "1"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");
        std::vector<std::string> args = proxyArgs;
        for (int i = 0; i < instances; ++i) {
            nodes.push_back(std::make_unique<Instance>());
            ASSERT_TRUE(nodes.back()->start(simPort, args));
        }
        std::vector<std::string> env = {"QP_CERT=" + ca.haproxyPem(),
                                        "QP_BIND=127.0.0.1",
                                        "QP_HTTPS_PORT=" + std::to_string(httpsPort),
                                        "QP_RTSPS_PORT=" + std::to_string(rtspsPort),
                                        "QP_HTTP_PORT=" + std::to_string(httpPort),
                                        "QP_RTSP_PORT=" + std::to_string(rtspPort),
                                        "QP_CHECK_INTER=1s"};
        const char* names[] = {"A", "B"};
        for (int i = 0; i < instances; ++i) {
            env.push_back(std::string("QP_") + names[i] + "_MAIN=" + std::to_string(nodes[i]->mainPort));
            env.push_back(std::string("QP_") + names[i] + "_WEB=" + std::to_string(nodes[i]->webPort));
        }
        env.insert(env.end(),
                   {"haproxy", "-db", "-f", std::string(QP_SOURCE_DIR) + "/deploy/haproxy/qproxy.cfg"});
        haproxy = std::make_unique<qptest::SpawnedProcess>();
        ASSERT_TRUE(haproxy->start("/usr/bin/env", env));
        for (int port : {httpsPort, rtspsPort, httpPort, rtspPort})
            ASSERT_TRUE(qptest::waitForPort(port, 20000ms))
                << haproxy->readFile("stdout.txt") << haproxy->readFile("stderr.txt");
    }
    static void stopAll()
    {
        haproxy.reset();
        for (auto& n : nodes)
            if (n->proc->running()) qptest::expectCleanStop(*n->proc);
        nodes.clear();
        sim.reset();
    }
    static std::string haproxyLog()
    {
        return haproxy->readFile("stdout.txt") + haproxy->readFile("stderr.txt");
    }

    // curl that resolves cams.test to 127.0.0.1 and trusts the test CA (nothing else).
    static CommandResult curl(const std::string& args)
    {
        std::vector<int> ports = {httpsPort, httpPort};
        for (const auto& n : nodes) ports.push_back(n->webPort);
        std::string resolve;
        for (int port : ports)
            resolve += " --resolve " + std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1";
        return runCommand("curl -s -m 25 --cacert " + ca.caFile() + resolve + " " + args, 30);
    }
    static std::string https(int port)
    {
        return "https://" + std::string(kHost) + ":" + std::to_string(port) + "/";
    }
    static std::string http(int port)
    {
        return "http://" + std::string(kHost) + ":" + std::to_string(port) + "/";
    }
    // The camera path after the proxy's address.
    static std::string camera() { return "localhost:" + std::to_string(simPort) + "/front"; }

    static inline TestCa ca;
    static inline std::string media;
    static inline int simPort = 0, httpsPort = 0, rtspsPort = 0, httpPort = 0, rtspPort = 0;
    static inline std::unique_ptr<qptest::SpawnedProcess> sim, haproxy;
    static inline std::vector<std::unique_ptr<Instance>> nodes;
};

}  // namespace haptest
