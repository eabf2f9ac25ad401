// The real Prometheus scraping QProxy and qturnserver once a second, queried through its
// HTTP API while real players (ffmpeg over TCP and UDP, a WebSocket player) and TURN clients
// come and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CleanStop.h"
#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"
#include "TurnProcess.h"

namespace {

using namespace std::chrono_literals;
using qptest::runCommand;

// Players and clients run under `timeout`, started from its own temporary directory.
std::unique_ptr<qptest::SpawnedProcess> spawn(int seconds, const std::vector<std::string>& command)
{
    // The first argument `timeout` takes is its limit in seconds, so spawn(120, {"ffmpeg", ...})
    // runs `timeout 120 ffmpeg ...` and a hung player ends by itself. A failed start is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller gets
    // a non-null object either way.
    auto p = std::make_unique<qptest::SpawnedProcess>();
    std::vector<std::string> args = {std::to_string(seconds)};
    args.insert(args.end(), command.begin(), command.end());
    EXPECT_TRUE(p->start("/usr/bin/timeout", args));
    return p;
}

// One set of servers is shared by the whole suite: gtest builds a new fixture object for each
// test, but the static members stay. Counters therefore carry over from test to test, so a test
// compares with a reading taken earlier or asks for "at least", while gauges have to come back to
// 0 when a test's clients have gone.
class PrometheusScrape : public ::testing::Test {
protected:
    // Runs once, in dependency order: the simulator's port goes into the proxy's arguments, and
    // both metrics ports go into the Prometheus configuration. A failing ASSERT returns from here
    // at once and leaves the later pointers null, which the teardown allows for.
    static void SetUpTestSuite()
    {
        const std::string media = QP_MEDIA_DIR;
        const auto made = runCommand(std::string("bash ") + QP_MAKE_MEDIA + " " + media, 120);
        ASSERT_EQ(made.status, 0) << made.output;
        sim = new qptest::SpawnedProcess;
        // Port 0 leaves the choice to the system; the port really in use comes back as the return
        // value, and the players' URLs need it.
        simPort = qptest::startSim(*sim, QP_SIM_BIN,
                                   {"--port", "0", "--users", "admin:secret", "--camera",
                                    "front=" + media + "/h264_320x240.h264", "--audio",
                                    "front=" + media + "/pcma_8k.alaw,pcma", "--report-interval", "1"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");

        proxyPort = qptest::freeLoopbackPort();
        proxyMetricsPort = qptest::freeLoopbackPort();
        const std::string port = std::to_string(proxyPort);
        proxy = new qptest::SpawnedProcess;
        // The variable is set only around the proxy's start, so that processes started later do
        // not see it. The result is kept in `started` because an ASSERT placed before unsetenv
        // could return and leave the variable set.
        setenv("QPROXY_METRICS", ("127.0.0.1:" + std::to_string(proxyMetricsPort)).c_str(), 1);
        // -t and -w get the same port: the RTSP players and the WebSocket player all connect to
        // proxyPort.
        const bool started =
            proxy->start(QP_PROXY_BIN, {"-t", port, "-w", port, "localhost:" + std::to_string(simPort), "-u",
                                        std::to_string(qptest::freeLoopbackPort()), "-L", "3"});
        unsetenv("QPROXY_METRICS");
        ASSERT_TRUE(started);
        ASSERT_TRUE(qptest::waitForPort(proxyMetricsPort, 10000ms)) << proxy->readFile("stdout.txt");

        turnPort = qptest::freeLoopbackPort();
        turnMetricsPort = qptest::freeLoopbackPort();
        turn = new qturntest::TurnProcess;
        // Must be written before start(). The user and password here are the ones the TURN test
        // passes to its client, so change them together.
        turn->writeFile("qturnserver.yaml", "publicIP: 127.0.0.1\nusers: alice=secret1\nrealm: example.org\n"
                                            "log: info\nport: " +
                                                std::to_string(turnPort) +
                                                "\nmetricsPort: " + std::to_string(turnMetricsPort) + "\n");
        ASSERT_TRUE(turn->start());
        ASSERT_TRUE(qptest::waitForPort(turnMetricsPort, 10000ms)) << turn->output();

        promPort = qptest::freeLoopbackPort();
        // Configuration and storage in a directory of the suite's own (named after the process).
        promDir = std::filesystem::temp_directory_path() / ("qp-metrics-prom." + std::to_string(getpid()));
        std::filesystem::create_directories(promDir);
        prom = new qptest::SpawnedProcess;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before Prometheus is started to read it.
        std::ofstream(promDir / "prometheus.yml")
            << ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                "  - job_name: qproxy\n    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(proxyMetricsPort) +
                "']\n  - job_name: qturnserver\n    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(turnMetricsPort) + "']\n");
        ASSERT_TRUE(
            prom->start("/usr/bin/prometheus",
                        {"--config.file=" + (promDir / "prometheus.yml").string(),
                         "--storage.tsdb.path=" + (promDir / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"}));
        // `up` is 1 for a target whose last scrape succeeded, and there are two jobs with one
        // target each, hence 2. Waiting here means that a test may query either server's metrics
        // straight away.
        ASSERT_TRUE(eventually(
            "sum(up)", [](double v) { return v == 2; }, 60s))
            << prom->readFile("stderr.txt");
    }
    static void TearDownTestSuite()
    {
        // The proxy is stopped and checked first, while the simulator and Prometheus still exist.
        // It is null when the setup gave up early.
        if (proxy) qptest::expectCleanStop(*proxy);
        delete turn;
        for (auto* p : {prom, proxy, sim}) delete p;
        prom = proxy = sim = nullptr;
        turn = nullptr;
        std::error_code ec;
        // Comes after the delete of Prometheus, whose storage lies in this directory. The path is
        // empty if the setup never got that far, and the error_code overload keeps a failed
        // removal from throwing.
        if (!promDir.empty()) std::filesystem::remove_all(promDir, ec);
    }

    // The value of an instant query's first sample, NaN when it has none.
    static double query(const std::string& promql)
    {
        // The query stands in single quotes for the shell, so it may contain double quotes, as in
        // camera="front", but no single quote.
        const auto r = runCommand("curl -s -G --max-time 5 http://127.0.0.1:" + std::to_string(promPort) +
                                      "/api/v1/query --data-urlencode 'query=" + promql + "'",
                                  10);
        // A sample looks like "value":[12.5,"4"], time first. The search skips to the comma, then
        // to the next quote, and atof reads 4 and stops at the closing quote. An empty result or a
        // failed request has no such text and gives NaN.
        const size_t at = r.output.find("\"value\":[");
        if (at == std::string::npos) return std::nan("");
        const size_t open = r.output.find('"', r.output.find(',', at));
        return open == std::string::npos ? std::nan("") : std::atof(r.output.c_str() + open + 1);
    }
    // Polls the query (Prometheus scrapes once a second) until its value passes the check.
    static bool eventually(const std::string& promql, const std::function<bool(double)>& ok,
                           std::chrono::seconds limit = 30s)
    {
        // The check also sees NaN while a series is missing; comparisons with NaN are false, so
        // polling simply goes on. The deadline is tested only before a query, so the last one can
        // end a little after it.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (ok(query(promql))) return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }
    static std::string rtsp(const std::string& cred)
    {
        return "rtsp://" + cred + "@127.0.0.1:" + std::to_string(proxyPort) +
               "/localhost:" + std::to_string(simPort) + "/front";
    }
    static std::unique_ptr<qptest::SpawnedProcess> ffmpeg(const char* transport)
    {
        // The null output decodes the stream and throws the result away, so the player keeps
        // reading until it is stopped or its 120 seconds are over.
        return spawn(120, {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", transport, "-i",
                           rtsp("admin:secret"), "-f", "null", "-"});
    }

    // Null until the setup creates them, so the teardown can run after a setup that stopped
    // halfway.
    static inline qptest::SpawnedProcess *sim = nullptr, *proxy = nullptr, *prom = nullptr;
    static inline qturntest::TurnProcess* turn = nullptr;
    static inline std::filesystem::path promDir;
    static inline int simPort = 0, proxyPort = 0, proxyMetricsPort = 0, turnPort = 0, turnMetricsPort = 0,
                      promPort = 0;
};

auto equals(double want)
{
    // `want` is captured by value because the lambda outlives this call. NaN equals nothing, so
    // equals(0) needs a sample that really reads 0; a series that vanished does not pass.
    return [want](double v) { return v == want; };
}

TEST_F(PrometheusScrape, ViewersPerCameraAndTransportComeAndGo)
{
    // Has to be a number even before the first player: were the series missing, this would be NaN
    // and the comparison with it below would fail.
    const double bytesBefore = query("sum(qproxy_sent_bytes_total)");
    std::vector<std::unique_ptr<qptest::SpawnedProcess>> players;
    players.push_back(ffmpeg("tcp"));
    players.push_back(ffmpeg("tcp"));
    players.push_back(ffmpeg("udp"));
    players.push_back(spawn(120, {"env", std::string("NODE_PATH=") + QP_NODE_MODULES, "node",
                                  std::string(QP_TEST_DIR) + "/ws_viewer.js", std::to_string(proxyPort),
                                  std::to_string(simPort), "front", "110"}));

    // Two TCP players, one UDP and one WebSocket make 4. Only this total is polled; the split by
    // transport is read once it has been reached.
    EXPECT_TRUE(eventually("sum(qproxy_camera_viewers{camera=\"front\"})", equals(4), 60s));
    EXPECT_EQ(query("qproxy_viewers{transport=\"tcp\"}"), 2);
    EXPECT_EQ(query("qproxy_viewers{transport=\"udp\"}"), 1);
    EXPECT_EQ(query("qproxy_viewers{transport=\"websocket\"}"), 1);
    EXPECT_EQ(query("qproxy_connections{kind=\"websocket\"}"), 1);
    // Media flows on every transport, and keeps flowing.
    for (const char* t : {"tcp", "udp", "websocket"}) {
        const std::string q = std::string("qproxy_sent_bytes_total{transport=\"") + t + "\"}";
        // The first reading only sets the mark; a later scrape must exceed it, which a counter
        // that rose once and then stood still would not do.
        const double first = query(q);
        EXPECT_TRUE(eventually(q, [first](double v) { return v > first; })) << t;
    }
    EXPECT_GT(query("sum(qproxy_sent_bytes_total)"), bytesBefore);
    EXPECT_GE(query("qproxy_upstream_links"), 4);

    players.clear();  // every player stopped
    EXPECT_TRUE(eventually("sum(qproxy_camera_viewers{camera=\"front\"})", equals(0)));
    EXPECT_TRUE(eventually("sum(qproxy_viewers)", equals(0)));
    EXPECT_TRUE(eventually("qproxy_upstream_links", equals(0)));
    // A counter does not fall when the players leave, so the four sessions stay visible here; "at
    // least" leaves room for sessions from other tests.
    EXPECT_GE(query("sum(qproxy_viewer_sessions_ended_total)"), 4);
}

TEST_F(PrometheusScrape, WrongPasswordRaisesRefusedLinks)
{
    const double before = query("qproxy_upstream_links_opened_total{outcome=\"refused\"}");
    // The series must exist before anything is refused. With NaN the check below could not succeed
    // and would only run into its time limit.
    ASSERT_FALSE(std::isnan(before));
    const auto probe = runCommand("ffprobe -v error -rtsp_transport tcp '" + rtsp("admin:wrong") + "'", 30);
    EXPECT_NE(probe.status, 0) << probe.output;
    // At least one more, not exactly one, as a client may try more than once.
    EXPECT_TRUE(eventually("qproxy_upstream_links_opened_total{outcome=\"refused\"}",
                           [before](double v) { return v >= before + 1; }));
    EXPECT_GE(query("qproxy_requests_refused_total{status=\"401\"}"), 1);
}

TEST_F(PrometheusScrape, TurnAllocationsFollowTheClient)
{
    const double created = query("sum(qturn_allocations_created_total)");
    ASSERT_FALSE(std::isnan(created));
    const int peerPort = qptest::freeLoopbackPort();
    auto peer = spawn(120, {"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peerPort)});
    // Two allocations held for several seconds: 40 messages each, 100 ms apart.
    auto client = spawn(120, {"turnutils_uclient",
                              "-t",
                              "-c",
                              "-u",
                              "alice",
                              "-w",
                              "secret1",
                              "-e",
                              "127.0.0.1",
                              "-r",
                              std::to_string(peerPort),
                              "-m",
                              "2",
                              "-n",
                              "60",
                              "-z",
                              "100",
                              "-p",
                              std::to_string(turnPort),
                              "127.0.0.1"});
    // Polled while the client is still running: after waitExit the allocations may already be gone
    // and the gauge would never be seen at 2.
    EXPECT_TRUE(eventually("sum(qturn_allocations)", equals(2), 60s));
    EXPECT_TRUE(client->waitExit(90000ms));
    EXPECT_TRUE(eventually("sum(qturn_allocations)", equals(0)));
    // The gauge is back at 0, but the created total keeps both allocations: with 5 before the test
    // it must now read 7 or more.
    EXPECT_GE(query("sum(qturn_allocations_created_total)"), created + 2);
    EXPECT_GT(query("qturn_relayed_packets_total{direction=\"to_peer\"}"), 0);
    // Bytes from the peer are counted only if it answers, so `peer` must stay alive while the
    // client sends.
    EXPECT_GT(query("qturn_relayed_bytes_total{direction=\"from_peer\"}"), 0);

    // The client's own result is ignored; what counts is the failure total the server reports.
    runCommand("turnutils_uclient -t -c -u alice -w wrong -e 127.0.0.1 -r " + std::to_string(peerPort) +
                   " -n 1 -p " + std::to_string(turnPort) + " 127.0.0.1",
               30);
    EXPECT_TRUE(eventually("qturn_auth_failures_total", [](double v) { return v >= 1; }));
}

// Both expositions as served, through promtool's checks.
TEST_F(PrometheusScrape, PromtoolAcceptsBothExpositions)
{
    for (const int port : {proxyMetricsPort, turnMetricsPort}) {
        const auto r = runCommand("curl -sf --max-time 5 http://127.0.0.1:" + std::to_string(port) +
                                      "/metrics | promtool check metrics",
                                  30);
        EXPECT_EQ(r.status, 0) << port << ": " << r.output;
        // Empty output is required besides status 0, so a mere remark from promtool fails the test
        // too.
        EXPECT_EQ(r.output, "") << port;
    }
    // The body is dropped and only the status code printed, so the output is exactly the three
    // digits; without a connection curl prints 000.
    const auto health = runCommand("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                       std::to_string(proxyMetricsPort) + "/healthz",
                                   10);
    EXPECT_EQ(health.output, "200");
}

}  // namespace
