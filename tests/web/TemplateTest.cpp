// The template engine: tag syntax, comments, packing, lists and includes, escaping of
// every value, and the limits that keep it inside its data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <iterator>

#include "WebFixture.h"
#include "web/CookieManager.h"
#include "web/ShareManager.h"

namespace {

class Template : public ::testing::Test, public WebFixture {
protected:
    void SetUp() override
    {
        config.packSpaces = true;
        copyField(s.request.source, "cam 7");
        copyField(s.request.server, "qss1");
        s.request.serverPort = 4444;
        copyField(s.request.host, "proxy.example");
        copyField(config.rtspPort, "554");
        copyField(config.webPorts[0], "8080");
    }
    void TearDown() override { config.packSpaces = true; }
};

TEST_F(Template, TagsAndBooleans)
{
    s.capabilities.ptzMask = 0x105;
    copyField(s.request.query, "mode=6&x=1");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$TW{STREAM}", "cam 7"},
        {"$tw{RTSP_URL}", "rtsp://proxy.example/qss1/cam+7"},
        {"$tw{PTZ_ZOOMIN?on:off}|$tw{PTZ_ZOOMOUT?on:off}|$tw{PTZ_UP}|$tw{PTZ_RIGHT}", "on|off|1|0"},
        {"$tw{PTZ_NOTHING}", ""},
        {"$tw{mode&4?on:}|$tw{mode}|$tw{mode&1?on:}|$tw{none?a:b}|$tw{none}", "on|6||b|"},
        {"$tw{SERVER}$tw{SERVER_PORT}", "qss1"},
        {"$tw{VERSION}", PROGRAM_VERSION},
        {"$tw{VIDEO_RATE} $tw{VIDEO_WIDTH}x$tw{VIDEO_HEIGHT}", "0.00 512x288"},
        {"a $tw{STREAM", "a "},  // an unclosed tag ends the page at its start
        {"$tw{HTTP_PORT}", ":8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
    copyField(s.request.query, "mode=2");
    EXPECT_EQ(expand("[$tw{mode&4?on:}]"), "[]");
}

TEST_F(Template, PackingAndComments)
{
    EXPECT_EQ(expand("<p>\n  x</p>\n<?xml?>\n"), "<p>x</p><?xml?>\n");
    config.packSpaces = false;
    EXPECT_EQ(expand("<p>\n  x</p>"), "<p>\n  x</p>");
    config.packSpaces = true;
    EXPECT_EQ(expand("a<!-- $tw{STREAM} -->b"), "ab");
    EXPECT_EQ(expand("a<!-- $tw{STREAM} --!>b"), "a<!-- cam 7 -->b");
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "<!--";
    EXPECT_EQ(expand("x" + ten + "y"), "x" + ten + "y");
    const std::string logged = log.read();
    EXPECT_EQ(logged.find("Too many nested comments!"), logged.rfind("Too many nested comments!"));
    EXPECT_NE(logged.find("Too many nested comments!"), std::string::npos);
}

TEST_F(Template, ListsRowsAndIndexes)
{
    copyField(s.capabilities.cameraNames[0], "Front");
    copyField(s.capabilities.cameraNames[3], "Yard");
    s.capabilities.cameraIds[3] = 9;
    s.capabilities.currentCamera = 9;
    file("cam.html", "[$tw{CAMERA_NAMEX}$tw{CAMERA_SELECTEDX?*:}]");
    EXPECT_EQ(expand("$tw{CAMERAS_LIST cam.html}|$tw{CAMERA_NAME3}|$tw{CAMERA_NAME99}"),
              "[Front][Yard*]|Yard|");
    copyField(s.streamNames[0], "a");
    copyField(s.streamNames[1], "b");
    s.streamCount = 2;
    s.streamFlags[1] = 1;
    file("row.html", "$tw{INDEX}:$tw{FEED_NAMEX}$tw{FEED_ACTIVEX?+:-};");
    EXPECT_EQ(expand("$tw{STREAMS_LIST row.html}"), "0:a-;1:b+;");
    s.selectedStream = 1;
    EXPECT_EQ(expand("$tw{STREAMS_LIST row.html}"), "1:b+;");
    // Recording indexes past the list print nothing.
    s.fileList.resize(1);
    s.fileList[0].fields[4] = "2500000";
    s.fileList[0].fields[8] = "20261213_150000_1_cam1.mp4";
    s.fileCount = 1;
    EXPECT_EQ(
        expand("$tw{VIDEO_SIZEM0}/$tw{VIDEO_SIZEK0}/$tw{VIDEO_TIMEF0}/$tw{VIDEO_CAMNAME0}/$tw{VIDEO_FILE1}/"),
        "2/2500/15:00:00/cam1//");
}

TEST_F(Template, PortIndex)
{
    EXPECT_EQ(expand("[$tw{PORTINDEX}][$tw{PORTINDEX0}]"), "[][1]");
    s.portIndex = 2;
    EXPECT_EQ(expand("[$tw{PORTINDEX}][$tw{PORTINDEX0}]"), "[3][3]");
}

TEST_F(Template, IncludesAreBoundedAndStayInTheFolder)
{
    file("self.html", "x$tw{INCLUDE self.html}");
    const std::string deep = expand("$tw{INCLUDE self.html}");
    EXPECT_EQ(deep, std::string(8, 'x'));
    EXPECT_EQ(expand("[$tw{INCLUDE ../t.html}][$tw{INCLUDE missing.html}]"), "[][]");
    EXPECT_NE(log.read().find("Could not INCLUDE file"), std::string::npos);
}

TEST_F(Template, ValuesAreEscapedAndFormNoMarkers)
{
    copyField(s.request.query, "q=<script>x</script>&c=$tw&d=<!");
    copyField(s.request.source, "a\"b'c");
    EXPECT_EQ(expand("<a title=\"$tw{q}\">$tw{STREAM}</a>"),
              "<a title=\"&lt;script&gt;x&lt;/script&gt;\">a&quot;b&#39;c</a>");
    // A value ending in "$tw" before "{" or in "<!" before "--" opens no tag or comment.
    EXPECT_EQ(expand("$tw{c}{STREAM}"), "$tw{STREAM}");
    EXPECT_EQ(expand("$tw{d}--x-->", TemplateEscape::None), "<!--x-->");
    EXPECT_EQ(expand("var s='$tw{q}';", TemplateEscape::Js), "var s='\\x3cscript\\x3ex\\x3c/script\\x3e';");
    // Credentials in URLs are percent-encoded.
    copyField(s.request.user, "a@b");
    copyField(s.request.password, "p:w");
    copyField(s.request.source, "cam");
    EXPECT_EQ(expand("$tw{RTSP_URL_PW}"), "rtsp://a%40b:p%3Aw@proxy.example/qss1/cam");
    // A Host line that is no host name gives way to our own address.
    copyField(s.request.host, "x\"><b");
    copyField(config.ourAddress, "10.0.0.1");
    EXPECT_EQ(expand("$tw{MACHINE_ADDR}"), "10.0.0.1");
}

TEST_F(Template, GrowsPastAnyFirstBuffer)
{
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "<i>$tw{STREAM}</i>";
    const std::string out = expand(big);
    EXPECT_EQ(out.size(), 5000u * std::string("<i>cam 7</i>").size());
}

TEST_F(Template, SessionTagIssuesOnlyForALogin)
{
    CookieManager mgr(4);
    CookieManager* saved = cookieMgr;
    cookieMgr = &mgr;
    EXPECT_EQ(expand("[$tw{SESSION}]"), "[]");  // anonymous page
    copyField(s.request.user, "alice");
    const std::string id = expand("$tw{SESSION}");
    uint64_t value = 0;
    ASSERT_TRUE(CookieManager::ParseId(id, value));
    Cookie* c = mgr.Find(value);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->user, "alice");
    EXPECT_TRUE(c->loggedIn);
    c->unlock();
    EXPECT_EQ(expand("$tw{SESSION}"), id);  // the same session for the rest of the connection
    cookieMgr = saved;
}

}  // namespace

