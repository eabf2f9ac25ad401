// The connection transport of a running QProxy: request framing, the console, bad
// requests and hostile input, over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/UsageText.h"

using namespace qptest;
using namespace std::chrono_literals;

namespace {

constexpr char kPassword[] = "s3cretPw";

const char* const kOptions = "OPTIONS rtsp://127.0.0.1/qss1/cam7 RTSP/1.0\r\nCSeq: %d\r\n\r\n";

std::string options(int cseq)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, kOptions, cseq);
    return buf;
}

// One QProxy on its own ports and in its own directory.
class Proxy {
public:
    explicit Proxy(std::vector<std::string> extra = {})
    {
        port_ = freeLoopbackPort();
        webPort_ = freeLoopbackPort();
        const int web = webPort_;
        const int udp = freeLoopbackPort();
        std::vector<std::string> args = {"-t", std::to_string(port_),
                                         "-w", std::to_string(web),
                                         "-u", std::to_string(udp),
                                         "-a", "127.0.0.1",
                                         "-T", kPassword};
        args.insert(args.end(), extra.begin(), extra.end());
        started_ = proc_.start(QPROXY_BIN, args) && waitForPort(port_, 10s);
    }
    bool started() const { return started_; }
    int port() const { return port_; }
    int webPort() const { return webPort_; }
    SpawnedProcess& process() { return proc_; }

    // A fresh connection that gets an OPTIONS answered: the proxy is alive and serving.
    bool answersOptions(int cseq = 1)
    {
        TcpClient c;
        if (!c.connect(port_) || !c.send(options(cseq))) return false;
        const std::string r = c.readUntil("\r\n\r\n", 5s);
        return r.starts_with("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n");
    }

private:
    SpawnedProcess proc_;
    int port_ = 0;
    int webPort_ = 0;
    bool started_ = false;
};

class ProxyTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { proxy = new Proxy(); }
    static void TearDownTestSuite()
    {
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(proxy->started()) << "QProxy did not start"; }
    bool connect(TcpClient& c) { return c.connect(proxy->port()); }
    static Proxy* proxy;
};
Proxy* ProxyTransport::proxy = nullptr;

TEST_F(ProxyTransport, OptionsWithCrLfIsAnsweredAndConnectionStaysOpen)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send(options(7)));
    const std::string r = c.readUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(r.starts_with("RTSP/1.0 200 OK\r\nCSeq: 7\r\nCache-Control: no-cache\r\nPublic: OPTIONS"))
        << r;
    ASSERT_TRUE(c.send(options(8)));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 8\r\n"));
    EXPECT_FALSE(c.closed());
}

TEST_F(ProxyTransport, WebPortRunsTheSameReceiveLoop)
{
    TcpClient c;
    ASSERT_TRUE(waitForPort(proxy->webPort(), 5s));
    ASSERT_TRUE(c.connect(proxy->webPort()));
    ASSERT_TRUE(c.send(options(12)));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 12\r\n"));
}

TEST_F(ProxyTransport, InterleavedFrameBeforeRequestIsConsumed)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send(std::string("$\x00\x00\x04", 4) + "abcd" + options(3)));
    const std::string r = c.readUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(r.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << r;
}

TEST_F(ProxyTransport, BodiesAreFramedBySizeInBothBuffers)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    // An unserved method with a body gets no answer; what matters is that the next
    // request is framed right after the body, for a body in the fixed and the large buffer.
    for (int size : {19000, 30000, 100}) {
        SCOPED_TRACE(size);
        const std::string head =
            "ANNOUNCE rtsp://127.0.0.1/qss1/cam7 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " +
            std::to_string(size) + "\r\n\r\n";
        std::string body(static_cast<size_t>(size), 'b');
        body.replace(0, 20, "OPTIONS * RTSP/1.0\n\n");  // must not be taken as a request
        ASSERT_TRUE(c.send(head + body + options(size)));
        const std::string r = c.readUntil("\r\n\r\n", 5s);
        EXPECT_TRUE(r.starts_with("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(size) + "\r\n"))
            << r.substr(0, 80);
    }
}

TEST_F(ProxyTransport, BadRequestWithQuicksandIsIgnoredAndConnectionStays)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send("HELLO there\r\n\r\n"));
    EXPECT_EQ(c.readFor(500ms), "");
    EXPECT_FALSE(c.closed());
    ASSERT_TRUE(c.send(options(4)));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"));
}

