// The qturnserver binary: start-up texts and their order, fatal configurations, the log file,
// and the stop on SIGINT/SIGTERM with open allocations.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "TestSupport.h"
#include "TurnProcess.h"
#include "TurnTestClient.h"

namespace {

using namespace qturntest;
using namespace std::chrono_literals;

// Lines in order (each after the previous one).
void expectInOrder(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const auto& l : lines) {
        const size_t found = text.find(l, at);
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // check.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << text;
        // Searching on from the end of the match keeps a later entry from matching the same text
        // again.
        at = found + l.size();
    }
}

TEST(TurnBinary, FatalConfigurations)
{
    // Some rows hold two faults to pin down which check comes first: with a tlsPort of -1 and an
    // unusable key pair, the key pair is the one reported.
    const struct {
        const char* name;
        const char* yaml;  // nullptr: no file
        std::vector<std::string> env;
        std::vector<std::string> lines;
    } cases[] = {
        {"no file",
         nullptr,
         {},
         {"ERR [config] Failed to read config (qturnserver.yaml)", "ABORT! No config file!"}},
        {"not YAML", "port: [1\n", {}, {"ERR [config] Failed to parse config", "ABORT! No config file!"}},
        {"wrong type",
         "port: abc\npublicIP: 1.2.3.4\n",
         {},
         {"Failed to parse config", "ABORT! No config file!"}},
        {"no publicIP",
         "users: a=b\nrealm: r\n",
         {},
         {"ABORT! Missing config entry for 'publicIP' - required"}},
        {"no users",
         "publicIP: 127.0.0.1\nrealm: r\n",
         {},
         {"ABORT! Missing config entry for 'users' - required"}},
        {"no realm",
         "publicIP: 127.0.0.1\nusers: a=b\n",
         {},
         {"ABORT! Missing config entry for 'realm' - required"}},
        {"unset variable as publicIP",
         "publicIP: ${TURN_IP}\nusers: a=b\nrealm: r\n",
         {},
         {"ABORT! Error creating TURN server: invalid publicIP '${TURN_IP}'"}},
        {"port out of range",
         "publicIP: 127.0.0.1\nusers: a=b\nrealm: r\nport: 70000\n",
         {},
         {"ABORT! Error creating TURN server TCP listener: port 70000 is outside 1..65535"}},
        {"key pair checked before the TLS port",
         "publicIP: 127.0.0.1\nusers: a=b\nrealm: r\nport: ${P}\ntlsPort: -1\ntlsCert: c\ntlsKey: k\n",
         {},
         {"ABORT! Error loading TURN server TLS key pair: "}},
        {"missing key pair",
         "publicIP: 127.0.0.1\nusers: a=b\nrealm: r\nport: ${P}\ntlsCert: nope.pem\ntlsKey: nope.pem\n",
         {},
         {"Listening for TCP connections", "ABORT! Error loading TURN server TLS key pair: nope.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnProcess p;
        if (c.yaml) p.writeFile("qturnserver.yaml", c.yaml);
        // Each run gets a free port in P, but only the rows that write ${P} in their configuration
        // use it.
        ASSERT_TRUE(p.start({"P=" + std::to_string(qptest::freeLoopbackPort())}));
        // Exit code 1 comes from the program itself: a failed exec would give 127, death by a
        // signal 128 or more, and a timeout -1.
        EXPECT_EQ(p.waitExit(10s), 1);
        // The output is read after the exit, so it is complete.
        const std::string out = p.output();
        expectInOrder(out, c.lines);
        // The fatal line is written without level tag or category, and reaches the log file too.
        EXPECT_TRUE(
            std::regex_search(out, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ABORT! )")))
            << out;
        EXPECT_NE(p.readFile("qturnserver.log").find("ABORT!"), std::string::npos);
    }
}

TEST(TurnBinary, BusyPortIsFatal)
{
    TurnProcess first, second;
    const int port = qptest::freeLoopbackPort();
    const std::string yaml =
        "publicIP: 127.0.0.1\nusers: a=b\nrealm: r\nport: " + std::to_string(port) + "\n";
    first.writeFile("qturnserver.yaml", yaml);
    second.writeFile("qturnserver.yaml", yaml);
    ASSERT_TRUE(first.start());
    // The first server must be listening before the second starts, otherwise either of them could
    // win the port.
    ASSERT_TRUE(first.waitForOutput("Starting server", 10s));
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitExit(10s), 1);
    EXPECT_NE(second.output().find("ABORT! Error creating TURN server TCP listener: "), std::string::npos);
    // The clash must not disturb the server that holds the port: it still stops on request with
    // code 0.
    first.signal(SIGINT);
    EXPECT_EQ(first.waitExit(10s), 0);
}

TEST(TurnBinary, StartsReportsAndStopsWithTwoAllocations)
{
    // Both signals must lead to the same orderly stop, so the whole scenario runs once for each,
    // with a new process and folder.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TurnProcess p;
        const int port = qptest::freeLoopbackPort();
        p.writeFile("qturnserver.yaml",
                    "publicIP: ${TURN_IP:192.0.2.1}\nusers: \"alice=pw1, bob=pw2 extra, alice=pw3\"\n"
                    "realm: example.org\nlog: DEBUG\nport: " +
                        std::to_string(port) + "\n");
        // A log from an earlier run must be moved to .1 at the start, not appended to.
        p.writeFile("qturnserver.log", "previous run\n");
        ASSERT_TRUE(p.start({"TURN_IP=127.0.0.1"}));
        ASSERT_TRUE(p.waitForOutput("Starting server", 10s)) << p.output();
        // Both clients stay connected until the end of the loop body, so their allocations are
        // still open when the signal arrives. That is what the count of 2 in the last expected
        // line checks.
        TurnTestClient a, b;
        ASSERT_TRUE(a.connect(port));
        ASSERT_TRUE(b.connect(port));
        a.setCredentials("alice", "pw3", "example.org");
        b.setCredentials("bob", "pw2", "example.org");
        auto ra = a.allocate();
        auto rb = b.allocate();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->errorCode(), 0);
        EXPECT_EQ(rb->errorCode(), 0);
        p.signal(sig);
        EXPECT_EQ(p.waitExit(10s), 0);
        const std::string out = p.output();
        // The newlines after the empty certificate and key entries and after the user list show
        // that nothing follows there. Port 5349 is the default, since this configuration sets no
        // tlsPort.
        expectInOrder(out, {"INF [App] Quorvel TURN Server version 1.0.0.2 linux/", "INF [App] Built on ",
                            "DBG [config] Log Level: DEBUG", "DBG [config] Public IP: 127.0.0.1",
                            "DBG [config] Realm: example.org", "DBG [config] Port: " + std::to_string(port),
                            "DBG [config] Tls Port: 5349", "DBG [config] Tls Certificate: \n",
                            "DBG [config] Tls Key: \n", "DBG [config] Users: alice, bob\n",
                            "INF [App] Log level=DBG",
                            "INF [App] Listening for TCP connections on port " + std::to_string(port),
                            "INF [App] Starting server",
                            "INF [Auth] Authenticated alice from IP 127.0.0.1 for example.org",
                            "INF [App] Server stopped", "INF [App] Exiting: 2 active allocations"});
        EXPECT_EQ(out.find("TLS connections"), std::string::npos)
            << "no TLS listener without certificate paths";
        // All three passwords begin with pw, so one search covers them.
        EXPECT_EQ(out.find("pw"), std::string::npos) << "passwords never reach the log";
        // Console and file must match byte for byte, which also shows that the file is complete
        // once the process has exited.
        EXPECT_EQ(p.readFile("qturnserver.log"), out);
        EXPECT_EQ(p.readFile("qturnserver.log.1"), "previous run\n");
    }
}

TEST(TurnBinary, WarnLevelHidesInfoAndOneTlsPathWarns)
{
    TurnProcess p;
    const int port = qptest::freeLoopbackPort();
    p.writeFile("qturnserver.yaml",
                "publicIP: 127.0.0.1\nusers: a=b\nrealm: r\nlog: warn\ntlsCert: only.pem\nport: " +
                    std::to_string(port) + "\n");
    ASSERT_TRUE(p.start());
    // At this level the "Starting server" line is hidden, so the test waits for the port to accept
    // connections instead of for that text.
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    ASSERT_TRUE(p.waitForOutput("WRN [config] Only one of tlsCert and tlsKey", 5s)) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(10s), 0);
    const std::string out = p.output();
    // The realm line is DBG and the other two are INF, all below the WRN threshold that applies
    // once the configuration is read.
    EXPECT_EQ(out.find("[config] Realm"), std::string::npos);
    EXPECT_EQ(out.find("Starting server"), std::string::npos);
    EXPECT_EQ(out.find("Exiting"), std::string::npos);
    // Lines before the configuration was read are at INF.
    EXPECT_NE(out.find("INF [App] Quorvel TURN Server"), std::string::npos);
}

}  // namespace
