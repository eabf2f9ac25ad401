// RTSP control through the real proxy to the qss-sim stand-in: DESCRIBE answers for
// missing or wrong credentials, unknown and offline cameras; the player's connection
// and the upstream link ending together; and the QRPLAY frames the proxy sends, byte
// for byte, as the stand-in's record shows them. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qptest::Millis;

constexpr char kUserAgent[] = "h4-control-test";

// One stand-in on a port of its own, recording into its directory.
class Sim {
public:
    explicit Sim(std::vector<std::string> extra = {})
    {
        const std::string media = QP_MEDIA_DIR;
        std::vector<std::string> args = {"--port",          "0",
                                         "--users",         "admin:secret",
                                         "--camera",        "front=" + media + "/h264_320x240.h264",
                                         "--offline",       "back",
                                         "--record",        "frames.jsonl",
                                         "--record-secrets"};
        args.insert(args.end(), extra.begin(), extra.end());
        port_ = qptest::startSim(proc_, QP_SIM_BIN, args);
    }
    int port() const { return port_; }
    std::string record() const { return proc_.readFile("frames.jsonl"); }

private:
    qptest::SpawnedProcess proc_;
    int port_ = 0;
};

struct Frame {
    int link;
    std::string name, hex;
};

std::string member(const std::string& line, const std::string& key)
{
    const std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// Frames the stand-in received, and the events it recorded ("empty frame", "close").
std::vector<Frame> framesIn(const std::string& record, int link, std::vector<std::string>* events = nullptr)
{
    std::vector<Frame> out;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        if (std::atoi(member(line, "link").c_str()) != link) continue;
        if (member(line, "dir") == "in") out.push_back({link, member(line, "name"), member(line, "hex")});
        if (events && !member(line, "event").empty()) events->push_back(member(line, "event"));
    }
    return out;
}

int lastLink(const std::string& record)
{
    int link = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (member(line, "event") == "open") link = std::atoi(member(line, "link").c_str());
    return link;
}

// Events of the link once the stand-in recorded its close (or after the limit).
std::vector<std::string> eventsWhenClosed(const Sim& sim, int link, Millis limit = 5s)
{
    std::vector<std::string> events;
    for (auto i = limit / 50ms; i > 0; --i) {
        events.clear();
        framesIn(sim.record(), link, &events);
        if (!events.empty() && events.back() == "close") break;
        std::this_thread::sleep_for(50ms);
    }
    return events;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A request with CRLF line ends; auth is "user:password" in Basic form (or empty).
std::string request(const std::string& method, const std::string& u, int cseq, const std::string& auth,
                    const std::string& extra = "")
{
    std::string r = method + " " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                    "\r\nUser-Agent: " + kUserAgent + "\r\n";
    if (!auth.empty()) r += "Authorization: Basic " + auth + "\r\n";
    return r + extra + "\r\n";
}

// The media fixtures (made once, kept in the build tree).
bool makeMedia()
{
    const std::string cmd =
        std::string("timeout 300 bash ") + QP_MAKE_MEDIA + " " + QP_MEDIA_DIR + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class RtspControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mediaReady = makeMedia();
        port = qptest::freeLoopbackPort();
        const std::string p = std::to_string(port);
        proxy = new qptest::SpawnedProcess;
        // -E 1 -e 3: a missing source is answered 404 after 1 s and dropped after 3 s.
        proxyUp =
            proxy->start(QP_PROXY_BIN, {"-t", p, "-w", p, "-u", std::to_string(qptest::freeLoopbackPort()),
                                        "-E", "1", "-e", "3"}) &&
            qptest::waitForPort(port, 10s);
        // The proxy reads intro clips from intro/ beside itself.
        std::error_code ec;
        std::filesystem::copy(std::string(QP_SOURCE_DIR) + "/intro", proxy->dir() + "/intro", ec);
    }
    static void TearDownTestSuite()
    {
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(mediaReady) << "tools/make-media.sh failed";
        ASSERT_TRUE(proxyUp) << "QProxy did not start";
    }

    static std::string url(const Sim& sim, const std::string& camera)
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/localhost:" + std::to_string(sim.port()) + "/" +
               camera;
    }

    static bool mediaReady;
    static bool proxyUp;
    static int port;
    static qptest::SpawnedProcess* proxy;
};
bool RtspControl::mediaReady = false;
bool RtspControl::proxyUp = false;
int RtspControl::port = 0;
qptest::SpawnedProcess* RtspControl::proxy = nullptr;

