// The child-process layer against real programs: argument splitting, what a child
// inherits, output delivered whole through the pipe reader, and stopping whole groups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "convert/PipeReader.h"
#include "convert/SpawnCmd.h"
#include "core/WindowsIndependent.h"

namespace {

using Clock = std::chrono::steady_clock;

// Everything the child writes, taken through a PipeReader with a ring of ringSize bytes
// and at most `piece` bytes per read, until the reader reports the end (bounded: 20 s).
std::string drain(SpawnPipe& sp, int ringSize, int piece)
{
    std::string out;
    PipeReader reader(&sp, ringSize, nullptr);
    std::vector<char> buf(static_cast<size_t>(piece));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        const int n = reader.read(piece, buf.data());
        if (n < 0) break;
        if (n == 0) Sleep(1);
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// Processes of group pgid that still run (zombies left to an init that does not reap are not).
int liveMembers(int pgid)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(e.path() / "stat");
        std::string stat;
        if (!std::getline(f, stat)) continue;
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        n += pgrp == pgid && state != 'Z';
    }
    return n;
}

std::string runAndRead(const std::vector<std::string>& argv)
{
    SpawnPipe sp;
    if (SpawnOpen(&sp, argv) < 0) return "spawn failed";
    std::string out = drain(sp, 4096, 4096);
    SpawnKill(&sp, SIGKILL);
    return out;
}

TEST(ParseArgs, SplitsLikeTheCommandLine)
{
    struct Case {
        const char* text;
        int capacity;
        std::vector<std::string> want;
    } cases[] = {
        {"bash ffmpeg-mp4.sh \"rtsp://u:p@h:1/s+1/cam 2\"",
         40,
         {"bash", "ffmpeg-mp4.sh", "rtsp://u:p@h:1/s+1/cam 2"}},
        {"   ffmpeg   -i  x\r\n", 40, {"ffmpeg", "-i", "x"}},
        {"a b\nc d", 40, {"a", "b"}},
        {"a \"unterminated quote", 40, {"a", "unterminated quote"}},
        {"\"\" x", 40, {"", "x"}},
        {"", 40, {}},
        {"a b c", 4, {"a", "b", "c"}},
        {"a b c d", 4, {}},  // four arguments and the closing null do not fit
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv;
        int count = c.capacity;
        EXPECT_EQ(ParseArgs(c.text, count, argv), static_cast<int>(c.want.size())) << c.text;
        EXPECT_EQ(count, static_cast<int>(c.want.size())) << c.text;
        EXPECT_EQ(argv, c.want) << c.text;
    }
}

TEST(WindowsCommandLine, QuotesEveryArgumentAndRefusesWhatTheCommandProcessorExpands)
{
    const std::string hls = "rtsp://u:p@127.5.0.4:554/srv:1/cam?intro=0&intra=2000";
    struct Case {
        std::vector<std::string> argv;
        const char* line;  // nullptr: refused
        int refused;
    } cases[] = {
        // Inside quotes & | < > ^ are plain characters to the command processor too.
        {{"ffmpeg-hls.bat", hls, "hls/1+cam"},
         "\"ffmpeg-hls.bat\" \"rtsp://u:p@127.5.0.4:554/srv:1/cam?intro=0&intra=2000\" \"hls/1+cam\"",
         -1},
        {{"testbat.bat", "a|b<c>d^e", ""}, "\"testbat.bat\" \"a|b<c>d^e\" \"\"", -1},
        {{"ffmpeg-mp4.bat", "rtsp://u:p%40x@h/s"}, nullptr, 1},
        {{"ffmpeg-mp4.bat", "x\" & calc & \""}, nullptr, 1},
        {{"conv.CMD", "ok", "bang!"}, nullptr, 2},
        {{"C:\\Program Files\\conv\\cmd.exe", "/c", "%PATH%"}, nullptr, 2},
        {{"testbat.bat", "line\r\nnext"}, nullptr, 1},
        {{"bad\"name.exe"}, nullptr, 0},
        {{""}, nullptr, 0},
        // Programs that are not batch files get the C runtime's escapes, nothing refused.
        {{"C:\\Program Files\\ffmpeg.exe", "%PATH%!", "a \"b\" c\\", "d\\\\\"e", "x\\y"},
         "\"C:\\Program Files\\ffmpeg.exe\" \"%PATH%!\" \"a \\\"b\\\" c\\\\\" \"d\\\\\\\\\\\"e\" \"x\\y\"",
         -1},
        {{"notcmd.exe", "50%"}, "\"notcmd.exe\" \"50%\"", -1},
    };
    for (const auto& c : cases) {
        std::string line = "stale";
        int refused = 99;
        const bool ok = WindowsCommandLine(c.argv, line, refused);
        EXPECT_EQ(ok, c.line != nullptr) << c.argv[0] << " " << line;
        EXPECT_EQ(line, c.line ? c.line : "") << c.argv[0];
        EXPECT_EQ(refused, c.refused) << c.argv[0];
    }
}

