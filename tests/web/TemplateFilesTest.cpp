// Web files kept between requests: a changed, replaced or removed file is never answered
// from memory, a file changed just now is read each time, the bounds hold, and threads may
// ask while the file changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/TemplateFiles.h"

namespace {

constexpr int64_t KEEP_AT_ONCE = -1'000'000'000;  // settle time that keeps files written just now

class TemplateFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qptplXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& p : written_) ::unlink(p.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& text, long mtimeShift = 0)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        if (mtimeShift) {
            struct stat st {};
            ::stat(path.c_str(), &st);
            const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + mtimeShift, st.st_mtim.tv_nsec}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        written_.push_back(path);
        return path;
    }
    static std::string text(const std::shared_ptr<const TemplateText>& t) { return t ? t->text : "(none)"; }

    std::string dir_;
    std::vector<std::string> written_;
};

TEST(TemplateTextParse, SplitsLiteralRunsAndTags)
{
    struct Case {
        const char* in;
        const char* parts;  // L:literal T:tag X:over-long tag
    } cases[] = {
        {"a$tw{X}b", "L[a]T[X]L[b]"},
        {"$TW{}$tw{y}", "T[]T[y]"},
        {"$$tw{a}$t", "L[$]T[a]L[$t]"},
        {"x$tw{open", "L[x]"},  // an unclosed tag ends the page
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto t = TemplateText::parse(c.in);
        std::string shown;
        for (const auto& p : t->parts)
            shown += std::string(p.kind == TemplateText::Part::Literal ? "L" : "T") + "[" +
                     std::string(t->view(p)) + "]";
        EXPECT_EQ(shown, c.parts) << c.in;
    }
    const auto longTag = TemplateText::parse("$tw{" + std::string(TemplateFiles::TAG_MAX + 1, 'a') + "}z");
    ASSERT_EQ(longTag->parts.size(), 2u);
    EXPECT_EQ(longTag->parts[0].kind, TemplateText::Part::LongTag);
    EXPECT_EQ(longTag->view(longTag->parts[1]), "z");
}

TEST_F(TemplateFilesTest, KeptUntilTheFileChanges)
{
    TemplateFiles files(8, 1 << 20, 1 << 16, KEEP_AT_ONCE);
    const std::string path = write("p.html", "one");
    EXPECT_EQ(text(files.get(path, 1 << 20)), "one");
    EXPECT_EQ(text(files.find(path)), "one");
    // The same size, later: an editor's save.
    write("p.html", "two", 10);
    EXPECT_EQ(files.find(path), nullptr);
    EXPECT_EQ(text(files.get(path, 1 << 20)), "two");
    // Another size.
    write("p.html", "three");
    EXPECT_EQ(text(files.get(path, 1 << 20)), "three");
    // Replaced by another file through a rename.
    const std::string other = write("q.html", "four!", 10);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(text(files.get(path, 1 << 20)), "four!");
    // Made unreadable: the caller's own open then says why.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(files.find(path), nullptr);
    ::chmod(path.c_str(), 0600);
    // Gone.
    ::unlink(path.c_str());
    EXPECT_EQ(files.find(path), nullptr);
    EXPECT_EQ(files.get(path, 1 << 20), nullptr);
    EXPECT_EQ(files.get("", 1 << 20), nullptr);
}

TEST_F(TemplateFilesTest, FilesChangedJustNowAreReadEachTime)
{
    TemplateFiles files(8, 1 << 20, 1 << 16);  // the real settle time
    const std::string path = write("p.html", "one");
    EXPECT_EQ(text(files.get(path, 1 << 20)), "one");
    EXPECT_EQ(files.find(path), nullptr);
    // Within the same tick of the file's times nothing but the text tells the change.
    write("p.html", "two");
    EXPECT_EQ(text(files.get(path, 1 << 20)), "two");
    EXPECT_EQ(files.entries(), 0u);
}

TEST_F(TemplateFilesTest, BoundedInEntriesAndBytes)
{
    TemplateFiles files(2, 10, 8, KEEP_AT_ONCE);
    const std::string a = write("a", "aaa"), b = write("b", "bbb"), c = write("c", "ccc");
    files.get(a, 100);
    files.get(b, 100);
    files.find(a);  // b is now the least recently used
    files.get(c, 100);
    EXPECT_EQ(files.entries(), 2u);
    EXPECT_NE(files.find(a), nullptr);
    EXPECT_EQ(files.find(b), nullptr);
    EXPECT_NE(files.find(c), nullptr);
    // Over the byte bound the oldest go; a file over the file bound is read but not kept.
    const std::string d = write("d", "dddddddd"), big = write("big", "123456789");
    files.get(d, 100);
    EXPECT_EQ(files.entries(), 1u);
    EXPECT_NE(files.find(d), nullptr);
    EXPECT_EQ(text(files.get(big, 100)), "123456789");
    EXPECT_EQ(files.find(big), nullptr);
    // A read limit below the size gives the start of the file and keeps nothing of it.
    const std::string e = write("e", "eeeeee");
    EXPECT_EQ(text(files.get(e, 4)), "eeee");
    EXPECT_EQ(files.find(e), nullptr);
}

TEST_F(TemplateFilesTest, ThreadsReadWhileTheFileChanges)
{
    TemplateFiles files(8, 1 << 20, 1 << 16, KEEP_AT_ONCE);
    const std::string path = write("p.html", "first!!");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000 && !stop; ++i) {
                const std::string got = text(files.get(path, 1 << 20));
                // A reader may meet the file truncated, between an editor's two writes.
                if (got != "first!!" && got != "second!" && !got.empty()) ++wrong;
            }
        });
    for (int i = 0; i < 200; ++i) write("p.html", i % 2 ? "first!!" : "second!", i);
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    write("p.html", "last", 500);
    EXPECT_EQ(text(files.get(path, 1 << 20)), "last");
}

}  // namespace