namespace {

TEST_F(Template, ShareTokensStandPerOwnerAndStream)
{
    const std::string dir = std::string(logger.logPath) + "/";
    shareMgr.Init(dir.c_str());
    copyField(s.request.upstreamUser, "alice");
    copyField(s.request.password, "pw");
    copyField(s.request.source, "front");
    const std::string first = expand("$tw{SHARE_TOKEN}");
    EXPECT_EQ(first.size(), 11u);
    EXPECT_EQ(expand("$tw{SHARE_TOKEN}"), first);
    const std::string renewed = expand("$tw{SHARE_NEWTOKEN}");
    EXPECT_EQ(renewed.size(), 11u);
    EXPECT_NE(renewed, first);
    ShareToken t;
    EXPECT_EQ(shareMgr.FindPermissions(first.c_str(), &t), 0);  // the old token is withdrawn
    EXPECT_EQ(shareMgr.FindPermissions(renewed.c_str(), &t), 1);
    // A viewer who came in with a share token can neither read nor renew the owner's token.
    s.request.shareTokenUsed = true;
    EXPECT_EQ(expand("[$tw{SHARE_TOKEN}][$tw{SHARE_NEWTOKEN}]"), "[][]");
    EXPECT_EQ(shareMgr.FindPermissions(renewed.c_str(), &t), 1);
    s.request.shareTokenUsed = false;
    copyField(s.request.upstreamUser, "");
    EXPECT_EQ(expand("[$tw{SHARE_TOKEN}]"), "[]");  // no owner, no share
}

}  // namespace