TEST(SpawnOpen, ChildInheritsOnlyItsStandardStreamsAndDefaultSignals)
{
    // A descriptor opened without close-on-exec and an ignored SIGPIPE in the parent.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    IgnoreBrokenPipe();
    const std::string fd = std::to_string(leaked);
    const std::string fds = runAndRead(
        {"bash", "-c", "for f in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$f ] && echo -n \"$f \"; done"});
    const std::string sig = runAndRead({"grep", "SigIgn", "/proc/self/status"});
    close(leaked);
    EXPECT_EQ(fds, "0 1 2 ");
    ASSERT_EQ(sig.rfind("SigIgn:\t", 0), 0u) << sig;
    const unsigned long long ignored = std::stoull(sig.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sig;
}

TEST(SpawnOpen, ArgumentsReachTheProgramUnchangedAndNoShellRuns)
{
    const std::string tricky = "\"$(touch /tmp/qp-never) `id` ; x\"";
    EXPECT_EQ(runAndRead({"printf", "%s|", "a b", tricky}), "a b|" + tricky + "|");
    EXPECT_NE(access("/tmp/qp-never", F_OK), 0);
}

TEST(SpawnOpen, ProgramThatCannotRunFailsAndLeavesNothingOpen)
{
    const int before = SpawnChildren();
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    SpawnPipe sp;
    EXPECT_EQ(SpawnOpen(&sp, {"/nonexistent/converter", "x"}), -1);
    EXPECT_EQ(SpawnOpen(&sp, std::vector<std::string>{}), -1);
    EXPECT_EQ(
        SpawnOpen(&sp,
                  "a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2 3 4 5 6 7 8 9 10 11 12 13 14"),
        -1);  // 40 arguments
    EXPECT_FALSE(sp.running);
    EXPECT_EQ(sp.in, -1);
    EXPECT_EQ(sp.out, -1);
    EXPECT_EQ(SpawnChildren(), before);
    // No descriptor was left behind: the next one opened takes the number after the probe.
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(next, probe + 1);
    close(next);
    close(probe);
}

TEST(SpawnKill, RecordWithoutChildIsOnlyReset)
{
    SpawnPipe sp;
    EXPECT_EQ(SpawnKill(&sp, SIGKILL), 0);
    EXPECT_EQ(sp.pid, 0);
}

// Stopping reaches grandchildren (the group), escalates to SIGKILL for a group that ignores
// SIGTERM, reaps the child, and is bounded in time.
TEST(SpawnKill, EndsTheWholeGroupWithinItsBound)
{
    struct Case {
        const char* script;
        int how;  // a signal for SpawnKill, or 0 for SpawnStop with 300 ms grace
        double maxSeconds;
    } cases[] = {
        {"sleep 30 & sleep 30", SIGKILL, 1.0},
        {"sleep 30 & sleep 30", SIGTERM, 2.5},
        {"trap '' TERM; sleep 30 & sleep 30", SIGTERM, 3.0},
        {"trap '' TERM; sleep 30 & read x; sleep 30", 0, 3.5},
        {"read x; exit 3", 0, 1.0},  // ends on its own once its input closes
    };
    for (const auto& c : cases) {
        SpawnPipe sp;
        const int pid = SpawnOpen(&sp, {"bash", "-c", c.script});
        ASSERT_GT(pid, 0) << c.script;
        Sleep(200);
        const auto t0 = Clock::now();
        const int status = c.how ? SpawnKill(&sp, c.how) : SpawnStop(&sp, 300);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_LT(took, c.maxSeconds) << c.script;
        Sleep(50);  // SIGKILL is delivered asynchronously to the other members
        EXPECT_EQ(liveMembers(pid), 0) << c.script << ": a member of the group is left";
        EXPECT_NE(waitpid(pid, nullptr, WNOHANG), 0) << c.script << ": not reaped";
        EXPECT_EQ(sp.pid, 0);
        EXPECT_EQ(sp.in, -1);
        EXPECT_EQ(sp.out, -1);
        if (std::string(c.script) == "read x; exit 3") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
        }
    }
}

TEST(SpawnOpen, RefusesBeyondTheConverterLimit)
{
    std::vector<SpawnPipe> kids(SPAWN_MAX_CHILDREN);
    int started = 0;
    for (auto& k : kids) started += SpawnOpen(&k, {"sleep", "30"}) > 0;
    EXPECT_EQ(started, SPAWN_MAX_CHILDREN);
    SpawnPipe extra;
    EXPECT_EQ(SpawnOpen(&extra, {"sleep", "30"}), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (auto& k : kids) SpawnKill(&k, SIGKILL);
    EXPECT_EQ(SpawnChildren(), 0);
}

// The reader hands over every byte the child wrote, in order, before it reports the end:
// small and large rings, slow and fast consumers, output larger than the ring.
TEST(PipeReader, DeliversEveryByteBeforeTheEnd)
{
    struct Case {
        int ring, piece, lines;
    } cases[] = {{20500, 1000, 30000}, {64, 7, 30000}, {3, 1, 300}, {1 << 16, 1 << 16, 30000}};
    for (const auto& c : cases) {
        std::string want;
        for (int i = 1; i <= c.lines; ++i) want += std::to_string(i) + "\n";
        SpawnPipe sp;
        ASSERT_GT(SpawnOpen(&sp, {"seq", "1", std::to_string(c.lines)}), 0);
        const std::string got = drain(sp, c.ring, c.piece);
        SpawnKill(&sp, SIGKILL);
        EXPECT_EQ(got.size(), want.size()) << "ring " << c.ring;
        EXPECT_TRUE(got == want) << "ring " << c.ring;
    }
}

TEST(PipeReader, ReportsNothingYetWhileTheChildIsSilentAndStopsOnDestruction)
{
    SpawnPipe sp;
    ASSERT_GT(SpawnOpen(&sp, {"sleep", "30"}), 0);
    auto reader = std::make_unique<PipeReader>(&sp, 1000, nullptr);
    char b[10];
    Sleep(100);
    EXPECT_EQ(reader->read(10, b), 0);
    EXPECT_EQ(reader->size(), 0u);
    EXPECT_TRUE(reader->running());
    // Destruction with the child still alive must not hang on the silent pipe.
    const auto t0 = Clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
    SpawnKill(&sp, SIGKILL);
}

}  // namespace
