// The leveled log line and the rotating log file on an injected clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Logger.h"

namespace {

using namespace qturn;
namespace fs = std::filesystem;

struct Captured {
    // The callback set below keeps this object's address, so a Captured must stay where it was
    // built while its logger is in use.
    Logger log;
    std::vector<std::string> lines;
    Captured()
    {
        log.setConsole([this](std::string_view l) { lines.emplace_back(l); });
    }
};

TEST(TurnLog, LineFormatLevelsAndDroppedChatter)
{
    Captured c;
    // TRC lets every level through, yet only five of the eight calls below produce a line: the
    // three DBG lines of category Turn are dropped. The INF line that also begins with Received
    // stays, so that word alone does not drop a line.
    c.log.setThreshold(TRC);
    c.log.text("App", INF, "Starting server");
    c.log.text("Turn", DBG, "Received 120 bytes");
    c.log.text("Turn", DBG, "Relay to peer");
    c.log.text("Turn", DBG, "Handling TURN request");
    c.log.text("Turn", INF, "Received is fine above DBG");
    // The percent signs must come out unchanged: the text is written as it stands, not used as a
    // format string.
    c.log.text("Turn", ERR, "50% of %s %d");
    c.log.text("", WRN, "no category");
    c.log.plain("ABORT! fatal");
    ASSERT_EQ(c.lines.size(), 5u);
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INF \[App\] Starting server\n$)");
    EXPECT_TRUE(std::regex_match(c.lines[0], line)) << c.lines[0];
    EXPECT_NE(c.lines[1].find(" INF [Turn] Received is fine above DBG"), std::string::npos);
    EXPECT_NE(c.lines[2].find(" ERR [Turn] 50% of %s %d\n"), std::string::npos) << c.lines[2];
    EXPECT_NE(c.lines[3].find(" WRN no category"), std::string::npos);
    EXPECT_TRUE(std::regex_match(c.lines[4], std::regex(R"(^\S+ \S+ ABORT! fatal\n$)"))) << c.lines[4];
}