namespace {

// Expected texts as the byte-by-byte engine wrote them: packing after values and after
// removed comments, comments around tags and includes, markers split by values.
TEST_F(Template, LiteralRunsAroundTagsAndComments)
{
    copyField(s.request.query, "gt=a>&lt=<!&q=?&sp=%20");
    file("inc.html", "\n <i>$tw{gt}</i>\n");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$tw{gt}\n  x", "a>x"},
        {"$tw{q}>\n x", "?>\n x"},
        {"?$tw{gt} \n x", "?a>x"},
        {"<p><!-- c -->\n  <b>", "<p><b>"},
        {"<p>\n<!-- $tw{gt} -->\n\n<b>", "<p><b>"},
        {"a<!-- x <!-- y --> z -->b", "ab"},
        {"a<!-- $tw{INCLUDE inc.html} -->b$tw{INCLUDE inc.html}c", "ab\n <i>a></i>c"},
        {"<!-->\n x", "\n x"},
        {"a<!--->b<!---->c", "abc"},
        {"$tw{lt}-- x -->y", "<!-- x -->y"},
        {"a<!-- b --!>\n c", "a<!-- b -->c"},
        {"<?x?>\n<y>\n\t z", "<?x?>\n<y>z"},
        {"$Tw{gt}$tW{q}$tw {gt}$$tw{gt}$", "a>?$tw {gt}$a>$"},
        {"x<!-- $tw{gt} $tw{STREAM", "x<!-- a>"},
        {"--> <!-- -- > --!> -->", "--><!-- -- >-->-->"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.in, TemplateEscape::None), c.out) << c.in;
}

// Many small templates of the bytes that pack or mark comments, mixed with values, with
// packing on and off: the CRC of all their expansions as the byte-by-byte engine wrote them.
TEST_F(Template, MixedMarkersAndValuesExpandAsBefore)
{
    copyField(s.request.query, "gt=a>&lt=<!&q=?&sp=%20");
    file("inc.html", "> <!--$tw{gt}-->\n");
    static const char* const tokens[] = {"<",       "!",       "-",       ">",      "?",
                                         " ",       "\n",      "x",       "<!--",   "-->",
                                         "--!>",    "$tw{gt}", "$tw{lt}", "$tw{q}", "$tw{INCLUDE inc.html}",
                                         "$TW{sp}", "$tw{"};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    uLong crc = crc32(0, nullptr, 0);
    for (int i = 0; i < 400; ++i) {
        std::string in;
        for (uint32_t k = 1 + next(24); k > 0; --k) in += tokens[next(std::size(tokens) - (k > 1 ? 1 : 0))];
        config.packSpaces = i % 4 != 3;
        const std::string out = expand(in, TemplateEscape::None) + '|';
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size()));
    }
    EXPECT_EQ(crc, 1891531812u);
}

}  // namespace
