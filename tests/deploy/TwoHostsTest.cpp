// Two hosts, each a network namespace with its own stand-in, QProxy and HAProxy (qproxy.cfg,
// TLS ended there), behind the front balancer (front.cfg) in this namespace: HTTPS pages and
// RTSPS through the front, RTSP viewers spread over both hosts, a browser's pages stay on one
// host, and a host that goes away is taken out. Needs root (namespaces); skipped otherwise.
#include <unistd.h>

#include <thread>

#include "HaproxyFixture.h"

namespace {

using namespace haptest;

// Fixed ports inside each host's namespace: the namespace is private.
constexpr int kSim = 4444, kMain = 10554, kWeb = 10080, kHttps = 8443, kRtsps = 8322, kHttp = 8080,
              kRtsp = 8554;

struct Host {
    std::string ns, addr;
    std::string proxyDir;  // QProxy runs from here (a link to the binary and the web folder)
    qptest::SpawnedProcess sim, proxy, haproxy;

    std::vector<std::string> inNs(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"netns", "exec", ns});
        return args;
    }
};

class TwoHosts : public HaproxyFront {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the two hosts are network namespaces";
        ASSERT_TRUE(ca.make());
        media = QP_MEDIA_DIR;
        const CommandResult made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        const int pid = ::getpid();
        const std::string net =
            "10." + std::to_string(100 + pid % 100) + "." + std::to_string(pid / 100 % 250) + ".";
        for (int i = 0; i < 2; ++i) {
            hosts.push_back(std::make_unique<Host>());
            Host& h = *hosts.back();
            h.ns = "qph" + std::to_string(pid) + (i ? "b" : "a");
            h.addr = net + std::to_string(4 * i + 2);
            const std::string near = net + std::to_string(4 * i + 1);
            const CommandResult r = runCommand(
                "sh -c 'ip netns add " + h.ns + " && ip link add " + h.ns + " type veth peer name " + h.ns +
                    "p && ip link set " + h.ns + "p netns " + h.ns + " && ip addr add " + near + "/30 dev " +
                    h.ns + " && ip link set " + h.ns + " up && ip -n " + h.ns + " addr add " + h.addr +
                    "/30 dev " + h.ns + "p && ip -n " + h.ns + " link set " + h.ns + "p up && ip -n " + h.ns +
                    " link set lo up'",
                20);
            ASSERT_EQ(r.status, 0) << r.output;
            const int simPort = qptest::startSim(
                h.sim, "/usr/sbin/ip",
                h.inNs({QP_SIM_BIN, "--port", std::to_string(kSim), "--users", "admin:secret", "--camera",
                        "front=" + media + "/h264_320x240.h264"}));
            ASSERT_EQ(simPort, kSim) << h.sim.readFile("stderr.txt");
            char tmpl[] = "/tmp/qptest-host.XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            h.proxyDir = tmpl;
            std::filesystem::create_symlink(QP_PROXY_BIN, h.proxyDir + "/QProxy");
            std::filesystem::copy(QP_WEB_DIR, h.proxyDir + "/web", std::filesystem::copy_options::recursive);
            ASSERT_TRUE(h.proxy.start("/usr/sbin/ip",
                                      h.inNs({h.proxyDir + "/QProxy", "-t", std::to_string(kMain), "-w",
                                              std::to_string(kWeb), "localhost:" + std::to_string(kSim), "-u",
                                              "10544", "-i", "-X", std::to_string(kHttps), "-L", "3"})));
            ASSERT_TRUE(h.haproxy.start(
                "/usr/sbin/ip",
                h.inNs({"env", "QP_CERT=" + ca.haproxyPem(), "QP_HTTPS_PORT=" + std::to_string(kHttps),
                        "QP_RTSPS_PORT=" + std::to_string(kRtsps), "QP_HTTP_PORT=" + std::to_string(kHttp),
                        "QP_RTSP_PORT=" + std::to_string(kRtsp), "QP_A_MAIN=" + std::to_string(kMain),
                        "QP_A_WEB=" + std::to_string(kWeb), "QP_CHECK_INTER=1s", "haproxy", "-db", "-f",
                        std::string(QP_SOURCE_DIR) + "/deploy/haproxy/qproxy.cfg"})));
        }
        pickPorts();
        front = std::make_unique<qptest::SpawnedProcess>();
        ASSERT_TRUE(front->start(
            "/usr/bin/env",
            {"QP_BIND=127.0.0.1", "QP_HTTPS_PORT=" + std::to_string(httpsPort),
             "QP_RTSPS_PORT=" + std::to_string(rtspsPort), "QP_HTTP_PORT=" + std::to_string(httpPort),
             "QP_RTSP_PORT=" + std::to_string(rtspPort), "QP_H1_ADDR=" + hosts[0]->addr,
             "QP_H2_ADDR=" + hosts[1]->addr, "QP_HOST_HTTPS_PORT=" + std::to_string(kHttps),
             "QP_HOST_RTSPS_PORT=" + std::to_string(kRtsps), "QP_HOST_HTTP_PORT=" + std::to_string(kHttp),
             "QP_HOST_RTSP_PORT=" + std::to_string(kRtsp), "QP_CHECK_INTER=1s", "haproxy", "-db", "-f",
             std::string(QP_SOURCE_DIR) + "/deploy/haproxy/front.cfg"}));
        ASSERT_TRUE(qptest::waitForPort(rtspPort, 20000ms)) << front->readFile("stdout.txt");
        // Both hosts' health checks pass before the tests start.
        for (int i = 0; i < 100 && hostsAnswering() < 2; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_EQ(hostsAnswering(), 2) << front->readFile("stdout.txt");
    }
    void TearDown() override
    {
        front.reset();
        for (auto& h : hosts) {
            h->haproxy.stop();
            h->proxy.stop();
            h->sim.stop();
            runCommand("ip netns del " + h->ns, 10);
            std::error_code ec;
            if (!h->proxyDir.empty()) std::filesystem::remove_all(h->proxyDir, ec);
        }
        hosts.clear();
    }
    // Hosts whose HAProxy answers an RTSP OPTIONS on its plain main port.
    static int hostsAnswering()
    {
        int n = 0;
        for (const auto& h : hosts) {
            const CommandResult r =
                runCommand("sh -c \"printf 'OPTIONS * RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n' | "
                           "curl -s -m 2 telnet://" +
                               h->addr + ":" + std::to_string(kRtsp) + "\"",
                           5);
            n += r.output.starts_with("RTSP/1.0 200");
        }
        return n;
    }
    // Each host's stand-in listens on the same port in its namespace: one path for both.
    static inline const std::string hostCamera = "localhost:" + std::to_string(kSim) + "/front";

