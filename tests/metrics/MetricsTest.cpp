// The metrics library: the exposition text, the bounded camera table, listen addresses, the
// listener's answers, and promtool's verdict on the whole exposition.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "TestSupport.h"
#include "metrics/CameraTable.h"
#include "metrics/Exposition.h"
#include "metrics/MetricsServer.h"
#include "metrics/ProxyMetrics.h"

namespace {

using namespace std::chrono_literals;

TEST(Exposition, FamiliesSamplesAndEscapes)
{
    metrics::Exposition out;
    out.family("x_bytes_total", "counter", "Back\\slash and\nnewline \"kept\".");
    out.sample("x_bytes_total", {{"camera", "a\"b\\c\nd"}, {"server", "s"}}, uint64_t(18446744073709551615u));
    out.sample("x_bytes_total", {}, int64_t(-3));
    out.single("x_seconds", "gauge", "h", 0.25);
    EXPECT_EQ(out.text(), "# HELP x_bytes_total Back\\\\slash and\\nnewline \"kept\".\n"
                          "# TYPE x_bytes_total counter\n"
                          "x_bytes_total{camera=\"a\\\"b\\\\c\\nd\",server=\"s\"} 18446744073709551615\n"
                          "x_bytes_total -3\n"
                          "# HELP x_seconds h\n# TYPE x_seconds gauge\nx_seconds 0.25\n");
}

std::string rowsText(const metrics::CameraTable& t)
{
    std::string s;
    for (const auto& r : t.snapshot()) s += r.server + "/" + r.camera + "=" + std::to_string(r.viewers) + " ";
    return s;
}

TEST(CameraTable, RowsAreBoundedAndReused)
{
    metrics::CameraTable t(3);
    const int front = t.enter("srv", "front");
    EXPECT_EQ(t.enter("SRV", "Front"), front);  // names compare as the proxy's do: any case
    const int back = t.enter("srv", "back");
    EXPECT_NE(back, front);
    const int gps = t.enter("srv", "gps");
    // A hostile client's names: every further camera lands in the one overflow row.
    for (int i = 0; i < 10000; ++i)
        EXPECT_EQ(t.enter("srv", "cam" + std::to_string(i)), metrics::CameraTable::kOverflowRow);
    EXPECT_EQ(rowsText(t), "srv/front=2 srv/back=1 srv/gps=1 _other/_other=10000 ");
    for (int i = 0; i < 10000; ++i) t.leave(metrics::CameraTable::kOverflowRow);
    // A camera nobody watches keeps its row (showing 0) until a new camera needs it.
    t.leave(back);
    EXPECT_EQ(rowsText(t), "srv/front=2 srv/back=0 srv/gps=1 _other/_other=0 ");
    EXPECT_EQ(t.enter("other", "hevc"), back);
    EXPECT_EQ(rowsText(t), "srv/front=2 other/hevc=1 srv/gps=1 _other/_other=0 ");
    t.leave(gps);
    // Names are cut, so that a label value cannot be longer than the cut either.
    const std::string longName(500, 'x');
    t.enter(longName, longName);
    for (const auto& r : t.snapshot()) EXPECT_LE(r.camera.size(), metrics::CameraTable::kNameMax);
}

// More threads than shards, each adding from its own shard: the reading is the exact sum.
TEST(ShardedCounter, SumsWhatEveryThreadAdded)
{
    metrics::ShardedCounter c;
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t <= 2 * metrics::ShardedCounter::kShards + 3; ++t)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 1000; ++i) c.add(t);
        });
    for (std::thread& t : threads) t.join();
    const uint64_t n = 2 * metrics::ShardedCounter::kShards + 3;
    EXPECT_EQ(c.get(), 1000 * n * (n + 1) / 2);
}

TEST(ListenAddress, Forms)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    for (const Case& c : {Case{"9464", true, "127.0.0.1", "9464"}, Case{":9464", true, "127.0.0.1", "9464"},
                          Case{"0.0.0.0:80", true, "0.0.0.0", "80"}, Case{"[::1]:9464", true, "::1", "9464"},
                          Case{"localhost:1", true, "localhost", "1"}, Case{"host:", false, "", ""},
                          Case{"host:x1", false, "", ""}, Case{"70000", false, "", ""},
                          Case{"[::1]9464", false, "", ""}, Case{"", false, "", ""}}) {
        metrics::ListenAddress a;
        EXPECT_EQ(metrics::parseListenAddress(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        }
    }
}

std::string ask(int port, const std::string& request)
{
    qptest::TcpClient c;
    if (!c.connect(port)) return "no connection";
    c.send(request);
    return c.readFor(5000ms);
}

TEST(MetricsServer, AnswersOverLoopback)
{
    std::atomic<bool> healthy{true};
    metrics::MetricsServer server([] { return std::string("a_total 1\n"); }, [&] { return healthy.load(); });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", "0"}, error)) << error;
    const int port = server.port();

    const std::string scrape = ask(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200 OK\r\n")) << scrape;
    EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_TRUE(scrape.ends_with("\r\n\r\na_total 1\n")) << scrape;
    EXPECT_TRUE(ask(port, "HEAD /metrics HTTP/1.1\r\n\r\n").ends_with("Connection: close\r\n\r\n"));
    EXPECT_TRUE(ask(port, "GET /healthz HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    healthy = false;
    EXPECT_TRUE(ask(port, "GET /healthz HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(ask(port, "GET /metricsx HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(ask(port, "POST /metrics HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 405 "));
    // A header that never ends is cut at the size limit and answered; the next client is served.
    EXPECT_TRUE(ask(port, "GET /metrics " + std::string(20000, 'a')).starts_with("HTTP/1.1 "));
    qptest::TcpClient silent;
    ASSERT_TRUE(silent.connect(port));
    EXPECT_TRUE(ask(port, "GET /metrics HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    server.stop();
}

// The whole proxy exposition after a hostile client had 10,000 cameras played: bounded in
// size, and clean for promtool.
TEST(ProxyExposition, BoundedAndAcceptedByPromtool)
{
    for (int i = 0; i < 10000; ++i)
        metrics::cameras.enter("srv", "hostile-" + std::to_string(i) + std::string(80, 'z'));
    metrics::proxy.bytes[size_t(metrics::Transport::Udp)].add(1234);
    const std::string text = metrics::renderProxy({});
    EXPECT_LT(text.size(), 32u * 1024) << "100 camera rows and the fixed families";
    EXPECT_NE(text.find("qproxy_camera_viewers{server=\"_other\",camera=\"_other\"} " +
                        std::to_string(10000 - metrics::cameras.capacity())),
              std::string::npos);
    EXPECT_NE(text.find("qproxy_sent_bytes_total{transport=\"udp\"} 1234\n"), std::string::npos);
    EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
    const qptest::CommandResult lint = qptest::runCommandWithInput("promtool check metrics", 30, text);
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "");
}

}  // namespace
