/*
 * Tests the logger's line format, class filter, thread names, console output, HTTP and header
 * logs, daily rotation and log folder. The fixture points the one global logger at a temporary
 * folder and gives it a clock that reads fakeNow, so time stamps can be compared exactly and a
 * test changes the day by changing that variable. Thread identifiers differ from run to run and
 * are masked before comparing. Because the logger is shared, path, mask and outputs are saved
 * first and put back at the end.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CoreTestEnv.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"

using coretest::maskThreadIds;
using coretest::readFile;
using coretest::TempDir;
using coretest::writeFile;

namespace {

// The fields are year, month, day of week, day, hour, minute, second and millisecond: Thursday 10
// October 2024, 09:05:03.042.
SYSTEMTIME fakeNow{2024, 10, 4, 10, 9, 5, 3, 42};

void fakeClock(SYSTEMTIME* st)
{
    *st = fakeNow;
}

// Points the global logger at a temporary folder with a fake clock, and
// restores its settings afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memcpy(savedPath_, logger.logPath, sizeof(savedPath_));
        savedMask_ = logger.classMask;
        savedOutputs_ = logger.outputs;
        copyField(logger.logPath, dir_.path().string());
        logger.outputs = LogUnit::OUT_FILE;
        logger.classMask = 299;
        // Reset for each test, because the rotation test moves the clock forward.
        fakeNow = SYSTEMTIME{2024, 10, 4, 10, 9, 5, 3, 42};
        logger.SetClock(fakeClock);
        // The clock and the folder must be set by now, or the first line a test logs could count
        // as a day change and rotate the header log in the middle of the test.
        logger.RotateLogs(fakeNow);  // align the logger's day with the fake clock
        std::filesystem::remove(dir_.file("hddrdbg.log.1"));
        std::filesystem::remove(dir_.file("hddrdbg.log"));
    }
    void TearDown() override
    {
        logger.SetClock(nullptr);
        std::memcpy(logger.logPath, savedPath_, sizeof(savedPath_));
        logger.classMask = savedMask_;
        logger.outputs = savedOutputs_;
        logger.ClearThreadName();
    }
    std::string mainLog() const { return readFile(dir_.file("QPRX.log")); }

    TempDir dir_;

private:
    char savedPath_[260];
    int savedMask_ = 0;
    int savedOutputs_ = 0;
};

}  // namespace

TEST_F(LoggerTest, LineFormat)
{
    logger.SetThreadName("MAIN");
    // The result counts the message alone: 13 characters, three digits and CR/LF make 18, without
    // the time and name prefix.
    EXPECT_EQ(logger.lprintf(LogUnit::LOG_INFO, "Listening on %d\r\n", 554), 18);
    const std::string log = mainLog();
    EXPECT_EQ(maskThreadIds(log), "09:05:03.042 0xTID MAIN INFO Listening on 554\r\n");
}

TEST_F(LoggerTest, ClassFilterDropsLinesOutsideTheMask)
{
    // EVNT is bit 4, which is not part of 299, so nothing is written and the result is 0.
    EXPECT_EQ(logger.lprintf(LogUnit::LOG_EVNT, "event\r\n"), 0);
    EXPECT_EQ(mainLog(), "");
    // An array with spare room, because the command's reply is written over it.
    char cmd[2000] = "class +EVNT\n";
    ASSERT_TRUE(logger.ProcessCommand(cmd, sizeof(cmd)));
    EXPECT_EQ(logger.lprintf(LogUnit::LOG_EVNT, "event\r\n"), 7);
    EXPECT_NE(mainLog().find("EVNT event\r\n"), std::string::npos);
}

TEST_F(LoggerTest, UnnamedThreadIsCountedAsNull)
{
    logger.ClearThreadName();
    // Must be taken before GetThreadName, as asking for the name of an unnamed thread already adds
    // it to the count under "NULL". Setting a name then reuses that entry, and clearing it takes
    // the entry away.
    const int before = logger.CountThreads();
    EXPECT_STREQ(logger.GetThreadName(), "NULL");
    EXPECT_EQ(logger.CountThreads(), before + 1);
    logger.lprintf(LogUnit::LOG_INFO, "x\r\n");
    EXPECT_NE(mainLog().find(" NULL INFO x"), std::string::npos);
    logger.SetThreadName("RTSP");
    EXPECT_STREQ(logger.GetThreadName(), "RTSP");
    EXPECT_EQ(logger.CountThreads(), before + 1);
    logger.ClearThreadName();
    EXPECT_EQ(logger.CountThreads(), before);
}

TEST_F(LoggerTest, OverlongLineIsCut)
{
    const std::string big(20000, 'x');
    const int n = logger.lprintf(LogUnit::LOG_ERR, "%s\r\n", big.c_str());
    EXPECT_GT(n, 7000);
    // The limit covers the whole line with its prefix, and the cut line is still written instead
    // of being dropped.
    EXPECT_LT(mainLog().size(), LogUnit::MAX_LINE);
}

TEST_F(LoggerTest, ConsoleSocketGetsLineWithExtraCarriageReturn)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCPLogSocket = pair[0];
    logger.outputs = LogUnit::OUT_CONSOLE;
    logger.SetThreadName("TNET");
    logger.lprintf(LogUnit::LOG_ERR, "oops\r\n");
    // Detached before any assertion can leave the test, so later log lines don't go to a closed
    // socket.
    TCPLogSocket = 0;
    char buf[200] = {};
    // MSG_DONTWAIT makes a missing line fail the test instead of hanging it.
    const ssize_t got = recv(pair[1], buf, sizeof(buf) - 1, MSG_DONTWAIT);
    close(pair[0]);
    close(pair[1]);
    ASSERT_GT(got, 0);
    EXPECT_EQ(maskThreadIds(std::string(buf, got)), "09:05:03.042 0xTID TNET ERR  oops\r\n\r");
    EXPECT_EQ(mainLog(), "") << "file output was off";
    EXPECT_EQ(logger.TCPLogging("no console"), -1);
}

TEST_F(LoggerTest, ConsoleThatStopsReadingDoesNotHoldUpLogging)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCPLogSocket = pair[0];
    logger.outputs = LogUnit::OUT_CONSOLE;
    // Far more than the socket buffers hold, and the peer never reads.
    const std::string chunk(4000, 'x');
    auto writer = std::async(std::launch::async, [&] {
        // 2000 lines of 4002 bytes come to about 8 MB.
        for (int i = 0; i < 2000; ++i) logger.lprintf(LogUnit::LOG_ERR, "%s\r\n", chunk.c_str());
    });
    // The writer runs on its own thread so that a blocked send shows up as a timeout here and not
    // as a test that never ends.
    const bool finished = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    TCPLogSocket = 0;
    close(pair[1]);  // a send still waiting for the reader fails now
    writer.wait();
    // This end is closed after the writer has finished, since the writer may still be sending on
    // it.
    close(pair[0]);
    EXPECT_TRUE(finished) << "logging blocked on a console that does not read";
}

TEST_F(LoggerTest, HttpLogOnlyWithHttpClass)
{
    // 299 lacks the HTTP bit, so the file must not even be created.
    logger.httplog("GET / HTTP/1.1\r\n\r\n", 18);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("HTTP.log")));
    logger.classMask |= LogUnit::LOG_HTTP;
    logger.httplog("GET / HTTP/1.1\r\n\r\n", 18);
    logger.httplog("\0\1", 2);
    // Explicit lengths keep the zero byte: 18 bytes of request plus 2 binary ones make 20, so the
    // second call adds to the file and doesn't treat the data as C text.
    EXPECT_EQ(readFile(dir_.file("HTTP.log")), std::string("GET / HTTP/1.1\r\n\r\n\0\1", 20));
}

TEST_F(LoggerTest, HeaderLogEntry)
{
    logger.SetThreadName("HTTP");
    char request[] = "GET /x HTTP/1.1\nHost: a\n\nbody-bytes";
    const std::string original = request;
    // HEAD is still set in the mask, so this shows that the header log needs MSG as well.
    logger.classMask &= ~LogUnit::LOG_MSG;
    logger.headerlog(request, static_cast<int>(std::strlen(request)), 7, true);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("hddrdbg.log")));

    logger.classMask |= LogUnit::LOG_MSG;
    logger.headerlog(request, static_cast<int>(std::strlen(request)), 7, true);
    char reply[] = "RTSP/1.0 200 OK\nCSeq: 2\n\r\n";
    logger.headerlog(reply, static_cast<int>(std::strlen(reply)), 12345, false);
    // A leading '$' marks an interleaved RTSP data frame, not a header, so no entry for it appears
    // below. It holds a zero byte, which is why its length of 8 is given by hand.
    char frame[] = "$\x01\x00\x04zzzz";
    logger.headerlog(frame, 8, 7, false);
    EXPECT_EQ(request, original) << "caller's text must be unchanged";

    const std::string log = readFile(dir_.file("hddrdbg.log"));
    // An entry ends at the blank line, so "body-bytes" is missing, and the blank line is written
    // as CR/LF whatever form it came in. Socket numbers are padded to five places.
    EXPECT_EQ(maskThreadIds(log), "09:05:03.042 0xTID HTTP HEAD  Socket s    7 v received\r\n"
                                  "GET /x HTTP/1.1\nHost: a\r\n\r\n"
                                  "09:05:03.042 0xTID HTTP HEAD  Socket s12345 ^ sent\r\n"
                                  "RTSP/1.0 200 OK\nCSeq: 2\r\n\r\n");
}

TEST_F(LoggerTest, HeaderLogRotatesAtDayChange)
{
    // An older file is already in place, so the rotation has to replace it, not fail or move it on
    // to ".2".
    writeFile(dir_.file("hddrdbg.log.1"), "two days ago\n");
    char request[] = "OPTIONS * RTSP/1.0\n\n";
    logger.headerlog(request, 20, 1, true);
    const std::string yesterday = readFile(dir_.file("hddrdbg.log"));
    ASSERT_FALSE(yesterday.empty());

    fakeNow.wDay = 11;  // first line after midnight
    fakeNow.wHour = 0;
    // An ordinary line is enough to set off the rotation; the header log is then missing until its
    // next entry.
    logger.lprintf(LogUnit::LOG_INFO, "new day\r\n");
    EXPECT_EQ(readFile(dir_.file("hddrdbg.log.1")), yesterday);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("hddrdbg.log.2")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("hddrdbg.log")));

    logger.headerlog(request, 20, 2, true);
    const std::string today = readFile(dir_.file("hddrdbg.log"));
    EXPECT_NE(today.find("00:05:03.042"), std::string::npos);
    // Socket 1 was logged the day before, so its padded number must not appear in the new file.
    EXPECT_EQ(today.find("s    1"), std::string::npos);
    EXPECT_FALSE(logger.RotateLogs(fakeNow)) << "same day: no second rotation";
}

TEST(LogPath, FromProgramPath)
{
    char cwd[260];
    ASSERT_NE(_getcwd(cwd, sizeof(cwd)), nullptr);
    // The file name is cut off at the last slash or backslash, and a trailing "/." goes too, so
    // "rel/dir/./QProxy" gives "rel/dir". With no folder left, as for "QProxy" and "/QProxy", the
    // current directory is used.
    struct Case {
        const char* program;
        std::string expected;
    } cases[] = {
        {"QProxy", cwd},
        {"./QProxy", "."},
        {"/opt/qproxy/bin/QProxy", "/opt/qproxy/bin"},
        {"/QProxy", cwd},
        {"rel/dir/./QProxy", "rel/dir"},
        {"C:\\Program Files\\QProxy\\QProxy.exe", "C:\\Program Files\\QProxy"},
        {"a/b/QProxy", "a/b"},
    };
    char saved[260];
    // Saved by hand, as this test runs without the fixture.
    std::memcpy(saved, logger.logPath, sizeof(saved));
    for (const Case& c : cases) {
        logger.SetLogPath(c.program);
        EXPECT_EQ(std::string(logger.logPath), c.expected) << c.program;
    }
    std::memcpy(logger.logPath, saved, sizeof(saved));
}
