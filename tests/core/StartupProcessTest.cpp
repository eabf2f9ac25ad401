#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "TestSupport.h"
#include "core/UsageText.h"

using namespace qptest;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = QPROXY_BINARY;

bool waitForFile(const SpawnedProcess& p, const std::string& name, Millis limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        if (::stat((p.dir() + "/" + name).c_str(), &st) == 0 && st.st_size > 0) return true;
        ::usleep(20000);
    }
    return false;
}

bool waitForLog(const SpawnedProcess& p, const std::string& text, Millis limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p.readFile("QPRX.log").find(text) != std::string::npos) return true;
        ::usleep(20000);
    }
    return false;
}

// Logs into the console of a proxy on port with the password.
bool consoleLogin(TcpClient& c, int port, const std::string& password)
{
    if (!c.connect(port) || !c.send("\r\n\r\n")) return false;
    if (c.readUntil("\r\n\r\n", 2000ms).find("400 Bad request") == std::string::npos) return false;
    c.send(password + "\n");
    return c.readUntil("> ", 2000ms).find("---LOGGING SUSPENDED---") != std::string::npos;
}

}  // namespace

TEST(StartupProcess, SingleWrongArgumentPrintsUsageAndExits)
{
    SpawnedProcess p;
    ASSERT_TRUE(p.start(kBinary, {"-i"}));
    int status = -1;
    ASSERT_TRUE(p.waitExit(5000ms, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.readFile("stdout.txt"), UsageText());
    EXPECT_EQ(p.readFile("QProxy.cfg"), "") << "usage runs write no configuration";
}

TEST(StartupProcess, NoArgumentsOrDashWriteOnlyTheProgramPath)
{
    for (const char* arg : {"", "-"}) {
        SpawnedProcess p;
        ASSERT_TRUE(p.start(kBinary, arg[0] ? std::vector<std::string>{arg} : std::vector<std::string>{}));
        // The file is written before any port is bound, so a busy default
        // port does not matter here.
        ASSERT_TRUE(waitForFile(p, "QProxy.cfg", 5000ms)) << arg;
        EXPECT_EQ(p.readFile("QProxy.cfg"), " " + p.dir() + "/QProxy") << arg;
        EXPECT_TRUE(waitForLog(p, "executeMain started with argc=1", 2000ms)) << arg;
        struct stat st {};
        ASSERT_EQ(::stat((p.dir() + "/QProxy.cfg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        p.stop();
    }
}

TEST(StartupProcess, ReloadsOptionsFromConfigFileAndKeepsIt)
{
    const int port = freeLoopbackPort();
    const int webPort = freeLoopbackPort();
    const int udpPort = freeLoopbackPort();
    // Words on several lines with CR/LF ends; the first word is not interpreted.
    const std::string cfg = " /elsewhere/QProxy -t " + std::to_string(port) + "\r\n-w " +
                            std::to_string(webPort) + "\r\n-u " + std::to_string(udpPort) + " -T pw\r\n";
    SpawnedProcess p;
    // A shell writes the file beside the program before the program starts.
    ASSERT_TRUE(
        p.start("/bin/sh", {"-c", "printf '%s' \"$0\" > QProxy.cfg && ln -s \"$1\" QProxy && exec ./QProxy",
                            cfg, kBinary}));
    ASSERT_TRUE(waitForPort(port, 5000ms));
    ASSERT_TRUE(waitForPort(webPort, 3000ms));
    EXPECT_TRUE(waitForLog(p,
                           "/elsewhere/QProxy -t " + std::to_string(port) + " -w " + std::to_string(webPort) +
                               " -u " + std::to_string(udpPort) + " -T **** ",
                           2000ms));
    EXPECT_EQ(p.readFile("QProxy.cfg"), cfg) << "a loaded file is not rewritten";

    TcpClient console;
    EXPECT_TRUE(consoleLogin(console, port, "pw"));
    p.stop();
}

TEST(StartupProcess, ShutdownNowEndsTheProcessQuickly)
{
    const int port = freeLoopbackPort();
    const int webPort = freeLoopbackPort();
    const int udpPort = freeLoopbackPort();
    SpawnedProcess p;
    ASSERT_TRUE(p.start(kBinary, {"-t", std::to_string(port), "-w", std::to_string(webPort), "-u",
                                  std::to_string(udpPort), "-T", "s3cret"}));
    ASSERT_TRUE(waitForPort(port, 5000ms));
    ASSERT_TRUE(waitForPort(webPort, 3000ms));

    TcpClient console;
    ASSERT_TRUE(consoleLogin(console, port, "s3cret"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(console.send("shutdown now\n"));
    EXPECT_TRUE(console.waitClosed(2000ms));
    int status = -1;
    ASSERT_TRUE(p.waitExit(5000ms, &status)) << "still running after shutdown now";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 3000);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string log = p.readFile("QPRX.log");
    EXPECT_NE(log.find("All connections & threads closed successfully."), std::string::npos) << log;
    EXPECT_NE(log.find("Program Terminated."), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the password must not reach the log";
    EXPECT_NE(log.find("-T **** "), std::string::npos);
    // Standard output stops once the console instructions are logged.
    const std::string out = p.readFile("stdout.txt");
    EXPECT_NE(out.find("for admin & logging"), std::string::npos);
    EXPECT_EQ(out.find("WSAStartup success"), std::string::npos);
}

TEST(StartupProcess, BusyMainPortEndsStartUp)
{
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    SpawnedProcess p;
    ASSERT_TRUE(p.start(kBinary, {"-t", std::to_string(port), "-w", std::to_string(port), "-u",
                                  std::to_string(freeLoopbackPort())}));
    int status = -1;
    ASSERT_TRUE(p.waitExit(5000ms, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = p.readFile("QPRX.log");
    EXPECT_NE(log.find("Main bind failed: 98"), std::string::npos) << log;
    EXPECT_EQ(log.find("accepting connections"), std::string::npos)
        << "the slot on the main port gets no listener";
    ::close(busy);
}
