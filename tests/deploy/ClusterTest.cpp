// Two QProxy instances behind one HAProxy: RTSP viewers spread over both and stay on theirs,
// the death of one instance costs the viewers of the other nothing and new viewers still
// play, a browser's web session follows it from page to page, the two halves of an
// RTSP-over-HTTP tunnel meet, and a share made on one instance plays on the other.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "HaproxyFixture.h"

namespace {

using namespace haptest;

class TwoInstances : public HaproxyFront {
protected:
    void SetUp() override
    {
        pickPorts();
        startAll(2, {"-i"});
        if (HasFatalFailure()) return;
        // The instances share one tokens/ folder (B's is a link to A's).
        const std::string bTokens = nodes[1]->proc->dir() + "/tokens";
        std::filesystem::remove_all(bTokens);
        std::filesystem::create_directory_symlink(nodes[0]->proc->dir() + "/tokens", bTokens);
    }
    void TearDown() override { stopAll(); }

    // Established connections from HAProxy to an instance's port.
    static int connectionsTo(int port)
    {
        const CommandResult r =
            runCommand("ss -Htn state established '( dport = :" + std::to_string(port) + " )' | wc -l", 10);
        return std::atoi(r.output.c_str());
    }
};

// An RTSP viewer on the interleaved channel 0 (video), counting RTP packets and gaps in
// their sequence numbers.
class Viewer {
public:
    // DESCRIBE, SETUP and PLAY of the camera through port; false (and why) when it does not play.
    bool play(int port, const std::string& cameraPath, std::string& why)
    {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + cameraPath;
        const std::string auth = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
        if (!tcp_.connect(port, 5000ms)) return why = "no connection", false;
        tcp_.send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n");
        std::string r = tcp_.readUntil("a=control:video", 10000ms);
        if (r.find("a=control:video") == std::string::npos) return why = "DESCRIBE: " + r, false;
        tcp_.send("SETUP " + url + "/video RTSP/1.0\r\nCSeq: 2\r\n" + auth +
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        r = tcp_.readUntil("\r\n\r\n", 10000ms);
        if (r.find("RTSP/1.0 200") != 0) return why = "SETUP: " + r, false;
        tcp_.send("PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\n" + auth + "\r\n");
        r = tcp_.readUntil("\r\n\r\n", 10000ms);
        const size_t end = r.find("\r\n\r\n");
        if (r.find("RTSP/1.0 200") != 0 || end == std::string::npos) return why = "PLAY: " + r, false;
        feed(std::string_view(r).substr(end + 4));
        return true;
    }
    // Reads what is there without waiting; false once the connection has ended.
    bool drain()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(tcp_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                feed(std::string_view(chunk, static_cast<size_t>(n)));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) open_ = false;
            return open_;
        }
    }
    int fd() const { return tcp_.fd(); }
    bool open() const { return open_; }
    size_t packets() const { return packets_; }
    int gaps() const { return gaps_; }

private:
    void feed(std::string_view data)
    {
        buf_.append(data);
        size_t at = 0;
        while (buf_.size() - at >= 4) {
            if (buf_[at] != '$') {  // nothing but interleaved frames may follow PLAY's reply
                ++gaps_;
                at = buf_.size();
                break;
            }
            const size_t len =
                (static_cast<unsigned char>(buf_[at + 2]) << 8) | static_cast<unsigned char>(buf_[at + 3]);
            if (buf_.size() - at < 4 + len) break;
            if (buf_[at + 1] == 0 && len >= 12) {
                const int seq = (static_cast<unsigned char>(buf_[at + 6]) << 8) |
                                static_cast<unsigned char>(buf_[at + 7]);
                if (lastSeq_ >= 0 && seq != ((lastSeq_ + 1) & 0xffff)) ++gaps_;
                lastSeq_ = seq;
                ++packets_;
            }
            at += 4 + len;
        }
        buf_.erase(0, at);
    }
    qptest::TcpClient tcp_;
    std::string buf_;
    int lastSeq_ = -1;
    int gaps_ = 0;
    size_t packets_ = 0;
    bool open_ = true;
};

// Reads every viewer on a thread of its own, so that none falls behind while the test waits.
class Reader {
public:
    explicit Reader(std::vector<std::unique_ptr<Viewer>>& viewers)
        : viewers_(viewers), thread_([this] { run(); })
    {
    }
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(lock_); }

private:
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                const auto guard = hold();
                for (const auto& v : viewers_)
                    if (v->open()) fds.push_back({v->fd(), POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 50);
            const auto guard = hold();
            for (const auto& v : viewers_)
                if (v->open()) v->drain();
        }
    }
    std::vector<std::unique_ptr<Viewer>>& viewers_;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A browser's pages (a web session of one instance) through the balancer, plain and HTTPS:
// the QPSRV cookie brings every page to the instance that holds the session.
TEST_F(TwoInstances, WebSessionFollowsTheBrowser)
{
    for (const std::string& base : {http(httpPort), https(httpsPort)}) {
        const std::string jar = nodes[0]->proc->dir() + "/cookies.txt";
        std::filesystem::remove(jar);
        CommandResult r =
            curl("-b " + jar + " -c " + jar + " '" + base + "streams.html?publicauth=admin:secret'");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("data-ses=\"([0-9a-f]+)\"")))
            << base << r.output;
        const std::string ses = m[1].str();
        for (int i = 0; i < 6; ++i) {
            r = curl("-b " + jar + " -c " + jar + " '" + base + "view.html?ses=" + ses + "&src=front'");
            EXPECT_NE(r.output.find("320 &times; 240"), std::string::npos) << base << " page " << i << "\n"
                                                                           << r.output.substr(0, 800);
        }
    }
    // Without the cookie a new browser is balanced: both instances serve pages.
    for (int i = 0; i < 4; ++i) curl("'" + http(httpPort) + "auth.html'");
    for (const char* server : {" web_plain/a ", " web_plain/b "})
        EXPECT_NE(haproxyLog().find(server), std::string::npos) << server << "\n" << haproxyLog();
}

