// Port-range discovery end to end: QProxy asks a UDP responder written here which server
// stands behind a -W port; a right answer routes the page to that server (qss-sim), while
// spoofed and unsolicited answers are ignored.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "WebProxyFixture.h"

namespace {

using namespace webtest;

// Answers every PREQ it receives, as the mode says.
class Responder {
public:
    // Spoof sends two answers that must not count, Right the one that must.
    enum Mode { Spoof, Right };
    Responder()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so the system chooses a free one, which getsockname then reads back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Responder()
    {
        // The thread uses fd_, so it has to end before the socket is closed. Destroying a thread
        // that is still joinable would also end the program.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    void run(Mode mode, const std::string& camera, int serverPort)
    {
        // Ends the thread of an earlier run, so that two modes do not answer on the same socket.
        // answered is not reset and counts on.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        stop_ = false;
        // Captured by value, because camera is a reference and the thread goes on after this call
        // returns.
        thread_ = std::thread([=, this] {
            char buf[1600];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // Waits at most 50 ms, so stop_ is noticed even when nothing arrives.
                if (::poll(&p, 1, 50) <= 0) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                // One byte stays free for the terminator set below.
                const ssize_t got =
                    ::recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (got <= 0) continue;
                buf[got] = 0;
                const std::string q(buf);  // "PREQ,<n>,<address>,<port>"
                if (q.rfind("PREQ,", 0) != 0) continue;
                // "PREQ,7,host,8080" gives number 7 and key "host,8080". For camera front on port
                // 9000 the right answer is then "PRES,7,host,8080,front,9000".
                const size_t a = q.find(',', 5);
                const std::string number = q.substr(5, a - 5), key = q.substr(a + 1);
                std::vector<std::string> answers;
                const std::string tail = key + "," + camera + "," + std::to_string(serverPort);
                if (mode == Spoof) {
                    // The first has a number that was not asked for, the second the right number
                    // behind another keyword.
                    answers = {"PRES,beef," + tail, "ERES," + number + "," + tail};
                } else {
                    answers = {"PRES," + number + "," + tail};
                }
                for (const auto& ans : answers)
                    ::sendto(fd_, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                ++answered;
            }
        });
    }
    std::atomic<int> answered{0};

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Discovery : public WebProxy {};

TEST_F(Discovery, RightAnswerRoutesSpoofedOnesAreIgnored)
{
    Responder responder;
    // Serves as both ends of the -W range, so the range is this one port, and the page is
    // requested through it.
    const int qvpPort = qptest::freeLoopbackPort();
    qptest::SpawnedProcess px;
    ASSERT_TRUE(px.start(QP_PROXY_BIN, {"-t", std::to_string(qptest::freeLoopbackPort()), "-v",
                                        "nowhere:" + std::to_string(simPort), "-u",
                                        std::to_string(qptest::freeLoopbackPort()), "-m",
                                        "127.0.0.1:" + std::to_string(qptest::freeLoopbackPort()), "-W",
                                        std::to_string(qvpPort) + "-" + std::to_string(qvpPort),
                                        "127.0.0.1:" + std::to_string(responder.port())}));
    ASSERT_EQ(runCommand("cp -r " + std::string(QP_WEB_DIR) + " " + px.dir() + "/web", 30).status, 0);
    // Without this wait the first request could fail just because the proxy is not listening yet.
    ASSERT_TRUE(qptest::waitForPort(qvpPort, 10000ms)) << px.readFile("stdout.txt");
    const std::string page =
        "'http://127.0.0.1:" + std::to_string(qvpPort) + "/streams.html?publicauth=admin:secret'";

    responder.run(Responder::Spoof, "front", simPort);
    CommandResult r = curl(page);
    // Shows that the proxy did ask; otherwise a missing stream would prove nothing about the false
    // answers.
    EXPECT_GT(responder.answered.load(), 0);
    EXPECT_NE(r.output.find("id=\"login\""), std::string::npos) << r.output.substr(0, 500);
    EXPECT_EQ(r.output.find("data-src=\"front\""), std::string::npos);
    EXPECT_NE(px.readFile("QPRX.log").find("MultiPort answer not asked for, ignored"), std::string::npos);

    // The same proxy process goes on, so a route kept from the false answers, or a lasting
    // refusal, would show up here.
    responder.run(Responder::Right, "front", simPort);
    r = curl(page);
    EXPECT_NE(r.output.find("data-src=\"front\""), std::string::npos) << r.output.substr(0, 500);
    EXPECT_NE(px.readFile("QPRX.log").find("MultiPort adding 127.0.0.1,"), std::string::npos);
}

}  // namespace