    static inline std::vector<std::unique_ptr<Host>> hosts;
    static inline std::unique_ptr<qptest::SpawnedProcess> front;
};

// TLS ends on the host, so the page carries the HSTS line of -X; a plain page is redirected.
TEST_F(TwoHosts, HttpsThroughTheFrontEndsOnTheHost)
{
    CommandResult r = curl("-i '" + https(httpsPort) + "auth.html'");
    EXPECT_NE(r.output.find("strict-transport-security: max-age=31536000\r\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("id=\"login\""), std::string::npos);
    r = curl("-i '" + http(httpPort) + "auth.html'");
    EXPECT_NE(r.output.find("location: https://cams.test:" + std::to_string(kHttps) + "/\r\n"),
              std::string::npos)
        << r.output;
    // A browser's pages (one address) stay on one host, and so its web session works.
    const std::string jar = hosts[0]->proxyDir + "/cookies.txt";
    r = curl("-b " + jar + " -c " + jar + " '" + https(httpsPort) + "streams.html?publicauth=admin:secret'");
    const size_t at = r.output.find("data-ses=\"");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string ses = r.output.substr(at + 10, r.output.find('"', at + 10) - at - 10);
    for (int i = 0; i < 4; ++i) {
        r = curl("-b " + jar + " -c " + jar + " '" + https(httpsPort) + "view.html?ses=" + ses +
                 "&src=front'");
        EXPECT_NE(r.output.find("320 &times; 240"), std::string::npos) << r.output.substr(0, 600);
    }
}

// RTSPS through the front plays; RTSP connections spread over both hosts; with one host's
// HAProxy gone, new viewers play on the other.
TEST_F(TwoHosts, ViewersSpreadAndAHostCanGo)
{
    const std::string out = hosts[0]->proxyDir + "/rtsps.md5";
    const CommandResult r =
        runCommand("ffmpeg -nostdin -v error -y -rtsp_transport tcp -i 'rtsps://admin:secret@127.0.0.1:" +
                       std::to_string(rtspsPort) + "/" + hostCamera + "' -map 0:v -t 1 -f framemd5 " + out,
                   40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GE(videoFrames(out), 20u);
    std::vector<std::unique_ptr<qptest::TcpClient>> viewers;
    int played = 0;
    for (int i = 0; i < 8; ++i) {
        auto v = std::make_unique<qptest::TcpClient>();
        ASSERT_TRUE(v->connect(rtspPort));
        v->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        played += v->readUntil("\r\n\r\n", 5000ms).starts_with("RTSP/1.0 200");
        viewers.push_back(std::move(v));
    }
    EXPECT_EQ(played, 8);
    for (const auto& h : hosts) {
        const CommandResult ss =
            runCommand("ip netns exec " + h->ns +
                           " ss -Htn state established '( dport = :" + std::to_string(kMain) + " )' | wc -l",
                       10);
        EXPECT_GE(std::atoi(ss.output.c_str()), 3) << h->ns << " has too few of the 8 connections";
    }
    hosts[0]->haproxy.stop();
    for (int i = 0; i < 4; ++i) {
        const std::string file = hosts[1]->proxyDir + "/after" + std::to_string(i) + ".md5";
        const CommandResult p = runCommand(
            "ffmpeg -nostdin -v error -y -rtsp_transport tcp -i 'rtsp://admin:secret@127.0.0.1:" +
                std::to_string(rtspPort) + "/" + hostCamera + "' -map 0:v -t 1 -f framemd5 " + file,
            40);
        EXPECT_EQ(p.status, 0) << p.output;
        EXPECT_GE(videoFrames(file), 20u) << i;
    }
}

}  // namespace
