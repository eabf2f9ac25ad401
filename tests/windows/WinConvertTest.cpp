// Converter processes on Windows, under Wine's command processor: arguments reach batch files
// and programs exactly as given, nothing the command processor would act on gets through,
// standard input and output are the proxy's pipes, and ending a converter ends all it started.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/PipeReader.h"
#include "convert/SpawnCmd.h"
#include "core/WindowsIndependent.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs every test in a fresh folder, with the helper program and the shipped scripts at hand.
class WinConverters : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path echo = fs::absolute(QP_ECHO_ARGS), scripts = fs::absolute(QP_SCRIPTS_DIR);
        saved_ = fs::current_path();
        dir_ = fs::temp_directory_path() / "qp-converters";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(echo, dir_ / "echoargs.exe");
        fs::copy_file(scripts / "testbat.bat", dir_ / "testbat.bat");
        scripts_ = scripts;
        path_ = std::getenv("PATH");
        fs::current_path(dir_);
        before_ = SpawnChildren();
    }
    void TearDown() override
    {
        EXPECT_EQ(SpawnChildren(), before_) << "a converter was left running";
        SetEnvironmentVariableA("PATH", path_.c_str());
        fs::current_path(saved_);
    }
    static void write(const char* name, const std::string& text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }

    // Everything the child writes to its standard output until it ends (bounded: 20 s).
    static std::string run(const std::vector<std::string>& argv)
    {
        SpawnPipe sp;
        if (SpawnOpen(&sp, argv) < 0) return "spawn failed";
        std::string out;
        {
            PipeReader reader(&sp, 4096, nullptr);
            char buf[512];
            for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
                const int n = reader.read(sizeof buf, buf);
                if (n < 0) break;
                if (n == 0) Sleep(2);
                out.append(buf, static_cast<size_t>(n > 0 ? n : 0));
            }
        }
        SpawnKill(&sp, SIGKILL);
        return out;
    }

    fs::path saved_, dir_, scripts_;
    std::string path_;
    int before_ = 0;
};

std::string echoed(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args) out += "[" + a + "]\r\n";
    return out;
}

}  // namespace

TEST_F(WinConverters, ArgumentsReachBatchFilesAndProgramsIntact)
{
    write("echo.bat", "@echo off\r\n\"%~dp0echoargs.exe\" %*\r\n");
    const std::vector<std::string> forBatch = {"rtsp://u:p@127.5.0.4:554/srv:1/cam?intro=0&intra=2000",
                                               "a|b<c>d^e",
                                               "hls/1+cam 2",
                                               "x & echo INJECTED> marker.txt & rem ",
                                               "ends\\with\\",
                                               ""};
    std::vector<std::string> argv{"echo.bat"};
    argv.insert(argv.end(), forBatch.begin(), forBatch.end());
    EXPECT_EQ(run(argv), echoed(forBatch));

    // A program that is not a batch file takes quotes and percent signs as they are.
    const std::vector<std::string> forProgram = {"%PATH%", "say \"hi\" & go", "q\\\"x\\", "!bang!"};
    argv = {"echoargs.exe"};
    argv.insert(argv.end(), forProgram.begin(), forProgram.end());
    EXPECT_EQ(run(argv), echoed(forProgram));
    EXPECT_FALSE(fs::exists("marker.txt"));
}

TEST_F(WinConverters, BatchArgumentsTheCommandProcessorWouldExpandAreRefused)
{
    write("echo.bat", "@echo off\r\n\"%~dp0echoargs.exe\" %*\r\n");
    for (const std::string arg : {"rtsp://u:p%40x@h/s", "x\" & echo INJECTED> marker.txt & rem \"",
                                  "%COMSPEC%", "wow!", "two\r\nlines"}) {
        SpawnPipe sp;
        errno = 0;
        EXPECT_EQ(SpawnOpen(&sp, {"echo.bat", "fine", arg}), -1) << arg;
        EXPECT_EQ(errno, EINVAL) << arg;
        EXPECT_EQ(sp.pid, 0);
        EXPECT_EQ(sp.in, -1);
    }
    EXPECT_FALSE(fs::exists("marker.txt"));
}

