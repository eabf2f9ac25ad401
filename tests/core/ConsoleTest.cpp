/*
 * Drives the logger's console commands through ProcessCommand, which takes the command line and
 * returns its reply in the same buffer, while its result tells whether the console stays open. The
 * fixture puts the global logger into a known state before each test and restores it afterwards.
 * Most tests compare the end of the reply with the full help text, because a banner or a thread
 * list may come before it. The last test sets the global quit flag, so a test that expects it to
 * be false has to run earlier.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "core/Startup.h"

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedMask_ = logger.classMask;
        savedEcho_ = logger.echo;
        // 299 is 1 + 2 + 8 + 32 + 256, which the replies below show as ERR, INFO, MSG, CMD and
        // HEAD.
        logger.classMask = 299;
        logger.echo = true;
    }
    void TearDown() override
    {
        logger.classMask = savedMask_;
        logger.echo = savedEcho_;
    }
    // Runs one console line; returns the reply, the result in *keepOpen.
    std::string run(const char* line, bool* keepOpen = nullptr)
    {
        // The line is copied into a writable buffer because the reply overwrites it.
        snprintf(buf_, sizeof(buf_), "%s", line);
        const bool result = logger.ProcessCommand(buf_, sizeof(buf_));
        if (keepOpen) *keepOpen = result;
        return buf_;
    }

    char buf_[20000];

private:
    int savedMask_ = 0;
    bool savedEcho_ = true;
};

std::string helpBody(const char* echoState)
{
    return std::string("Debug options:\r\n"
                       "  help                   Help\r\n"
                       "  class [+/-]<class num> Show/Set Class of log events to record\r\n"
                       "                         +/- add or substract class num/code specified.\r\n"
                       "                         e.g \"class +2 +EVNT\" enables Info and Events.\r\n"
                       "  info                   Info\r\n"
                       "  quit                   Quit\r\n"
                       "  echo                   Toggle local echo (echo is ") +
           echoState +
           ")\r\n"
           "  shutdown               shutdown now.\r\n"
           "\r\n"
           "Classes are: ERR INFO EVNT MSG FMSG CMD FCMD HTTP HEAD\r\n"
           "Press Return to resume logging output to this window...\r\n"
           "> ";
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size check comes first, as the unsigned subtraction would wrap round for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(ConsoleTest, ClassCommands)
{
    // A sign changes the current mask and a bare number replaces it: from 299, "+2 +evnt" sets bit
    // 4 and gives 303, "-msg" takes away 8 and gives 291, and "3" gives 3. In "+128 +256 -1" the
    // 256 is already set, so the result is 299 + 128 - 1 = 426. An unknown bare word leaves 0.
    struct Case {
        const char* line;
        int mask;
        const char* labels;  // each five-character label and one space
    } cases[] = {
        {"class\n", 299, "ERR   INFO  MSG   CMD   HEAD  "},
        {"CLASS +2 +evnt\n", 303, "ERR   INFO  EVNT  MSG   CMD   HEAD  "},
        {"class -msg\n", 291, "ERR   INFO  CMD   HEAD  "},
        {"class 3\n", 3, "ERR   INFO  "},
        {"class +http\n", 299, "ERR   INFO  MSG   CMD   HEAD  "},
        {"class +128 +256 -1\n", 426, "INFO  MSG   CMD   HTTP  HEAD  "},
        {"c   +F\n", 299 | 16, "ERR   INFO  MSG   FMSG  CMD   HEAD  "},  // "F" is a prefix of FMSG
        {"class bogus\n", 0, ""},
    };
    for (const Case& c : cases) {
        // Each row starts from the same mask, so the rows don't depend on their order.
        logger.classMask = 299;
        bool keepOpen = false;
        const std::string reply = run(c.line, &keepOpen);
        EXPECT_TRUE(keepOpen) << c.line;
        EXPECT_EQ(logger.classMask, c.mask) << c.line;
        EXPECT_EQ(reply, "Logged Classes = " + std::to_string(c.mask) + " " + c.labels + "\r\n> ") << c.line;
    }
}

TEST_F(ConsoleTest, MinusClearsBitsAbove15)
{
    logger.classMask = 0x10000 | 299;
    run("class -err\n");
    // The result is 299 - 1 = 298, so bit 16 is gone as well although the command named ERR alone.
    EXPECT_EQ(logger.classMask, 298);
}

TEST_F(ConsoleTest, QuitClosesWithoutReply)
{
    for (const char* line : {"q\n", "quit\n", "QUIT now\n"}) {
        bool keepOpen = true;
        EXPECT_EQ(run(line, &keepOpen), "") << line;
        EXPECT_FALSE(keepOpen) << line;
    }
}

TEST_F(ConsoleTest, EchoTogglesAndExitCountsAsEcho)
{
    // Echo starts as true from SetUp, so the first toggle reports OFF and "exit", taken as a
    // second toggle, reports ON. The console stays open both times.
    bool keepOpen = false;
    std::string reply = run("echo\n", &keepOpen);
    EXPECT_TRUE(keepOpen);
    EXPECT_TRUE(endsWith(reply, helpBody("OFF"))) << reply;
    reply = run("exit\n", &keepOpen);
    EXPECT_TRUE(keepOpen);
    EXPECT_TRUE(endsWith(reply, helpBody("ON"))) << reply;
}

TEST_F(ConsoleTest, HelpForUnknownAndShutdownWithoutNow)
{
    for (const char* line : {"help\n", "xyz\n", "shutdown\n", "shutdown later\n", "   \n"}) {
        // Starts as the opposite of the expected result, so the check can't pass on a leftover
        // value.
        bool keepOpen = false;
        const std::string reply = run(line, &keepOpen);
        EXPECT_TRUE(keepOpen) << line;
        EXPECT_TRUE(endsWith(reply, "\r\n\r\n" + helpBody("ON"))) << line << reply;
        EXPECT_NE(reply.find("2.3.1.0"), std::string::npos) << "banner names the version";
    }
    // "shutdown" without "now" must have no effect beyond showing the help.
    EXPECT_FALSE(quit);
}

TEST_F(ConsoleTest, InfoListsThreadsThenHelp)
{
    logger.SetThreadName("TNET");
    const std::string reply = run("info\n");
    // The name is cleared before the first assertion, so a failure can't leave this thread
    // registered for later tests.
    logger.ClearThreadName();
    char own[64];
    snprintf(own, sizeof(own), "Thread 0x%x TNET\r\n", GetCurrentThreadId());
    const size_t at = reply.find(own);
    ASSERT_NE(at, std::string::npos) << reply;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(reply.rfind("Thread 0x", 0), 0u) << "the list comes first";
    EXPECT_LT(at, reply.find("Debug options:"));
    EXPECT_TRUE(endsWith(reply, helpBody("ON")));
}

TEST_F(ConsoleTest, ReplyStaysInsideSmallBuffer)
{
    // The info reply with its help text is far longer than 40 bytes, so it has to be cut and still
    // end with a zero inside the array.
    char small[40] = "info\n";
    logger.ProcessCommand(small, sizeof(small));
    EXPECT_LT(std::strlen(small), sizeof(small));
}

// Runs last in this binary's order of definition: quit stays set afterwards.
TEST_F(ConsoleTest, ShutdownNowSetsQuitAndWakesBlockedAccept)
{
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one and the test can't clash with a
    // running server.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Registration makes the listener known to the shutdown command, which has to wake the thread
    // blocked on it.
    RegisterShutdownSocket(listener);

    struct Ctx {
        SOCKET sock;
        // Atomic because the accepting thread writes it while the test thread polls it.
        std::atomic<bool> woke{false};
    } ctx{listener};
    auto acceptor = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        const int s = accept(c->sock, nullptr, nullptr);
        if (s >= 0) closesocket(s);
        c->woke = true;
    };
    ASSERT_NE(_beginthread(acceptor, 0, &ctx), 0u);
    // Gives the new thread time to get into accept, so that the shutdown meets a blocked call.
    Sleep(50);

    bool keepOpen = true;
    EXPECT_EQ(run("Shutdown NOW\n", &keepOpen), "");
    EXPECT_FALSE(keepOpen);
    EXPECT_TRUE(quit);
    // Waits up to 200 × 10 ms, two seconds, and stops as soon as the thread reports back.
    for (int i = 0; i < 200 && !ctx.woke; ++i) Sleep(10);
    EXPECT_TRUE(ctx.woke) << "accept was not woken by the shutdown";
    // Unregistered before closing, since the system may hand the same descriptor number to another
    // socket afterwards.
    UnregisterShutdownSocket(listener);
    closesocket(listener);
    if (!ctx.woke) Sleep(100);
}