const std::string kAdminSecret = "YWRtaW46c2VjcmV0";  // admin:secret
const std::string kAdminWrong = "YWRtaW46d3Jvbmc=";   // admin:wrong

TEST_F(RtspControl, DescribeAnswers)
{
    Sim sim;
    ASSERT_GT(sim.port(), 0);
    struct Case {
        const char* name;
        std::string camera, auth, statusLine;
    } cases[] = {
        {"no credentials", "front", "", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"},
        {"wrong password", "front", kAdminWrong, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"},
        {"unknown camera", "nowhere", kAdminSecret, "RTSP/1.0 404 Source not found\r\nCSeq: 1\r\n"},
        {"online camera", "front", kAdminSecret,
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"},
    };
    for (const auto& c : cases) {
        qptest::TcpClient player;
        ASSERT_TRUE(player.connect(port)) << c.name;
        player.send(request("DESCRIBE", url(sim, c.camera), 1, c.auth));
        const std::string reply = player.readUntil("\r\n\r\n", 5s);
        EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << ": " << reply;
        if (c.statusLine.find("401") != std::string::npos) {
            EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"QProxy\"\r\n"), std::string::npos)
                << c.name;
        }
    }
}

TEST_F(RtspControl, OfflineCameraIsAnswered404ThenDropped)
{
    Sim sim;
    ASSERT_GT(sim.port(), 0);
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port));
    player.send(request("DESCRIBE", url(sim, "back"), 1, kAdminSecret));
    const std::string reply = player.readUntil("404 Not found", 5s);
    EXPECT_NE(reply.find("RTSP/1.0 404 Not found\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(player.waitClosed(8s));
}

// DESCRIBE, SETUP (interleaved) and PLAY; the reply to PLAY is consumed.
void play(qptest::TcpClient& player, const std::string& u)
{
    player.send(request("DESCRIBE", u, 1, kAdminSecret));
    const std::string described = player.readUntil("a=control:video", 5s);
    ASSERT_NE(described.find("m=video 0 RTP/AVP 99\r\n"), std::string::npos) << described;
    const std::string base = u + (u.ends_with("/") ? "" : "/");
    player.send(request("SETUP", base + "video", 2, kAdminSecret,
                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    const std::string setup = player.readUntil("\r\n\r\n", 5s);
    ASSERT_NE(setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc="), std::string::npos) << setup;
    player.send(request("PLAY", base, 3, kAdminSecret));
    const std::string played = player.readUntil("rtptime=10000\r\n\r\n", 5s);
    ASSERT_TRUE(played.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << played;
}

TEST_F(RtspControl, StandInClosingMidStreamEndsThePlayer)
{
    Sim sim({"--fault", "close_after_frames=40"});
    ASSERT_GT(sim.port(), 0);
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port));
    play(player, url(sim, "front"));
    EXPECT_TRUE(player.waitClosed(10s));
}

TEST_F(RtspControl, PlayerLeavingMidStreamEndsTheLink)
{
    Sim sim;
    ASSERT_GT(sim.port(), 0);
    {
        qptest::TcpClient player;
        ASSERT_TRUE(player.connect(port));
        play(player, url(sim, "front"));
        EXPECT_NE(player.readFor(500ms).find('$'), std::string::npos);  // media flows
    }
    const std::vector<std::string> events = eventsWhenClosed(sim, lastLink(sim.record()));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "empty frame");
    EXPECT_EQ(events.back(), "close");
}

TEST_F(RtspControl, IntroPlaysBeforeTheLiveStream)
{
    Sim sim;
    ASSERT_GT(sim.port(), 0);
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port));
    const std::string u = url(sim, "front?intro=welcome");
    player.send(request("DESCRIBE", u, 1, kAdminSecret));
    const std::string described = player.readUntil("a=control:video", 5s);
    // The intro's own parameter sets (160x120 baseline) describe the stream first.
    EXPECT_NE(described.find("profile-level-id=42C00A;"), std::string::npos) << described;
    player.send(request("SETUP", u + "/video", 2, kAdminSecret,
                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    player.readUntil("\r\n\r\n", 5s);
    player.send(request("PLAY", u + "/", 3, kAdminSecret));
    EXPECT_NE(player.readFor(1500ms).find('$'), std::string::npos);
    std::string log;
    for (int i = 0; i < 40 && log.find("<<< Done Inserting Intro") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = proxy->readFile("QPRX.log");
    }
    EXPECT_NE(log.find(">>> Inserting Intro Data"), std::string::npos);
    EXPECT_NE(log.find(">>> Resending original INFO & INIT"), std::string::npos);
    EXPECT_EQ(log.find("Intro file"), std::string::npos);  // every file was found
}

TEST_F(RtspControl, UpstreamBytesOfAWholeSession)
{
    Sim sim({"--report-interval", "0"});
    ASSERT_GT(sim.port(), 0);
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port));
    play(player, url(sim, "front?cam=2&prof=1"));
    const int link = lastLink(sim.record());

    // The keep-alive goes out 15 s after the link opened; keep reading the media meanwhile.
    bool keepAlive = false;
    for (int i = 0; i < 50 && !keepAlive; ++i) {
        player.readFor(500ms);
        for (const Frame& f : framesIn(sim.record(), link)) keepAlive |= f.name == "PLAYER_REPORT";
    }
    EXPECT_TRUE(keepAlive);
    player.send(request("TEARDOWN", url(sim, "front?cam=2&prof=1") + "/", 4, kAdminSecret));
    EXPECT_TRUE(player.waitClosed(5s));  // TEARDOWN ends the connection
    std::this_thread::sleep_for(200ms);

    const std::string ua = std::string("QProxy.2.3.1.0.L.") + kUserAgent;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PLAYER_INFO", "000000" + hex(std::string(1, char(ua.size() + 5))) + "01000000" +
                            hex(std::string(1, char(ua.size()))) + hex(ua)},
        {"AUTHENTICATE", "000000180b00000005" + hex("admin") + "00000006" + hex("secret") + "00000000"},
        {"VIEWER_TYPE_MSG", "000000026408"},  // the stand-in is newer than 3.12.42: RTSP viewer
        {"STREAM_REQUEST", "0000000b020100000005" + hex("front")},
        {"PASS_THROUGH_V2", "00000004fe060102"},  // camera 2
        {"PASS_THROUGH_V2", "00000004fe050101"},  // profile 1
        {"STARTSTREAMING", "0000000109"},
        {"PLAYER_REPORT", "000000090500000000"
                          "00000000"},
        {"STOPSTREAMING", "000000010a"},
    };
    std::vector<std::string> events;
    const std::vector<Frame> got = framesIn(sim.record(), link, &events);
    ASSERT_EQ(got.size(), expected.size()) << sim.record();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, expected[i].first) << i;
        EXPECT_EQ(got[i].hex, expected[i].second) << i << " " << got[i].name;
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "empty frame");
    EXPECT_EQ(events.back(), "close");
}

}  // namespace