// The shipped test converter, as the livestr.txt page starts it.
TEST_F(WinConverters, TestConverterStreamsWithoutThePassword)
{
    const std::string out = run({"testbat.bat", "rtsp://u:secret@127.5.0.5:8554/srv:4444/Cam+1"});
    std::string want = "testbat arguments=1 url=rtsp://u:****@127.5.0.5:8554/srv:4444/Cam+1\r\n";
    for (int i = 1; i <= 50; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "line %04d of the test stream\r\n", i);
        want += line;
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(run({"testbat.bat", "http://elsewhere/"}), "") << "only rtsp:// URLs are described";
}

// HLS and picture converters read the proxy's keep-going blanks and "q" on standard input.
TEST_F(WinConverters, StandardInputReachesTheChildAndStopWaitsForIt)
{
    SpawnPipe sp;
    ASSERT_GT(SpawnOpen(&sp, {"echoargs.exe", "--stdin", "got.txt"}, false), 0);
    EXPECT_EQ(SpawnWrite(&sp, "  ", 2), 2);
    EXPECT_EQ(SpawnWrite(&sp, " q", 2), 2);
    EXPECT_EQ(SpawnStop(&sp, 10000), 7) << "the child's own exit status";
    EXPECT_EQ(sp.pid, 0);
    std::ifstream got("got.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "   ");
    EXPECT_EQ(SpawnWrite(&sp, "q", 1), -1) << "the record no longer has a child";
}

// A batch file's programs run on after its command processor is terminated unless the
// whole job is ended.
TEST_F(WinConverters, KillEndsWhatTheConverterStarted)
{
    write("loop.bat", "@echo off\r\n:again\r\necho x>>tick.txt\r\ngoto again\r\n");
    write("outer.bat", "@echo off\r\ncmd /c loop.bat\r\n");
    SpawnPipe sp;
    ASSERT_GT(SpawnOpen(&sp, {"outer.bat"}), 0);
    const auto size = [] {
        std::error_code ec;
        const auto n = fs::file_size("tick.txt", ec);
        return ec ? 0 : n;
    };
    for (const auto end = Clock::now() + std::chrono::seconds(20); size() == 0 && Clock::now() < end;)
        Sleep(20);
    ASSERT_GT(size(), 0u) << "the inner loop never ran";
    SpawnKill(&sp, SIGKILL);
    EXPECT_EQ(sp.pid, 0);
    EXPECT_EQ(sp.out, -1);
    Sleep(300);
    const auto after = size();
    Sleep(700);
    EXPECT_EQ(size(), after) << "the inner command processor still runs";
}

// The HLS script with a stand-in ffmpeg on PATH that notes where it ran and what it got.
TEST_F(WinConverters, FolderScriptsRunOnlyInsideTheirKindsFolder)
{
    for (const char* name : {"ffmpeg-hls.bat", "converter-folder.bat"}) fs::copy_file(scripts_ / name, name);
    fs::create_directories("fake");
    write("fake/ffmpeg.bat", "@echo off\r\n>>\"%~dp0seen.txt\" echo [%CD%] %*\r\n");
    const std::string path = (dir_ / "fake").string() + ";" + path_;
    SetEnvironmentVariableA("PATH", path.c_str());

    const std::string url = "rtsp://u:p@127.5.0.4:554/srv:1/cam?intro=0&intra=2000";
    struct Case {
        const char* folder;
        bool runs;
    } cases[] = {{"hls/1+cam", true}, {"hls/..", false},      {"hls/a/b", false}, {"jpeg/1+cam", false},
                 {"hls/", false},     {"hls/.hidden", false}, {"hls/c:x", false}};
    for (const auto& c : cases) {
        fs::remove("fake/seen.txt");
        SpawnPipe sp;
        ASSERT_GT(SpawnOpen(&sp, {"ffmpeg-hls.bat", url, c.folder}, false), 0) << c.folder;
        const int status = SpawnStop(&sp, 10000);
        std::ifstream seen("fake/seen.txt");
        std::string line;
        std::getline(seen, line);
        if (c.runs) {
            EXPECT_EQ(status, 0) << c.folder;
            EXPECT_EQ(line.rfind("[" + (dir_ / "hls" / "1+cam").string() + "] -hide_banner ", 0), 0u) << line;
            EXPECT_NE(line.find(" -i \"" + url + "\" "), std::string::npos) << line;
        } else {
            EXPECT_EQ(status, 2) << c.folder;
            EXPECT_EQ(line, "") << c.folder;
        }
    }
}