// Tunnels (GET and POST with one x-sessioncookie) through the web ports (plain and HTTPS) and
// the main port: several at once, so that halves sent to different instances would show.
TEST_F(TwoInstances, TunnelHalvesMeet)
{
    struct Case {
        std::string name, transport;
        int port;
    } cases[] = {
        {"web port", "http", httpPort}, {"main port", "http", rtspPort}, {"https", "https", httpsPort}};
    for (const Case& c : cases) {
        const std::string out = nodes[0]->proc->dir() + "/tunnel";
        std::string cmd;
        for (int i = 0; i < 4; ++i)
            cmd += "ffmpeg -nostdin -v error -y -rtsp_transport " + c.transport +
                   " -i rtsp://admin:secret@127.0.0.1:" + std::to_string(c.port) + "/" + camera() +
                   " -map 0:v -t 1 -f framemd5 " + out + std::to_string(i) + ".md5 & ";
        const CommandResult r = runCommand("sh -c '" + cmd + "wait'", 60);
        EXPECT_EQ(r.output, "") << c.name;
        for (int i = 0; i < 4; ++i)
            EXPECT_GE(videoFrames(out + std::to_string(i) + ".md5"), 20u) << c.name << " " << i;
    }
}

// A share token made on A plays on B, which reads it from the shared folder (the stand-in
// knows only admin:secret: B found the token's record).
TEST_F(TwoInstances, ShareMadeOnOnePlaysOnTheOther)
{
    const CommandResult page =
        curl("'" + http(nodes[0]->webPort) + "share.html?src=front&publicauth=admin:secret'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.output, m, std::regex("<code id=\"token\">([^<]+)</code>")))
        << page.output << nodes[0]->log();
    const std::string token = m[1].str();
    const std::string out = nodes[1]->proc->dir() + "/share.md5";
    const CommandResult r = runCommand("ffmpeg -nostdin -v error -y -rtsp_transport tcp -i 'rtsp://" + token +
                                           ":*@127.0.0.1:" + std::to_string(nodes[1]->mainPort) + "/" +
                                           camera() + "' -map 0:v -t 1 -f framemd5 " + out,
                                       40);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GE(videoFrames(out), 20u);
}

// Last: it kills instance A.
TEST_F(TwoInstances, ViewersSpreadAndSurviveTheLossOfTheOtherInstance)
{
    constexpr int kViewers = 200;
    std::vector<std::unique_ptr<Viewer>> viewers;
    Reader reader(viewers);
    for (int i = 0; i < kViewers; ++i) {
        auto v = std::make_unique<Viewer>();
        std::string why;
        ASSERT_TRUE(v->play(rtspPort, camera(), why)) << "viewer " << i << ": " << why;
        const auto guard = reader.hold();
        viewers.push_back(std::move(v));
    }
    const int onA = connectionsTo(nodes[0]->mainPort), onB = connectionsTo(nodes[1]->mainPort);
    EXPECT_GE(onA, kViewers / 3) << "on B: " << onB;
    EXPECT_GE(onB, kViewers / 3) << "on A: " << onA;
    EXPECT_EQ(haproxyLog().find(" is DOWN"), std::string::npos) << "health checks fail:\n" << haproxyLog();

    std::vector<size_t> before;
    {
        const auto guard = reader.hold();
        for (const auto& v : viewers) before.push_back(v->packets());
    }
    ASSERT_EQ(::kill(nodes[0]->proc->pid(), SIGKILL), 0);
    // Gone means its listening socket is closed (until then the kernel still accepts for it).
    ASSERT_TRUE(nodes[0]->proc->waitExit(5000ms));
    const auto killedAt = std::chrono::steady_clock::now();

    // New viewers play at once (HAProxy redispatches them), all on B.
    for (int i = 0; i < 10; ++i) {
        Viewer v;
        std::string why;
        EXPECT_TRUE(v.play(rtspPort, camera(), why)) << "new viewer " << i << ": " << why << "\n"
                                                     << haproxyLog();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 15s);
    // The health check takes A out within two intervals of a second (with room for a loaded machine).
    bool down = false;
    for (int i = 0; i < 100 && !down; ++i) {
        down = haproxyLog().find("main_plain/a is DOWN") != std::string::npos;
        if (!down) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(down) << haproxyLog();
    std::this_thread::sleep_for(2s);

    const auto guard = reader.hold();
    int open = 0;
    for (size_t i = 0; i < viewers.size(); ++i) {
        const Viewer& v = *viewers[i];
        EXPECT_EQ(v.gaps(), 0) << "viewer " << i << " lost packets";
        if (!v.open()) continue;
        ++open;
        EXPECT_GT(v.packets(), before[i] + 25) << "viewer " << i << " stalled";
    }
    // onB may have counted a health check in flight (one per backend that checks B's main port).
    EXPECT_LE(open, onB) << "A's viewers are cut off, B's play on";
    EXPECT_GE(open, onB - 2) << "A's viewers are cut off, B's play on";
}

}  // namespace
