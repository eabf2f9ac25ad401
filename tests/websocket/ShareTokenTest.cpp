// The share store on disk: token form, the record layout, lookups, withdrawal, and names
// from requests that must not reach outside the token folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "web/ShareManager.h"

namespace fs = std::filesystem;

namespace {

// The store sits one level below the temporary root, which leaves room for files outside it that a
// bad name might reach. Tests compare what ShareManager returns with the bytes it leaves on disk.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qpshare.XXXXXX";
        root = ::mkdtemp(tmpl);
        dir = root + "/share/";
        mgr.Init(dir.c_str());
    }
    void TearDown() override { fs::remove_all(root); }
    // Gives an empty string when the file cannot be opened, so a missing file shows up as a wrong
    // size or content.
    std::string read(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string root, dir;
    ShareManager mgr;
};

TEST_F(Store, TokensAreElevenLettersOrDigitsAndDiffer)
{
    // A set drops duplicates, so 50 entries at the end mean that 50 different tokens were made.
    // Each round uses another camera name to get a share of its own.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string cam = "cam" + std::to_string(i);
        const ShareToken t = mgr.CreatePermissions("owner", "pw", cam.c_str(), "", 4444);
        ASSERT_TRUE(ShareManager::TokenNameOk(t.token)) << t.token;
        seen.insert(t.token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// A record is five text fields of 20 bytes each (token, user, stream, password, server) and a
// 4-byte port at offset 100, 104 bytes in total. The port is stored low byte first: 4444 is
// 0x115c, hence 5c 11 00 00.
TEST_F(Store, RecordLayoutAndLookups)
{
    const ShareToken t = mgr.CreatePermissions("owner", "secret", "front", "qss1", 4444);
    ASSERT_TRUE(t.token[0]);
    const std::string bytes = read(dir + "tokens/" + t.token);
    ASSERT_EQ(bytes.size(), 104u);
    // Reading through c_str() stops at the first NUL, so each of these lines also depends on the
    // field being terminated.
    EXPECT_EQ(std::string(bytes.c_str() + 0), t.token);
    EXPECT_EQ(std::string(bytes.c_str() + 20), "owner");
    EXPECT_EQ(std::string(bytes.c_str() + 40), "front");
    EXPECT_EQ(std::string(bytes.c_str() + 60), "secret");
    EXPECT_EQ(std::string(bytes.c_str() + 80), "qss1");
    EXPECT_EQ(bytes.substr(100), std::string("\x5c\x11\x00\x00", 4));
    // Zero after every text's terminator.
    EXPECT_EQ(bytes.substr(25, 15), std::string(15, '\0'));
    // "qss1" fills bytes 80 to 83, and the rest of its field up to the port at 100 must be zero.
    EXPECT_EQ(bytes.substr(84, 16), std::string(16, '\0'));
    // The record is stored twice, once by token and once by owner and camera. FindPermissions is
    // asked by token and FindMagic by owner and camera, so both copies have to agree.
    EXPECT_EQ(read(dir + "tokens/user/owner/front"), bytes);

    // Owner only: the files hold the owner's password.
    struct stat st {};
    ASSERT_EQ(::stat((dir + "tokens/" + t.token).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir + "tokens/user/owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ShareToken found;
    EXPECT_EQ(mgr.FindPermissions(t.token, &found), 1);
    EXPECT_STREQ(found.password, "secret");
    EXPECT_EQ(found.port, 4444);
    EXPECT_EQ(mgr.FindMagic("owner", "front", &found), 1);
    EXPECT_STREQ(found.token, t.token);
    // found still holds the previous hit here. A miss has to clear it, or a caller that ignored
    // the return value would go on with the old share.
    EXPECT_EQ(mgr.FindMagic("owner", "back", &found), 0);
    EXPECT_EQ(found.token[0], 0);

    // Withdrawal has to end both lookups; a remaining owner entry would keep handing out a dead
    // token.
    mgr.DeletePermissions(&t);
    EXPECT_EQ(mgr.FindPermissions(t.token, &found), 0);
    EXPECT_EQ(mgr.FindMagic("owner", "front", &found), 0);
    EXPECT_FALSE(fs::exists(dir + "tokens/" + t.token));
}

TEST_F(Store, RecordsOfTheWrongSizeOrUnterminatedAreIgnored)
{
    const ShareToken t = mgr.CreatePermissions("owner", "secret", "front", "", 4444);
    const std::string path = dir + "tokens/" + t.token;
    std::string bytes = read(path);
    // The first two miss the 104 bytes by one. The other two keep the size: 20 letters fill the
    // user field from 20 to 39 with no room for a terminator, so reading it as text would run on
    // into the stream name, and 11 letters replace the token so that it no longer matches the file
    // name.
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"short", bytes.substr(0, 103)},
        {"long", bytes + "x"},
        {"user without terminator", bytes.substr(0, 20) + std::string(20, 'u') + bytes.substr(40)},
        {"token that differs from the name", std::string("AAAAAAAAAAA") + bytes.substr(11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the lookup opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        ShareToken found;
        EXPECT_EQ(mgr.FindPermissions(t.token, &found), 0);
        EXPECT_EQ(found.user[0], 0);
    }
}

// Names that come from requests: nothing outside tokens/ may be read, written or removed.
TEST_F(Store, NamesFromRequestsStayInsideTheFolder)
{
    // Two marker files, one beside the store and one inside it but outside tokens/. User "../.."
    // with stream "QProxy.cfg" shows the danger: tokens/user/../../QProxy.cfg is the second
    // marker.
    std::ofstream(root + "/QProxy.cfg") << "config";
    std::ofstream(dir + "QProxy.cfg") << "config";
    // 20 characters leave no room for the terminator in a 20-byte field; 19 is the longest name
    // that fits.
    const std::string tooLong(20, 'a');
    struct Case {
        const char* user;
        const char* stream;
    } refused[] = {
        {"../..", "QProxy.cfg"},    {"..", "x"},   {"owner", ".."}, {"a/b", "front"}, {"owner", "../x"},
        {".hidden", "front"},       {"", "front"}, {"owner", ""},   {"own\\er", "x"}, {tooLong.c_str(), "x"},
        {"owner", tooLong.c_str()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.stream);
        const ShareToken t = mgr.CreatePermissions(c.user, "pw", c.stream, "", 4444);
        EXPECT_EQ(t.token[0], 0);
        ShareToken found;
        EXPECT_EQ(mgr.FindMagic(c.user, c.stream, &found), 0);
        // Filled in by hand, because CreatePermissions has just refused these names. Deletion must
        // judge the names in the record itself and not rely on creation having done so. "%.19s"
        // cuts the long names to fit their fields.
        ShareToken forged;
        std::snprintf(forged.token, sizeof forged.token, "../../QProxy");
        std::snprintf(forged.user, sizeof forged.user, "%.19s", c.user);
        std::snprintf(forged.stream, sizeof forged.stream, "%.19s", c.stream);
        mgr.DeletePermissions(&forged);
    }
    // "../QProxy.c" and "abc/def/ghi" are exactly 11 characters long, so the length alone does not
    // refuse them; the characters must be tested too. The last two have only letters but are one
    // too short and one too long.
    for (const char* token :
         {"../QProxy.c", "..", "QProxy.cfg", "abc/def/ghi", "AAAAAAAAAA", "AAAAAAAAAAAA"}) {
        ShareToken found;
        EXPECT_EQ(mgr.FindPermissions(token, &found), 0) << token;
    }
    // Fields that would be cut refuse the share.
    EXPECT_EQ(mgr.CreatePermissions("owner", std::string(20, 'p').c_str(), "front", "", 1).token[0], 0);
    EXPECT_EQ(mgr.CreatePermissions("owner", "pw", "front", std::string(20, 's').c_str(), 1).token[0], 0);

    EXPECT_EQ(read(root + "/QProxy.cfg"), "config");
    EXPECT_EQ(read(dir + "QProxy.cfg"), "config");
    // Looks for anything created in the wrong place: every path must lie under tokens, be a marker
    // file or be the share folder itself.
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_TRUE(e.path().string().find("/tokens") != std::string::npos ||
                    e.path().filename() == "QProxy.cfg" || e.path().string() == root + "/share")
            << e.path();
    // A user name with spaces, dots and dashes is fine.
    EXPECT_NE(mgr.CreatePermissions("Jane Doe-1.x", "pw", "Front cam_2", "", 4444).token[0], 0);
}

TEST_F(Store, StandingTokenAndReplacement)
{
    // What the TOKEN and NEWTOKEN tags do: the same token while it stands, a new one after.
    const ShareToken first = mgr.CreatePermissions("owner", "pw", "front", "", 4444);
    ShareToken again;
    ASSERT_EQ(mgr.FindMagic("owner", "front", &again), 1);
    EXPECT_STREQ(again.token, first.token);
    // The record found by owner and camera is enough to withdraw the share; the one returned at
    // creation is not needed.
    mgr.DeletePermissions(&again);
    const ShareToken second = mgr.CreatePermissions("owner", "pw", "front", "", 4444);
    EXPECT_STRNE(second.token, first.token);
    ShareToken found;
    EXPECT_EQ(mgr.FindPermissions(first.token, &found), 0);
    EXPECT_EQ(mgr.FindPermissions(second.token, &found), 1);
    // Three characters stay readable and eight asterisks replace the rest, so log lines can be
    // matched to a share without giving the token away.
    EXPECT_EQ(MaskedToken(second.token).substr(0, 3), std::string(second.token).substr(0, 3));
    EXPECT_EQ(MaskedToken(second.token).substr(3), "********");
}

}  // namespace