namespace {

// The shared keep-alive thread ends the session when the server falls silent: checked every 15 s,
// a link without inbound data for more than 30 s is closed, and with it the player's connection.
TEST(RtspKeepAlive, SilentServerEndsTheSession)
{
    Sim sim({"--report-interval", "0", "--no-keepalive-answer"});
    ASSERT_GT(sim.port(), 0);
    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port), "-u",
                                           std::to_string(qptest::freeLoopbackPort())}));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port));
    const std::string u =
        "rtsp://127.0.0.1:" + std::to_string(port) + "/localhost:" + std::to_string(sim.port()) + "/front";
    player.send(request("DESCRIBE", u, 1, kAdminSecret));
    ASSERT_NE(player.readUntil("a=control:video", 5s).find("200 OK"), std::string::npos);
    // Described but not playing: nothing more comes from the server.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(player.waitClosed(25s));  // still open after 25 s (silence is not yet 30 s)
    EXPECT_TRUE(player.waitClosed(30s));
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(after.count(), 29);
    const std::vector<std::string> events = eventsWhenClosed(sim, lastLink(sim.record()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "close");
    EXPECT_NE(proxy.readFile("QPRX.log").find("PING loop detected no inbound data for"), std::string::npos);
}

long residentKb(pid_t pid)
{
    const std::string status = qptest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Players that stop reading but keep their connections open: once each one's window and the
// proxy's send buffer are full, the proxy's media send times out, the connection is shut down,
// and the session ends as it does when a player leaves (the link gets its empty frame and is
// closed). Many at once cost the proxy a bounded amount of memory each, and a player that
// reads meanwhile is served in full.
#ifdef __SANITIZE_ADDRESS__
constexpr long kMemoryScale = 4;  // shadow memory and the allocator's quarantine
#else
constexpr long kMemoryScale = 1;
#endif

struct StallCase {
    int players;
    long kbEach;  // bound on the proxy's resident growth per stalled player
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.players << " stalled";
}

class RtspStalledPlayers : public ::testing::TestWithParam<StallCase> {};

TEST_P(RtspStalledPlayers, SessionsEndAndTheProxyKeepsServing)
{
    const StallCase c = GetParam();
    ASSERT_TRUE(makeMedia()) << "tools/make-media.sh failed";
    Sim sim({"--camera", std::string("big=") + QP_MEDIA_DIR + "/h264_1280x720.h264", "--fast"});
    ASSERT_GT(sim.port(), 0);
    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port), "-u",
                                           std::to_string(qptest::freeLoopbackPort()), "-e", "2,2"}));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    const std::string base =
        "rtsp://127.0.0.1:" + std::to_string(port) + "/localhost:" + std::to_string(sim.port());
    const long idleKb = residentKb(proxy.pid());
    const qptest::Footprint idle = qptest::steadyFootprint(proxy.pid(), 5s);

    std::vector<std::unique_ptr<qptest::TcpClient>> players;
    std::vector<int> links;
    long peakKb = idleKb;
    for (int i = 0; i < c.players; ++i) {
        players.push_back(std::make_unique<qptest::TcpClient>());
        ASSERT_TRUE(players.back()->connect(port, 2s, 4096)) << i;
        ASSERT_NO_FATAL_FAILURE(play(*players.back(), base + "/big")) << i;
        links.push_back(lastLink(sim.record()));
        peakKb = std::max(peakKb, residentKb(proxy.pid()));
    }
    // From here on the players read nothing; one that reads is served meanwhile.
    const qptest::CommandResult reader = qptest::runCommand(
        "ffmpeg -hide_banner -nostdin -v error -rtsp_transport tcp -i 'rtsp://admin:secret@" +
            base.substr(7) + "/front' -t 3 -f null -progress pipe:1 -",
        60);
    peakKb = std::max(peakKb, residentKb(proxy.pid()));
    EXPECT_EQ(reader.status, 0) << reader.output;
    const size_t frames = reader.output.rfind("frame=");
    ASSERT_NE(frames, std::string::npos) << reader.output;
    EXPECT_GE(std::atoi(reader.output.c_str() + frames + 6), 60)
        << reader.output;  // 3 s at 25 frames a second

    // Each player gets what was buffered, then the end of its connection; the proxy stopped each
    // stream upstream (the empty frame) and is back to its idle threads and descriptors. (Under
    // this load the stand-in itself can be slow to record the links' closes, so those are not awaited.)
    // Reading would unstall them, so their ends are awaited upstream first: the empty frame that
    // stops each one's stream.
    auto stopped = [&] {
        const std::string record = sim.record();
        size_t n = 0;
        for (int link : links) {
            std::vector<std::string> events;
            framesIn(record, link, &events);
            n += std::find(events.begin(), events.end(), "empty frame") != events.end();
        }
        return n;
    };
    for (int i = 0; i < 240 && stopped() < links.size(); ++i) std::this_thread::sleep_for(250ms);
    EXPECT_EQ(stopped(), links.size());
    for (size_t i = 0; i < players.size(); ++i) EXPECT_TRUE(players[i]->waitClosed(10s)) << "player " << i;
    // A session whose player was ended by the send timeout can take the receive timeout (30 s) to
    // notice; on a loaded machine a little longer.
    const qptest::Footprint after = qptest::settleTo(proxy.pid(), idle, 60s);
    EXPECT_LE(after.threads, idle.threads);
    EXPECT_LE(after.fds, idle.fds)
        << qptest::runCommand("ls -l /proc/" + std::to_string(proxy.pid()) + "/fd", 5).output;
    const std::string log = proxy.readFile("QPRX.log");
    size_t givenUp = 0;
    for (size_t at = log.find("RTP send incomplete"); at != std::string::npos;
         at = log.find("RTP send incomplete", at + 1))
        ++givenUp;
    EXPECT_GE(givenUp, players.size());
    const long kbEach = (peakKb - idleKb) / c.players;
    std::printf("%d stalled players: proxy resident %ld kB idle, %ld kB peak, %ld kB each\n", c.players,
                idleKb, peakKb, kbEach);
    EXPECT_LE(kbEach, c.kbEach * kMemoryScale);

    qptest::TcpClient other;
    ASSERT_TRUE(other.connect(port));
    other.send(request("OPTIONS", base + "/big", 1, ""));
    EXPECT_TRUE(other.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Players, RtspStalledPlayers,
                         ::testing::Values(StallCase{1, 8192}, StallCase{100, 1024}),
                         [](const auto& info) { return std::to_string(info.param.players); });

}  // namespace

