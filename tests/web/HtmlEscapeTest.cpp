// Escaping of page values and the file names the web folder accepts.
#include <gtest/gtest.h>

#include "web/HtmlEscape.h"
#include "web/PageClass.h"
#include "web/WebFile.h"

namespace {

TEST(HtmlEscape, EveryClassGetsItsForm)
{
    // In scripts the angle brackets become hex escapes, so a value cannot close the script
    // element. U+2028 counts as a line end in JavaScript source; its three UTF-8 bytes become one
    // escape.
    struct Case {
        TemplateEscape how;
        std::string in, out;
    } cases[] = {
        {TemplateEscape::Html, "<svg/onload='a'>&\"", "&lt;svg/onload=&#39;a&#39;&gt;&amp;&quot;"},
        {TemplateEscape::Js, "</script>'\"\\\n", "\\x3c/script\\x3e\\x27\\x22\\x5c\\x0a"},
        {TemplateEscape::Js, "a\xE2\x80\xA8z", "a\\u2028z"},
        {TemplateEscape::None, "<b>", "<b>"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendEscaped(out, c.in, c.how);
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Encoding works on bytes: é is C3 A9 in UTF-8 and gives two escapes. The slash is encoded
    // too.
    EXPECT_EQ(PercentEncode("a b:c@d/é"), "a%20b%3Ac%40d%2F%C3%A9");
}

TEST(WebFile, NamesStayInsideTheFolder)
{
    // Two dots are refused where they form a whole path part, so a..b.css passes while x/.. does
    // not.
    for (const char* ok : {"auth.html", "img/logo.png", "a..b.css"}) EXPECT_TRUE(WebNameIsSafe(ok)) << ok;
    for (const char* bad :
         {"", "../x", "a/../../x", "..", "/etc/passwd", "a\\b", "a\nb", "dir/", "./x", "x/.."})
        EXPECT_FALSE(WebNameIsSafe(bad)) << bad;
    // 80 characters are too many even if they are plain letters. WebFilePath reports a refused
    // name as an empty path.
    EXPECT_FALSE(WebNameIsSafe(std::string(80, 'a')));
    EXPECT_TRUE(WebFilePath("../x").empty());
}

TEST(PageClass, SuffixTable)
{
    // The suffix is compared without case. app.js.gz does not count as .js: it is sent whole as
    // text/html, while app.js is a template. A maxAge of -1 leaves out the Cache-Control line, and
    // names that match no suffix are treated as HTML templates.
    struct Case {
        const char* name;
        const char* type;
        int maxAge;
        Delivery delivery;
    } cases[] = {
        {"style.css.gz", "Content-Type: text/css\r\nContent-Encoding: gzip\r\n", 100000, Delivery::Whole},
        {"app.js.gz", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n", 100000, Delivery::Whole},
        {"x.XML", "Content-Type: application/soap+xml; charset=utf-8\r\n", -1, Delivery::Template},
        {"livestr.m3u8", "Content-Type: application/x-mpegurl\r\n", 0, Delivery::Whole},
        {"clip.mp4", "Content-Type: video/mp4\r\n", 0, Delivery::Chunked},
        {"app.js", "Content-Type: text/javascript\r\n", 100000, Delivery::Template},
        {"livestr.mjpg", "Content-Type: multipart/x-mixed-replace; boundary=--ffserver\r\n", 0,
         Delivery::Template},
        {"livestr.jpeg", "Content-Type: image/jpeg\r\n", 5, Delivery::Whole},
        {"index.HTML", "Content-Type: text/html\r\n", 0, Delivery::Template},
        {"s", "Content-Type: text/html\r\n", 0, Delivery::Template},  // shorter than every suffix
        {"ts", "Content-Type: text/html\r\n", 0, Delivery::Template},
    };
    for (const auto& c : cases) {
        const PageClass& p = ClassifyPage(c.name);
        EXPECT_STREQ(p.contentType, c.type) << c.name;
        EXPECT_EQ(p.maxAge, c.maxAge) << c.name;
        EXPECT_EQ(p.delivery, c.delivery) << c.name;
    }
    EXPECT_TRUE(ClassifyPage("x.xml").xml);
    EXPECT_TRUE(ClassifyPage("livestr.m3u8").hls);
    // Values put into a script file need script escapes, not those for HTML.
    EXPECT_EQ(ClassifyPage("app.js").escape, TemplateEscape::Js);
}

}  // namespace
