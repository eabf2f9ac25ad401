// SHA-1, Base64, WS-Security digests and the configuration reader of qss-sim.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Base64.h"
#include "Credentials.h"
#include "Sha1.h"
#include "SimConfig.h"
#include "SimTestClient.h"

namespace {

using namespace qsim;

// Checks the simulator's hashing, Base64, login and configuration code by calling it directly,
// without a running process. The digest login builds on the first two, so their known vectors help
// to tell a hashing fault from a login fault. The configuration tests write their text to a
// temporary file through a fixture, parse it into a fresh SimConfig and compare fields or search
// the error text. The fixture removes the file after each test.
std::string sha1Hex(std::string_view data)
{
    const auto d = sha1(data);
    return simtest::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha1, MatchesFipsVectorsAcrossBlockBoundaries)
{
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the length no longer fits in the first block.
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15625 blocks of 64, so the padding and length need a block of
    // their own.
    EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Base64, EncodesPaddingAndRefusesNonCanonicalText)
{
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    // value_or turns a failed decode into "?", which shows up as an ordinary mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(base64Decode("Zm9vYg==").value_or("?"), "foob");
    EXPECT_EQ(base64Decode("Zm9vYmE=").value_or("?"), "fooba");
    // In turn: a length that is no multiple of 4, a character outside the alphabet, too much
    // padding, padding in the middle, and padding at the front.
    for (const char* bad : {"Zm9", "Zm9*", "Z===", "Zg==Zg==", "=Zm9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The UsernameToken example of the ONVIF core specification.
constexpr const char* kNonce = "LKqI6G/AikKCQrN0zqZFlg==";
constexpr const char* kCreated = "2010-09-16T07:50:45Z";
// The digest is Base64(SHA-1(decoded nonce + created + password)). The nonce goes in as its raw
// bytes, not as Base64 text.
constexpr const char* kDigest = "tuOSpGlFlIXsozq4HFNeeGeFLEI=";

TEST(Credentials, PlainAndDigestForms)
{
    const std::vector<User> users{{"admin", "secret"}, {"user", "userpassword"}};
    EXPECT_EQ(passwordDigest(kNonce, kCreated, "userpassword"), kDigest);
    // Empty created and nonce values select the plain password comparison. With both present the
    // password column must hold a digest, and moving created by one second is enough to make it
    // wrong. An undecodable nonce has its own result, apart from a wrong password.
    struct Case {
        const char *user, *password, *created, *nonce;
        AuthResult want;
    } cases[] = {
        {"admin", "secret", "", "", AuthResult::Accepted},
        {"admin", "secreT", "", "", AuthResult::WrongPassword},
        {"admin", "secre", "", "", AuthResult::WrongPassword},
        {"nobody", "secret", "", "", AuthResult::UnknownUser},
        {"user", kDigest, kCreated, kNonce, AuthResult::Accepted},
        {"user", "userpassword", kCreated, kNonce,
         AuthResult::WrongPassword},  // plain text where a digest belongs
        {"user", kDigest, "2010-09-16T07:50:46Z", kNonce, AuthResult::WrongPassword},
        {"user", kDigest, kCreated, "not base64!", AuthResult::BadNonce},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkCredentials(users, c.user, c.password, c.created, c.nonce), c.want)
            << c.user << " / " << c.password << " / " << c.created;
}

class ConfigFile : public ::testing::Test {
protected:
    std::string write(const std::string& text)
    {
        path_ = ::testing::TempDir() + "qss-sim-config-test.ini";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. A later write replaces the earlier content, which lets one
        // test load several texts in turn.
        std::ofstream(path_) << text;
        return path_;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(ConfigFile, ReadsSectionsAndFlagsOverrideIt)
{
    const std::string path = write(
        "# test\nversion = 3.12.42\n[server]\nport = 5000\nreport_interval = 2.5   # seconds\n"
        "[users]\nadmin = pa:ss,word #1\n"
        "[camera front]\nmedia = media/f.h264\naudio = /abs/a.alaw\naudio_codec = pcmu\nptz_mask = 0x105\n"
        "profiles = Main, Sub\ncameras = 1:Front,2:Back\nfilelist_format = 2\n"
        "[camera back]\nonline = no\n[faults]\nreply_delay_ms = 50\nbogus_init_count = 9\n");
    // --port stands before --config on purpose: the result must be 0 and not the file's 5000, so
    // flags win whatever their position.
    std::vector<std::string> args{"qss-sim",   "--port", "0",       "--config", path,
                                  "--offline", "front",  "--users", "x:y"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change or go away before parsing
    // is done.
    for (auto& a : args) argv.push_back(a.data());
    SimConfig cfg;
    std::string error;
    ASSERT_TRUE(parseCommandLine(static_cast<int>(argv.size()), argv.data(), cfg, error)) << error;
    EXPECT_EQ(cfg.port, 0);
    EXPECT_EQ(cfg.versionPatch, 42);
    // The trailing "# seconds" is dropped from this value, whereas the " #1" in the password below
    // is kept.
    EXPECT_DOUBLE_EQ(cfg.reportIntervalS, 2.5);
    // --users adds to the users of the file instead of replacing them, and the file's user stays
    // first.
    ASSERT_EQ(cfg.users.size(), 2u);
    EXPECT_EQ(cfg.users[0].password, "pa:ss,word #1") << "passwords are taken whole";
    EXPECT_EQ(cfg.users[1].name, "x");
    ASSERT_EQ(cfg.cameras.size(), 2u);
    const CameraConfig& front = cfg.cameras[0];
    EXPECT_EQ(front.media, ::testing::TempDir() + "media/f.h264");  // relative to the file's folder
    EXPECT_EQ(front.audio, "/abs/a.alaw");
    // The audio_codec key decides, even though the file name ends in .alaw.
    EXPECT_EQ(front.audioCodec, kAudioPcmu);
    EXPECT_EQ(front.ptzMask, 0x105u);
    EXPECT_EQ(front.profiles, (std::vector<std::string>{"Main", "Sub"}));
    ASSERT_EQ(front.cameras.size(), 2u);
    EXPECT_EQ(front.cameras[1].id, 2);
    EXPECT_EQ(front.cameras[1].name, "Back");
    EXPECT_EQ(front.fileListFormat, 2);
    // The file does not put this camera offline; the --offline flag does. The other camera is
    // offline through its own section.
    EXPECT_FALSE(front.online);
    EXPECT_FALSE(cfg.cameras[1].online);
    EXPECT_EQ(cfg.faults.replyDelayMs, 50);
    EXPECT_EQ(cfg.faults.bogusInitCount, 9);
}

TEST_F(ConfigFile, RejectsBadInputWithTheLine)
{
    // Each text has one fault, and the second column is a fragment its error must contain. ":2:"
    // is the line number of the bad fps. 0x1FFFFFFFF needs 33 bits, one more than a 32-bit mask
    // holds, and 300 does not fit the single byte that a version part has in the version message.
    const struct {
        const char* text;
        const char* mentions;
    } cases[] = {
        {"[camera x]\nfps = 0\n", ":2:"},
        {"[camera x]\nptz_mask = 0x1FFFFFFFF\n", "ptz_mask"},
        {"[camera x]\nbogus = 1\n", "bogus"},
        {"[cameras]\n", "unknown section"},
        {"version = 3.300.1\n", "version"},
        {"[camera x]\nfilelist_format = 1\n", "filelist_format"},
        {"port\n", "key = value"},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each text keeps settings from a half-read file out of the next
        // case.
        SimConfig cfg;
        std::string error;
        EXPECT_FALSE(loadConfigFile(write(c.text), cfg, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

}  // namespace