namespace {

// The send time-out (-e's second number) bounds the whole of a stalled media send: a player that
// stops reading but lets a few bytes in now and then is ended at that time-out, not at a multiple
// of it (each partial send used to wait it out anew: about three times the time-out).
TEST(RtspStalledPlayer, EndsAtTheSendTimeoutGiven)
{
    ASSERT_TRUE(makeMedia()) << "tools/make-media.sh failed";
    Sim sim({"--camera", std::string("big=") + QP_MEDIA_DIR + "/h264_1280x720.h264", "--fast"});
    ASSERT_GT(sim.port(), 0);
    const int port = qptest::freeLoopbackPort();
    constexpr int kSendTimeout = 4;
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port), "-u",
                                           std::to_string(qptest::freeLoopbackPort()), "-e",
                                           "60," + std::to_string(kSendTimeout)}));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    qptest::TcpClient player;
    ASSERT_TRUE(player.connect(port, 2s, 2048));
    ASSERT_NO_FATAL_FAILURE(play(player, "rtsp://127.0.0.1:" + std::to_string(port) +
                                             "/localhost:" + std::to_string(sim.port()) + "/big"));
    // The stream comes as fast as the stand-in can send: the windows fill at once.
    const auto played = std::chrono::steady_clock::now();
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        std::this_thread::sleep_for(100ms);
        ended = proxy.readFile("QPRX.log").find("RTP send incomplete") != std::string::npos;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
    ASSERT_TRUE(ended) << "no send time-out within 30 s";
    EXPECT_GE(took, kSendTimeout - 1.0);
    EXPECT_LE(took, kSendTimeout * 1.5 + 1.0);
    EXPECT_TRUE(player.waitClosed(10s));
}

}  // namespace
