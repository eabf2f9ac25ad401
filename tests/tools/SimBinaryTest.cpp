// The qss-sim binary with fixtures from tools/make-media.sh (skipped when ffmpeg is absent).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AudioSource.h"
#include "SimConfig.h"
#include "SimTestClient.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using simtest::SimTestClient;
using simtest::str;
using simtest::u32At;

// Runs the built simulator as a child process and checks its start, its failures and the video it
// sends; the generated audio files are read directly through AudioSource. The media script runs
// once for the suite, and its result in the static mediaReady_ decides whether SetUp skips a test.
// startSim must come before any client connects, because the port is known only once the child
// prints it. Each test has its own sim_, whose destructor kills the child and removes its
// directory.
class SimBinary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
        const std::string cmd =
            std::string("bash ") + MAKE_MEDIA_SCRIPT + " " + MEDIA_CACHE_DIR + " >/dev/null";
        mediaReady_ = std::system(cmd.c_str()) == 0;
    }
    void SetUp() override
    {
        if (!mediaReady_) GTEST_SKIP() << "ffmpeg is absent (or make-media.sh failed): no media fixtures";
    }

    static std::string media(const std::string& name) { return std::string(MEDIA_CACHE_DIR) + "/" + name; }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Starts the binary with --port 0 and reads the bound port from its first stdout line.
    int startSim(std::vector<std::string> args)
    {
        // Port 0 lets the system choose a free port, so parallel runs do not collide on a fixed
        // one.
        args.insert(args.begin(), {"--port", "0", "--users", "admin:secret"});
        // ASSERT macros can't be used in a function that returns a value. Failures are recorded
        // here and reported as port 0, which the caller has to check.
        EXPECT_TRUE(sim_.start(QSS_SIM_BINARY, args));
        const std::string prefix = "listening on 127.0.0.1:";
        // 100 attempts with 50 ms between them give the child about 5 seconds to start.
        for (int i = 0; i < 100; ++i) {
            const std::string out = sim_.readFile("stdout.txt");
            // The file may be read while the line is still being written. Waiting for the newline
            // keeps a partial number such as 451 of 45123 from being taken as the port.
            if (out.starts_with(prefix) && out.find('\n') != std::string::npos)
                return std::stoi(out.substr(prefix.size()));
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no listening line; stderr: " << sim_.readFile("stderr.txt");
        return 0;
    }

    static inline bool mediaReady_ = false;
    qptest::SpawnedProcess sim_;
};

// All NAL units of an Annex-B file, concatenated with their start codes removed.
std::string nalBytesOf(const std::string& annexB)
{
    std::string out;
    size_t i = 0;
    while (i < annexB.size()) {
        // At a four-byte start code this test fails, since the third byte is 0, and the next
        // branch skips all four bytes. With the short form alone the extra zero would be copied
        // into the output: 00 00 00 01 67 must leave just 67.
        if (i + 3 <= annexB.size() && annexB.compare(i, 3, std::string("\0\0\1", 3)) == 0) {
            i += 3;
        } else if (i + 4 <= annexB.size() && annexB.compare(i, 4, std::string("\0\0\0\1", 4)) == 0) {
            i += 4;
        } else {
            out += annexB[i++];
        }
    }
    return out;
}

