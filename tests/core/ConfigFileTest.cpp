/*
 * Checks how configuration words are split, saved and loaded, using real files in a fresh
 * temporary folder. A word list goes out through SaveConfigFile, is compared byte for byte on
 * disk, and comes back through the load helper, which asks for the newer file first and the older
 * one second. The two formats split differently, so tests feed line ends to both.
 */
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "CoreTestEnv.h"
#include "core/ConfigFile.h"

using coretest::readFile;
using coretest::TempDir;
using coretest::writeFile;
using Words = std::vector<std::string>;

namespace {
// The words of whichever file loads; a marker word when neither opens.
Words load(const std::string& cfg, const std::string& old)
{
    // The vector starts with a word in it, so a loader that appended instead of replacing would
    // fail the comparisons.
    Words words{"stale"};
    if (!LoadConfigWords(cfg.c_str(), old.c_str(), words)) return {"<none>"};
    return words;
}
}  // namespace

TEST(ConfigFile, SplitsWordsAcrossLineEnds)
{
    EXPECT_EQ(SplitConfigWords(" /opt/qp/QProxy -t\r\n8554  -w 80\n\n-T x\r\n", true),
              (Words{"/opt/qp/QProxy", "-t", "8554", "-w", "80", "-T", "x"}));
    // With false, a space is the one separator shown here, so CR/LF stays inside the word.
    EXPECT_EQ(SplitConfigWords("a\r\nb c", false), (Words{"a\r\nb", "c"}));
    EXPECT_EQ(SplitConfigWords("   ", true), Words{});
    EXPECT_EQ(SplitConfigWords(std::string(1000, 'w').append(" x"), true).size(), 2u);
}

TEST(ConfigFile, WordListIsBounded)
{
    std::string many;
    for (int i = 0; i < 500; ++i) many += " w" + std::to_string(i);
    const Words words = SplitConfigWords(many, true);
    // Words count from w0, so a last word of w298 means the first 299 were kept and the rest
    // dropped.
    ASSERT_EQ(words.size(), MAX_CONFIG_WORDS);
    EXPECT_EQ(words.back(), "w298");
}

TEST(ConfigFile, SaveAndLoadRoundTrip)
{
    TempDir dir;
    const std::string cfg = dir.file("QProxy.cfg");
    const std::string old = dir.file("OldQProxy.cfg");
    const Words words{"/opt/qp/QProxy", "-t", "8554", "-w", "80", "srv", "-T", "pw"};
    ASSERT_TRUE(SaveConfigFile(cfg.c_str(), words));
    // A space goes before each word, the first included.
    EXPECT_EQ(readFile(cfg), " /opt/qp/QProxy -t 8554 -w 80 srv -T pw");
    struct stat st {};
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the console password";
    EXPECT_EQ(load(cfg, old), words);

    // A file edited by hand with CR/LF line ends loads as one word list.
    writeFile(cfg, "/opt/qp/QProxy\r\n-t 8554\r\n-w\r\n80 srv\r\n-T pw\r\n");
    EXPECT_EQ(load(cfg, old), words);

    // An existing file with wider rights is narrowed when rewritten.
    chmod(cfg.c_str(), 0644);
    ASSERT_TRUE(SaveConfigFile(cfg.c_str(), {"/x"}));
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(cfg), " /x");
}

TEST(ConfigFile, OldFileOnlyWhenNewIsMissing)
{
    TempDir dir;
    const std::string cfg = dir.file("QProxy.cfg");
    const std::string old = dir.file("OldQProxy.cfg");
    EXPECT_EQ(load(cfg, old), Words{"<none>"});
    writeFile(cfg, "");
    EXPECT_EQ(load(cfg, old), Words{}) << "an empty file still counts as loaded";
    std::filesystem::remove(cfg);

    // The older format splits at spaces only and is read up to 260 bytes.
    std::string text = "QProxy.exe -t 9554\r\n-d";
    // The text so far is 22 bytes; padding to 300 puts "-i" past the 260 bytes that are read, so
    // it must not show up.
    text += std::string(300 - text.size(), ' ');
    text += "-i";
    writeFile(old, text);
    EXPECT_EQ(load(cfg, old), (Words{"QProxy.exe", "-t", "9554\r\n-d"}));

    // The old file still exists here, so this shows that the new one wins.
    writeFile(cfg, " prog -i");
    EXPECT_EQ(load(cfg, old), (Words{"prog", "-i"}));
}

TEST(ConfigFile, UnwritableFileIsReported)
{
    EXPECT_FALSE(SaveConfigFile("/nonexistent-dir/QProxy.cfg", {"x"}));
}