TEST_F(ProxyTransport, UnknownMethodGetsNoAnswer)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send("SHUTDOWN rtsp://127.0.0.1/qss1/cam7 RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    EXPECT_EQ(c.readFor(500ms), "");
    ASSERT_TRUE(c.send("GET_PARAMETER rtsp://127.0.0.1/qss1/cam7 RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s)
                    .starts_with("RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: QuorvelProxy/2.3.1.0.L\r\n"));
}

TEST_F(ProxyTransport, WrongPasswordClosesTheConsole)
{
    TcpClient c;
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(c.send("\r\n\r\n"));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("HTTP/1.0 400 Bad request\r\n"));
    ASSERT_TRUE(c.send("s3cretPX\r\n"));
    EXPECT_TRUE(c.waitClosed(5s));
    EXPECT_NE(proxy->process().readFile("QPRX.log").find("Telnet password failure"), std::string::npos);
}

TEST_F(ProxyTransport, HostileInputNeitherCrashesNorBlocksTheProxy)
{
    std::mt19937 rng(7);
    {  // binary garbage
        TcpClient c;
        ASSERT_TRUE(connect(c));
        std::string junk(65536, '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng());
        c.send(junk);
        c.readFor(200ms);
    }
    {  // a megabyte of header without a blank line; what comes back is drained as we go
        TcpClient c;
        ASSERT_TRUE(connect(c));
        // Each 2000-byte piece is no complete request and goes back unchanged.
        const std::string chunk(65536, 'A');
        std::string back;
        for (int i = 0; i < 16; ++i) {
            if (!c.send(chunk)) break;
            back += c.readFor(20ms);
        }
        back += c.readFor(300ms);
        EXPECT_GE(back.size(), 2000u);
        EXPECT_EQ(back.find_first_not_of('A'), std::string::npos);
    }
    for (const char* length : {"-5", "99999999999", "2147483648", "32767"}) {
        SCOPED_TRACE(length);
        // Lengths that are ignored leave no body to read: the next request follows at once.
        TcpClient c;
        ASSERT_TRUE(connect(c));
        ASSERT_TRUE(c.send(std::string("ANNOUNCE rtsp://127.0.0.1/a/b RTSP/1.0\r\nContent-Length: ") +
                           length + "\r\n\r\n" + options(9)));
        EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 9\r\n"));
    }
    {  // a body announced larger than what arrives, then the client leaves
        TcpClient c;
        ASSERT_TRUE(connect(c));
        c.send("ANNOUNCE rtsp://127.0.0.1/a/b RTSP/1.0\r\nContent-Length: 9999999\r\n\r\nshort");
    }
    {  // an interleaved frame announcing more than arrives
        TcpClient c;
        ASSERT_TRUE(connect(c));
        c.send(std::string("$\x00\xff\xff", 4) + "0123456789");
    }
    {  // NUL bytes inside requests
        TcpClient c;
        ASSERT_TRUE(connect(c));
        ASSERT_TRUE(c.send(std::string("OPT\0IONS * RTSP/1.0\r\n\r\n", 23)));
        ASSERT_TRUE(c.send(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 6\0\0\r\n\r\n", 34)));
        EXPECT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 6\r\n"));
    }
    {  // a thousand connections opened and dropped at once
        std::vector<std::unique_ptr<TcpClient>> many;
        for (int i = 0; i < 1000; ++i) {
            auto c = std::make_unique<TcpClient>();
            if (c->connect(proxy->port(), 2s)) many.push_back(std::move(c));
        }
        EXPECT_GT(many.size(), 900u);
        many.clear();
    }
    EXPECT_TRUE(proxy->process().running());
    EXPECT_TRUE(proxy->answersOptions(11));
}

TEST(ProxyConsole, LoginClassInfoAndShutdown)
{
    Proxy p;
    ASSERT_TRUE(p.started());
    TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    ASSERT_TRUE(c.send("\r\n\r\n"));
    const std::string bad = c.readUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(bad.starts_with("HTTP/1.0 400 Bad request\r\nServer: QuorvelProxy/2.3.1.0.L\r\n")) << bad;
    // The CR of the typed line ends the password; the LF left over resumes the log at once.
    ASSERT_TRUE(c.send(std::string(kPassword) + "\r\n"));
    const std::string login = c.readUntil("---LOGGING RESUMED---\r\n", 5s);
    EXPECT_NE(login.find("\r\n---LOGGING SUSPENDED---\r\n> "), std::string::npos) << login;
    EXPECT_NE(login.find("---LOGGING RESUMED---"), std::string::npos) << login;

    ASSERT_TRUE(c.send("class +EVNT\r\n"));
    const std::string cls = c.readUntil("\r\n> ", 5s);
    EXPECT_NE(cls.find("Logged Classes = 303 ERR   INFO  EVNT  MSG   CMD   HEAD  \r\n> "), std::string::npos)
        << cls;

    ASSERT_TRUE(c.send("info\r\n"));
    const std::string info = c.readUntil("Press Return to resume", 5s);
    EXPECT_NE(info.find("Thread 0x"), std::string::npos) << info;
    EXPECT_NE(info.find(" TNET\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Debug options:"), std::string::npos);

    ASSERT_TRUE(c.send("shutdown now\r\n"));
    EXPECT_TRUE(c.waitClosed(3s));
    int status = -1;
    ASSERT_TRUE(p.process().waitExit(3s, &status)) << "QProxy still running 3 s after shutdown now";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProxyConsole, EnterTogglesTheLogStream)
{
    Proxy p;
    ASSERT_TRUE(p.started());
    TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    ASSERT_TRUE(c.send("\n\n"));
    c.readUntil("\r\n\r\n", 5s);
    ASSERT_TRUE(c.send(std::string(kPassword) + "\n"));  // LF only: stays suspended
    EXPECT_NE(c.readUntil("> ", 5s).find("---LOGGING SUSPENDED---"), std::string::npos);
    ASSERT_TRUE(c.send("\n"));
    EXPECT_NE(c.readUntil("---LOGGING RESUMED---\r\n", 5s).find("---LOGGING RESUMED---"), std::string::npos);
    // With the stream on, another connection's log lines reach this console.
    // (The console becomes the log socket just after it was told so: allow a retry.)
    bool seen = false;
    for (int i = 0; i < 5 && !seen; ++i) {
        EXPECT_TRUE(p.answersOptions(21));
        seen = c.readUntil("New-Connection", 1s).find("New-Connection") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(c.send("\n"));
    EXPECT_NE(c.readUntil("---LOGGING SUSPENDED---\r\n> ", 5s).find("---LOGGING SUSPENDED---"),
              std::string::npos);
    ASSERT_TRUE(c.send("quit\n"));
    EXPECT_TRUE(c.waitClosed(5s));
}

TEST(ProxyConsole, NoPasswordConfiguredMeansNoConsole)
{
    SpawnedProcess proc;
    const int port = freeLoopbackPort();
    ASSERT_TRUE(proc.start(QPROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(freeLoopbackPort()),
                                        "-u", std::to_string(freeLoopbackPort()), "-a", "127.0.0.1"}));
    ASSERT_TRUE(waitForPort(port, 10s));
    TcpClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send("\r\n\r\n\r\n"));  // an empty "password" and its line end
    EXPECT_TRUE(c.waitClosed(5s));
}

TEST(ProxyOptions, WithoutQuicksandBadRequestGets400AndClose)
{
    Proxy p({"-q"});
    ASSERT_TRUE(p.started());
    TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    ASSERT_TRUE(c.send("HELLO there\r\n\r\n"));
    const std::string r = c.readUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(
        r.starts_with("HTTP/1.0 400 Bad Request\r\nServer: QuorvelProxy/2.3.1.0.L\r\nConnection: close\r\n"))
        << r;
    EXPECT_TRUE(c.waitClosed(5s));
}

TEST(ProxyOptions, IdleConnectionEndsAfterTheReceiveTimeout)
{
    Proxy p({"-e", "60,2"});  // client sockets expire after 2 s, read as 2 * 3 / 2 = 3 s
    ASSERT_TRUE(p.started());
    TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.waitClosed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_NE(p.process().readFile("QPRX.log").find("Socket timeout 3s"), std::string::npos);
}

TEST(ProxyOptions, CredentialsNeverReachTheLogs)
{
    Proxy p({"-L", "511"});  // every log class, the HTTP log and the header log included
    ASSERT_TRUE(p.started());
    TcpClient c;
    ASSERT_TRUE(c.connect(p.port()));
    // "Authorization: Basic" of bob:Basic-Secret-42
    ASSERT_TRUE(c.send(
        "OPTIONS rtsp://bob:Url-Secret-17@127.0.0.1/qss1/cam?publicauth=bob:Query-Secret-9 RTSP/1.0\r\n"
        "CSeq: 3\r\nAuthorization: Basic Ym9iOkJhc2ljLVNlY3JldC00Mg==\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n"));
    // A page query in Base64: publicauth=bob:B64-Secret-5
    ASSERT_TRUE(c.send("GET /view.html?cHVibGljYXV0aD1ib2I6QjY0LVNlY3JldC01 HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.readFor(300ms);
    c.close();
    p.process().stop();
    for (const char* file : {"QPRX.log", "HTTP.log", "hddrdbg.log"}) {
        const std::string log = p.process().readFile(file);
        EXPECT_NE(log.find("OPTIONS rtsp://****@127.0.0.1/qss1/cam"), std::string::npos) << file;
        for (const char* secret : {"Url-Secret-17", "Query-Secret-9", "Ym9iOkJhc2ljLVNlY3JldC00Mg==",
                                   "B64-Secret-5", "cHVibGljYXV0aD1ib2I6QjY0LVNlY3JldC01"})
            EXPECT_EQ(log.find(secret), std::string::npos) << file << ": " << secret;
    }
}

TEST(ProxyLimits, AcceptClosesConnectionsAtOnceWhileDescriptorsRunOut)
{
    const int port = freeLoopbackPort();
    SpawnedProcess proc;
    // A shell lowers the descriptor limit (soft and hard), then runs QProxy from its own folder.
    const std::string cmd = "ln -s \"$0\" QProxy && ulimit -n 40 && exec ./QProxy -t " +
                            std::to_string(port) + " -w " + std::to_string(freeLoopbackPort()) + " -u " +
                            std::to_string(freeLoopbackPort()) + " -a 127.0.0.1 -T " + kPassword;
    ASSERT_TRUE(proc.start("/bin/sh", {"-c", cmd, QPROXY_BIN}));
    ASSERT_TRUE(waitForPort(port, 10s));
    TcpClient console;
    ASSERT_TRUE(console.connect(port));
    ASSERT_TRUE(console.send("\n\n"));
    console.readUntil("\r\n\r\n", 5s);
    ASSERT_TRUE(console.send(std::string(kPassword) + "\n\n"));  // log in, then resume the log stream
    ASSERT_NE(console.readUntil("---LOGGING RESUMED---\r\n", 5s).find("RESUMED"), std::string::npos);

    // More connections than descriptors: those the proxy cannot hold are closed at once
    // instead of waiting in the listen queue.
    std::vector<std::unique_ptr<TcpClient>> flood;
    for (int i = 0; i < 60; ++i) {
        auto c = std::make_unique<TcpClient>();
        if (c->connect(port, 2s)) flood.push_back(std::move(c));
    }
    const std::string log = console.readFor(1500ms);
    size_t failures = 0;
    for (size_t at = log.find("accept failed: 24"); at != std::string::npos;
         at = log.find("accept failed: 24", at + 1))
        ++failures;
    EXPECT_GE(failures, 1u) << "the descriptors did not run out: " << log;
    EXPECT_LE(failures, 3u) << "accept failures are logged at most once every 10 s";
    EXPECT_NE(log.find("connection(s) closed at once"), std::string::npos) << log;
    int closedAtOnce = 0;
    for (auto& c : flood) closedAtOnce += c->waitClosed(10ms) ? 1 : 0;
    EXPECT_GE(closedAtOnce, 10);

    flood.clear();  // descriptors come back as these connections close
    TcpClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(options(31)));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 10s).starts_with("RTSP/1.0 200 OK\r\nCSeq: 31\r\n"));
}

TEST(ProxyOptions, SingleUnknownArgumentPrintsUsage)
{
    SpawnedProcess proc;
    ASSERT_TRUE(proc.start(QPROXY_BIN, {"-i"}));
    int status = -1;
    ASSERT_TRUE(proc.waitExit(10s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = proc.readFile("stdout.txt");
    EXPECT_EQ(out, UsageText());
    EXPECT_TRUE(out.starts_with("Quorvel RTSP/ONVIF/HTTP Proxy version 2.3.1.0.L options:\n"));
    EXPECT_TRUE(out.ends_with("If parameters are left completely blank the last used parameters\n"
                              "will be loaded from the config file.\n"));
}

}  // namespace