TEST(TurnLog, ThresholdsAndLevelNames)
{
    // Letter case does not matter for DEBUG and Warn, and both the empty name and the unknown
    // verbose fall back to INF.
    const struct {
        const char* name;
        int level;
        const char* tag;
    } rows[] = {{"trace", TRC, "TRC"}, {"DEBUG", DBG, "DBG"},          {"", INF, "INF"},
                {"info", INF, "INF"},  {"verbose", INF, "INF"},        {"Warn", WRN, "WRN"},
                {"error", ERR, "ERR"}, {"disabled", LevelDisabled, ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(levelFromName(r.name), r.level) << r.name;
        EXPECT_STREQ(levelTag(r.level), r.tag) << r.name;
    }
    Captured c;
    // Two of the five calls below get through. A WRN line passes a WRN threshold, and a plain line
    // is written even at LevelDisabled, which holds back ERR.
    c.log.setThreshold(WRN);
    c.log.text("config", DBG, "Realm: x");
    c.log.text("App", INF, "Starting server");
    c.log.text("App", WRN, "kept");
    c.log.setThreshold(LevelDisabled);
    c.log.text("App", ERR, "also dropped");
    c.log.plain("ABORT! still written");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_NE(c.lines[0].find("WRN [App] kept"), std::string::npos);
    EXPECT_NE(c.lines[1].find("ABORT! still written"), std::string::npos);
    // The backslash is escaped as well, so an escape in the output cannot be confused with the
    // same characters in the input.
    EXPECT_EQ(escapeForLog("a\r\nb\x1b\\"), "a\\x0d\\x0ab\\x1b\\x5c");
}

class TurnLogRotate : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("qturn-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        name_ = (dir_ / "qturnserver.log").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Gives a local time in October 2024; tm_mon counts from zero, so 9 is October. The -1 leaves
    // it to mktime to work out whether daylight saving applies.
    static std::time_t at(int day, int hour, int minute)
    {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 9;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
    std::string read(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string, so comparing with empty text does
        // not prove that the file exists.
        std::ifstream f(path);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path dir_;
    std::string name_;
};

TEST_F(TurnLogRotate, StartRenamesExistingFilesAndKeepsNine)
{
    for (int i = 0; i <= 9; ++i) std::ofstream(i ? name_ + "." + std::to_string(i) : name_) << "old" << i;
    std::atomic<std::time_t> now{at(11, 12, 0)};
    // The lambda refers to now, which is declared first and so outlives the writer.
    auto w = LogRotate::New(name_, 10, [&] { return now.load(); });
    ASSERT_TRUE(w);
    EXPECT_EQ(read(name_), "");
    // Each file moves up by one: old0 goes to .1 and old8 to .9, while old9 falls off the end.
    EXPECT_EQ(read(name_ + ".1"), "old0");
    EXPECT_EQ(read(name_ + ".9"), "old8");
    EXPECT_FALSE(fs::exists(name_ + ".10"));
    struct stat st {};
    ASSERT_EQ(::stat(name_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A result that tests false means the write worked. The date is still that of the start, so
    // nothing is rotated.
    ASSERT_FALSE(w->Write("23:59\n"));
    now = at(12, 0, 1);
    ASSERT_FALSE(w->Write("00:01\n"));
    EXPECT_EQ(read(name_ + ".1"), "23:59\n");
    EXPECT_EQ(read(name_), "00:01\n");
    EXPECT_EQ(read(name_ + ".9"), "old7");
    // Exactly one week later the weekday is the same, yet the date differs: rotate.
    now = at(19, 0, 1);
    ASSERT_FALSE(w->Write("a week later\n"));
    EXPECT_EQ(read(name_ + ".1"), "00:01\n");
    EXPECT_EQ(read(name_), "a week later\n");
}

TEST_F(TurnLogRotate, ThreadsCrossingMidnightRotateOnce)
{
    std::atomic<std::time_t> now{at(11, 23, 59)};
    auto w = LogRotate::New(name_, 10, [&] { return now.load(); });
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Write("before\n"));
    // The clock moves before the threads start, so all of them see the new date and compete to
    // rotate. A second rotation would push "before" on to .2.
    now = at(12, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) w->Write("after\n");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read(name_ + ".1"), "before\n");
    // Eight threads write 50 lines of 6 bytes each, 2400 bytes in all; a lost line would make the
    // size fall short.
    EXPECT_EQ(read(name_).size(), 8u * 50u * 6u);
    EXPECT_FALSE(fs::exists(name_ + ".2"));
}

TEST_F(TurnLogRotate, FailedReopenLeavesConsoleOnlyUntilNextDay)
{
    const fs::path sub = dir_ / "logs";
    fs::create_directory(sub);
    const std::string name = (sub / "qturnserver.log").string();
    std::atomic<std::time_t> now{at(11, 10, 0)};
    auto w = LogRotate::New(name, 10, [&] { return now.load(); });
    ASSERT_TRUE(w);
    Captured c;
    c.log.setFile(std::move(w));
    c.log.plain("first");
    EXPECT_NE(read(name).find("first"), std::string::npos);
    // The folder disappears: the next day's reopen fails.
    fs::remove_all(sub);
    now = at(12, 10, 0);
    c.log.plain("second");
    fs::create_directory(sub);
    // The folder is back, but the failed attempt has used up this date, so the file stays closed
    // until the date changes again.
    c.log.plain("same day, no retry");
    EXPECT_EQ(c.lines.size(), 3u) << "the console gets every line";
    EXPECT_FALSE(fs::exists(name));
    now = at(13, 10, 0);
    c.log.plain("next day");
    EXPECT_NE(read(name).find("next day"), std::string::npos);
    EXPECT_FALSE(LogRotate::New((dir_ / "missing" / "x.log").string(), 10))
        << "no file when the first rotation fails";
}

}  // namespace