TEST_F(SimBinary, RebuiltStreamEqualsTheSourceNalUnits)
{
    const int port = startSim({"--fast", "--camera", "hd=" + media("h264_1280x720.h264"), "--camera",
                               "hevc=" + media("h265_320x240.h265")});
    ASSERT_GT(port, 0);
    for (const char* cam : {"hd", "hevc"}) {
        const std::string file =
            readFile(media(std::string(cam) == "hd" ? "h264_1280x720.h264" : "h265_320x240.h265"));
        SimTestClient c;
        ASSERT_TRUE(c.connect(port));
        c.authenticate("admin", "secret");
        // The version message (type 18) is awaited before the stream is requested, so a refused
        // login fails here.
        ASSERT_TRUE(c.readType(18));
        c.sendBody(std::string("\x02\x01", 2) + str(cam));
        const auto info = c.readType(14);
        const auto init = c.readType(4);
        ASSERT_TRUE(info && init);
        EXPECT_EQ(u32At(*info, 12), std::string(cam) == "hd" ? 1280u : 320u);
        EXPECT_EQ(u32At(*info, 16), std::string(cam) == "hd" ? 720u : 240u);
        // The byte at offset 5 is the number of parameter sets.
        EXPECT_EQ((*init)[5], std::string(cam) == "hd" ? 2 : 3) << "SPS, PPS / VPS, SPS, PPS";
        c.sendBody("\x09");
        // One pass over the file: 100 access units (4 s at 25 fps).
        std::string rebuilt;
        size_t bigIntra = 0;
        for (int unit = 0; unit < 100; ++unit) {
            const auto f = c.readType(6, 5s);
            ASSERT_TRUE(f) << cam << " unit " << unit;
            // The payload starts at offset 14 and is a run of NAL units, each behind a four-byte
            // length. Requiring at + 4 to fit keeps the length read inside the frame.
            for (size_t at = 14; at + 4 <= f->size();) {
                const uint32_t l = u32At(*f, at);
                const uint8_t h = static_cast<uint8_t>((*f)[at + 4]);
                // H.264 keeps the type in the low five bits, so 0x65 gives 5, an IDR slice. H.265
                // keeps it in bits 1 to 6, so 0x26 gives 19, inside the random access range 16 to
                // 21.
                const bool intra = std::string(cam) == "hd"
                                       ? (h & 0x1f) == 5
                                       : ((h >> 1) & 0x3f) >= 16 && ((h >> 1) & 0x3f) <= 21;
                if (intra && l > 1400) ++bigIntra;
                rebuilt += f->substr(at + 4, l);
                at += 4 + l;
            }
        }
        // Comparing inside EXPECT_TRUE prints only the two sizes on failure; EXPECT_EQ would dump
        // both binary streams. Equality also requires that exactly one pass was read, with no unit
        // lost, repeated or reordered.
        EXPECT_TRUE(rebuilt == nalBytesOf(file))
            << cam << ": rebuilt " << rebuilt.size() << " bytes, file NAL bytes " << nalBytesOf(file).size();
        EXPECT_GE(bigIntra, 4u) << "intra units above 1400 bytes, one per second";
    }
}

TEST_F(SimBinary, ReadsTheGeneratedAudioFiles)
{
    // 4 s of audio: 200 frames of 20 ms in each form.
    const struct {
        const char* file;
        uint32_t codec;
    } files[] = {{"pcma_8k.alaw", qsim::kAudioPcma},
                 {"pcmu_8k.ulaw", qsim::kAudioPcmu},
                 {"opus_48k.ogg", qsim::kAudioOpus},
                 {"amrnb_8k.amr", qsim::kAudioAmr}};
    for (const auto& f : files) {
        if (!std::filesystem::exists(media(f.file)))
            continue;  // Opus and AMR only when ffmpeg has the encoder
        qsim::AudioSource a;
        std::string error;
        ASSERT_TRUE(a.load(media(f.file), f.codec, error)) << error;
        uint64_t us = 0;
        for (const auto& frame : a.frames()) us += frame.durationUs;
        // The tolerance of 60000 us equals three 20 ms frames, the same slack as the frame count
        // below. It leaves room for an encoder that adds or drops a frame at the ends.
        EXPECT_NEAR(static_cast<double>(us), 4e6, 60000.0) << f.file;
        EXPECT_NEAR(static_cast<double>(a.frames().size()), 200.0, 3.0) << f.file;
    }
}

TEST_F(SimBinary, BadFlagsAndMissingMediaFailAtStart)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--camera", "x=/nonexistent.h264"}, std::vector<std::string>{"--bogus"},
          std::vector<std::string>{"--bind", "localhost"}}) {
        qptest::SpawnedProcess p;
        // start succeeds even with bad arguments, as it only launches the child; the refusal shows
        // up in the exit status.
        ASSERT_TRUE(p.start(QSS_SIM_BINARY, args));
        int status = -1;
        // A child that accepted the bad argument would keep serving and run into this limit, so
        // the wait itself is part of the check.
        ASSERT_TRUE(p.waitExit(5000ms, &status)) << args[0];
        EXPECT_NE(status, 0) << args[0];
        EXPECT_NE(p.readFile("stderr.txt").find("qss-sim: "), std::string::npos);
    }
}

}  // namespace
