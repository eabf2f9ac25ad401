// Real TURN clients against the binary: turnutils_uclient with turnutils_peer (TCP, TLS,
// channels, Send/Data indications, EVEN-PORT/RESERVATION-TOKEN) and aioice (TCP, TLS).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "TestSupport.h"
#include "TurnProcess.h"

// POSIX leaves it to the program to declare this; it hands the test's own environment on to the
// spawned peer.
extern char** environ;

namespace {

using namespace qturntest;
using namespace std::chrono_literals;

// turnutils_peer, the UDP echo peer, killed by its pid at the end.
class EchoPeer {
public:
    explicit EchoPeer(int port)
    {
        const std::string p = std::to_string(port);
        const char* argv[] = {"turnutils_peer", "-p", p.c_str(), "-L", "127.0.0.1", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp searches PATH and returns an error number on failure. pid_ is then
        // unspecified, so it is set back to -1 for the checks that follow.
        if (posix_spawnp(&pid_, "turnutils_peer", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The peer's output is discarded, so nothing reports when it has bound its port; the pause
        // gives it time to do so.
        std::this_thread::sleep_for(300ms);
    }
    ~EchoPeer()
    {
        // The check matters: kill with -1 would signal every process this user may signal. waitpid
        // then collects the child so that no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the spawn succeeded, not that the peer is still alive.
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

int freeUdpPort()
{
    // A TCP port free on loopback is almost always free for UDP too; the peer binds it at once.
    return qptest::freeLoopbackPort();
}

class TurnClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = qptest::freeLoopbackPort();
        tlsPort_ = qptest::freeLoopbackPort();
        // The certificate has to exist before the start, because the server loads the key pair
        // while starting up. The configuration can use bare file names since the server runs in
        // this folder.
        ASSERT_TRUE(makeCertificate(server_.dir()));
        server_.writeFile("qturnserver.yaml",
                          "publicIP: 127.0.0.1\nusers: alice=secret1 bob=pw2\nrealm: example.org\n"
                          "log: debug\ntlsCert: cert.pem\ntlsKey: key.pem\nport: " +
                              std::to_string(port_) + "\ntlsPort: " + std::to_string(tlsPort_) + "\n");
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_.waitForOutput("Starting server", 10s)) << server_.output();
    }
    void TearDown() override
    {
        // This doubles as a check in each test: a server that crashed along the way would not give
        // exit code 0.
        server_.signal(SIGTERM);
        EXPECT_EQ(server_.waitExit(10s), 0);
    }
    TurnProcess server_;
    int port_ = 0, tlsPort_ = 0;
};

TEST_F(TurnClients, UclientRelaysWithoutLoss)
{
    const int peerPort = freeUdpPort();
    EchoPeer peer(peerPort);
    ASSERT_TRUE(peer.running());
    // Among these flags, -S selects TLS and -s sends indications in place of channels. The rows
    // without -c are the ones that use port pairs.
    const struct {
        const char* name;
        const char* flags;
        bool tls;
    } cases[] = {
        {"TCP, channels", "-t -c", false},
        {"TCP, Send and Data indications", "-t -s -c", false},
        {"TCP, RTP/RTCP pairs with EVEN-PORT and RESERVATION-TOKEN", "-t", false},
        {"TCP, DONT-FRAGMENT", "-t -g -c", false},
        {"TLS, channels", "-t -S -c", true},
        {"TLS, indications and port pairs", "-t -S -s", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // uclient counts an echo that arrives after its final wait as lost; on a loaded machine
        // (CI runs suites in parallel) one late datagram happens, so a lossy run is repeated once.
        std::string output;
        for (int attempt = 0; attempt < 2; ++attempt) {
            output = runCommand(std::string("turnutils_uclient ") + c.flags +
                                    " -u alice -w secret1 -e 127.0.0.1 -r " + std::to_string(peerPort) +
                                    " -n 40 -m 3 -l 300 -z 10 -p " +
                                    std::to_string(c.tls ? tlsPort_ : port_) + " 127.0.0.1",
                                90)
                         .output;
            // A run without loss ends the loop; otherwise the checks below judge the second run.
            if (output.find("Total lost packets 0 (0.000000%)") != std::string::npos) break;
        }
        // The match refers into output, so output must not change while m is in use.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            output, m, std::regex(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))")))
            << output;
        // Equal counts alone would also hold for a run that sent nothing, hence the check for more
        // than zero.
        EXPECT_GT(std::stoi(m[1]), 0);
        EXPECT_EQ(m[1], m[2]);
        EXPECT_NE(output.find("Total lost packets 0 (0.000000%)"), std::string::npos) << output;
    }
    const std::string log = server_.output();
    EXPECT_NE(log.find("INF [Auth] Authenticated alice from IP 127.0.0.1 for example.org"),
              std::string::npos);
    // The log spans all the runs above, so no single login may have failed in any of them.
    EXPECT_EQ(log.find("FAILED"), std::string::npos);
}

TEST_F(TurnClients, UclientWithWrongPasswordIsRefusedAndLogged)
{
    const int peerPort = freeUdpPort();
    EchoPeer peer(peerPort);
    const auto r =
        runCommand("turnutils_uclient -t -c -u alice -w wrong -e 127.0.0.1 -r " + std::to_string(peerPort) +
                       " -n 5 -m 1 -p " + std::to_string(port_) + " 127.0.0.1",
                   30);
    EXPECT_EQ(r.output.find("Total lost packets 0 "), std::string::npos) << r.output;
    ASSERT_TRUE(
        server_.waitForOutput("ERR [Auth] Authentication FAILED alice from IP 127.0.0.1 for example.org", 5s))
        << server_.output();
    // The failure line says "Authentication", which does not contain "Authenticated", so this
    // search finds successful logins only.
    EXPECT_EQ(server_.output().find("Authenticated"), std::string::npos);
}

TEST_F(TurnClients, AioiceEchoesOverTcpAndTlsAndDeletesOnClose)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        // Over TLS the script gets the server's self-signed certificate as one more argument.
        const std::string cmd = "/usr/bin/python3 " + std::string(QT_TEST_DIR) + "/aioice_relay.py " +
                                std::to_string(tls ? tlsPort_ : port_) + " bob pw2" +
                                (tls ? " " + server_.dir() + "/cert.pem" : "");
        const auto r = runCommand(cmd, 60);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("echoed 20"), std::string::npos) << r.output;
    }
    ASSERT_TRUE(server_.waitForOutput("deleted by Refresh", 5s));
    const std::string log = server_.output();
    const size_t first = log.find("deleted by Refresh");
    // Starting one past the first match finds the second client's line and not the same one again.
    EXPECT_NE(log.find("deleted by Refresh", first + 1), std::string::npos) << "one Refresh 0 per client";
}

}  // namespace
