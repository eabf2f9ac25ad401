#include "parse/rtsp_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "web/base64.h"

namespace {

// Requests as the receive loop hands them over: LF line ends, ending in a blank line.
std::string req(std::string firstLine, std::string headers = "")
{
    return firstLine + "\nCSeq: 3\n" + headers + "\n";
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        copyField(config.slotServerHosts[0], "defsrv");
        copyField(config.slotServerPorts[0], "4455");
        copyField(config.staticCookies, "; ");
        copyField(config.ourAddress, "10.1.1.1");
        copyField(config.serverSuffix, "");
        config.allowDots = false;
        h = std::make_unique<RTSPHeader>();
    }
    int fill(const std::string& text, int port = 0) { return RTSP_FillHeader(text.c_str(), h.get(), port); }
    std::unique_ptr<RTSPHeader> h;
};

struct Case {
    const char* name;
    std::string text;
    int result;
    const char* host = nullptr;
    const char* hostPort = nullptr;
    const char* server = nullptr;
    int serverPort = -99;
    const char* source = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* path = nullptr;
    const char* url = nullptr;
};

TEST_F(ParserTest, UrlFormsTable)
{
    const Case cases[] = {
        {"server and port in path", req("DESCRIBE rtsp://proxy:554/qss1:4444/cam7 RTSP/1.0"), 1, "proxy",
         ":554", "qss1", 4444, "cam7", nullptr, nullptr, "", "proxy:554/qss1:4444/cam7"},
        {"default server port", req("DESCRIBE rtsp://proxy/qss2/cam1/sub RTSP/1.0"), 1, "proxy", "", "qss2",
         4444, "cam1", nullptr, nullptr, "sub"},
        {"credentials before host", req("DESCRIBE rtsp://bob:pw1@proxy:8554/qss1/cam7 RTSP/1.0"), 1, "proxy",
         ":8554", "qss1", 4444, "cam7", "bob", "pw1"},
        {"wrapped rtsp url", req("DESCRIBE rtsp://proxy:554/rtsp://inner:8554/qss2/cam3 RTSP/1.0"), 1,
         "inner", ":8554", "qss2", 4444, "cam3"},
        {"encoded dot-dot", req("DESCRIBE rtsp://proxy/qss1/%2e%2e/etc RTSP/1.0"), -1},
        {"encoded dot-dot upper", req("DESCRIBE rtsp://proxy/qss1/cam%2E%2E%2Fx RTSP/1.0"), -1},
        {"backslash dot-dot", req("DESCRIBE rtsp://proxy/qss1/..\\x RTSP/1.0"), -1},
        {"options star", req("OPTIONS * RTSP/1.0"), 1, "10.1.1.1", "", nullptr, -99, nullptr, nullptr,
         nullptr, nullptr, "*"},
        {"options without path", req("OPTIONS rtsp://proxy RTSP/1.0"), 1},
        {"setup without path", req("SETUP rtsp://proxy RTSP/1.0"), -1},
        {"one slash only", req("DESCRIBE rtsp://proxy/qss1 RTSP/1.0"), -1},
        {"no rtsp ending", req("DESCRIBE rtsp://proxy/qss1/cam HTTP/1.0"), -1},
        {"neither url nor star", req("DESCRIBE cam RTSP/1.0"), -1},
        {"no method space", "DESCRIBE\n\n", -1},
        {"method too long", req("DESCRIBEDESCRIBEDESCR rtsp://p/a/b RTSP/1.0"), -1},
        {"host part too long", req("DESCRIBE rtsp://" + std::string(40, 'h') + "/qss1/cam RTSP/1.0"), -1},
        {"url too long", req("DESCRIBE rtsp://proxy/qss1/" + std::string(250, 'c') + " RTSP/1.0"), -1},
        {"user too long", req("DESCRIBE rtsp://" + std::string(40, 'u') + ":p@proxy/qss1/cam RTSP/1.0"), -1},
        {"password too long", req("DESCRIBE rtsp://u:" + std::string(40, 'p') + "@proxy/qss1/cam RTSP/1.0"),
         -1},
        {"percent and plus decoding", req("DESCRIBE rtsp://proxy/qss1/c%41m+1%4a RTSP/1.0"), 1, nullptr,
         nullptr, "qss1", 4444, "cAm 1J"},
        {"broken percent stops decoding", req("DESCRIBE rtsp://proxy/qss1/cam%4 RTSP/1.0"), 1, nullptr,
         nullptr, "qss1", 4444, "cam%4"},
        {"underscore cuts server", req("DESCRIBE rtsp://proxy/qss_1/cam RTSP/1.0"), 1, nullptr, nullptr,
         "qss"},
        {"dot cuts server", req("DESCRIBE rtsp://proxy/qss1.other/cam RTSP/1.0"), 1, nullptr, nullptr,
         "qss1"},
        {"http page keeps slot server", req("GET /index.html HTTP/1.1", "Host: web:8080\n"), 1, "web",
         ":8080", "defsrv", 4455, "", nullptr, nullptr, "index.html", "/index.html"},
        {"http without host line", req("GET /a/b.html HTTP/1.1"), 1, "", "", "defsrv", 4455, "", nullptr,
         nullptr, "a/b.html"},
        {"http url missing", req("GET /index.html"), -1},
        {"http livestr takes path", req("GET /livestr.m3u8/qss3/cam2 HTTP/1.1"), 1, nullptr, nullptr,
         "livestr", 4444, "qss3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h = std::make_unique<RTSPHeader>();
        EXPECT_EQ(fill(c.text), c.result);
        if (c.host) {
            EXPECT_STREQ(h->host, c.host);
        }
        if (c.hostPort) {
            EXPECT_STREQ(h->hostPort, c.hostPort);
        }
        if (c.server) {
            EXPECT_STREQ(h->server, c.server);
        }
        if (c.serverPort != -99) {
            EXPECT_EQ(h->serverPort, c.serverPort);
        }
        if (c.source) {
            EXPECT_STREQ(h->source, c.source);
        }
        if (c.user) {
            EXPECT_STREQ(h->user, c.user);
        }
        if (c.password) {
            EXPECT_STREQ(h->password, c.password);
        }
        if (c.path) {
            EXPECT_STREQ(h->path, c.path);
        }
        if (c.url) {
            EXPECT_STREQ(h->url, c.url);
        }
    }
}

TEST_F(ParserTest, SameUrlAgainKeepsUrlFieldsAndCseqFollows)
{
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy:554/qss1:4444/cam7?cam=2 RTSP/1.0")), 1);
    EXPECT_EQ(h->cam, 2);
    const std::string again = "SETUP rtsp://proxy:554/qss1:4444/cam7?cam=2 RTSP/1.0\nCSeq: 9\n\n";
    EXPECT_EQ(fill(again), 0);
    EXPECT_STREQ(h->method, "SETUP");
    EXPECT_EQ(h->cseq, 9u);
    EXPECT_STREQ(h->server, "qss1");
    EXPECT_STREQ(h->source, "cam7");
    EXPECT_EQ(h->cam, 2);
    // A later request with an empty URL-derived part still keeps the stream choice.
    EXPECT_EQ(fill(req("GET_PARAMETER rtsp://proxy:554/qss1:4444/cam7?cam=2 RTSP/1.0")), 0);
    EXPECT_STREQ(h->source, "cam7");
}

TEST_F(ParserTest, RejectedUrlStaysRejectedWhenRepeated)
{
    const std::string bad = req("SETUP rtsp://" + std::string(40, 'u') + "@proxy/qss1/cam RTSP/1.0");
    EXPECT_EQ(fill(bad), -1);
    EXPECT_EQ(fill(bad), -1);
    EXPECT_EQ(fill(req("SETUP rtsp://proxy RTSP/1.0")), -1);
    EXPECT_EQ(fill(req("SETUP rtsp://proxy RTSP/1.0")), -1);
}

TEST_F(ParserTest, QueryParameters)
{
    struct Q {
        const char* query;
        int cam, prof, intra, interleave;
    };
    const Q qs[] = {
        {"cam=2&prof=1&intra=5", 2, 1, 5000, 0},
        {"intra=0", -1, -1, -1, 0},
        {"intra=250", -1, -1, 250, 0},
        {"cam=258&interleave=1", 2, -1, -1, 1},
        {"interleave=0&prof=-3", -1, -3, -1, -1},
        {"x=1/cam=4", -1, -1, -1, 0},  // a '/' ends the stream parameters
    };
    for (const auto& q : qs) {
        SCOPED_TRACE(q.query);
        h = std::make_unique<RTSPHeader>();
        ASSERT_EQ(fill(req(std::string("DESCRIBE rtsp://proxy/qss1/cam7?") + q.query + " RTSP/1.0")), 1);
        EXPECT_EQ(h->cam, q.cam);
        EXPECT_EQ(h->profile, q.prof);
        EXPECT_EQ(h->intraMs, q.intra);
        EXPECT_EQ(h->interleave, q.interleave);
        EXPECT_STREQ(h->query, q.query);
    }
}

TEST_F(ParserTest, ServerSourceAndPointersFromQuery)
{
    ASSERT_EQ(fill(req("GET /play.cgi?svr=qss9:5000&src=camX&intro=hello&drange=1-2&download=x HTTP/1.1")),
              1);
    EXPECT_STREQ(h->server, "qss9");
    EXPECT_EQ(h->serverPort, 5000);
    EXPECT_STREQ(h->source, "camX");
    EXPECT_STREQ(h->intro, "hello");
    ASSERT_NE(h->drange, nullptr);
    EXPECT_EQ(std::string(h->drange).substr(0, 3), "1-2");
    EXPECT_EQ(h->download, nullptr);  // drange wins
    EXPECT_EQ(h->playfile, nullptr);

    ASSERT_EQ(fill(req("GET /x?playfile=f1&src=c HTTP/1.1")), 1);
    ASSERT_NE(h->playfile, nullptr);
    EXPECT_STREQ(h->playfile, "f1&src=c");
    EXPECT_EQ(h->drange, nullptr);

    ASSERT_EQ(fill(req("GET /x?ffmpegurl=http://a/b&src=zzz HTTP/1.1")), 1);
    EXPECT_STREQ(h->ffmpegUrl, "http://a/b&src=zzz");
    EXPECT_STREQ(h->source, "");  // nothing after ffmpegurl is applied
}

TEST_F(ParserTest, RtspPathElements)
{
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam7/intra5/il1 RTSP/1.0")), 1);
    EXPECT_EQ(h->intraMs, 5000);
    EXPECT_EQ(h->interleave, 1);
    EXPECT_STREQ(h->source, "cam7");
    EXPECT_STREQ(h->path, "intra5/il1");
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam7/il0 RTSP/1.0")), 1);
    EXPECT_EQ(h->interleave, -1);
}

TEST_F(ParserTest, Base64QueryOfHtmlPage)
{
    const std::string enc = base64_encode(std::string_view("src=cam9&cam=2"));
    ASSERT_EQ(fill(req("GET /view.html?" + enc + " HTTP/1.1")), 1);
    EXPECT_STREQ(h->query, "src=cam9&cam=2");
    EXPECT_STREQ(h->source, "cam9");
    EXPECT_EQ(h->cam, 2);

    // Key=value pairs are not Base64 and stay as they are.
    ASSERT_EQ(fill(req("GET /view.html?src=cam1 HTTP/1.1")), 1);
    EXPECT_STREQ(h->query, "src=cam1");
    // Only pages ending in "html" get their query decoded.
    ASSERT_EQ(fill(req("GET /view.cgi?" + enc + " HTTP/1.1")), 1);
    EXPECT_EQ(std::string(h->query), enc);
    // Not decodable: kept.
    ASSERT_EQ(fill(req("GET /view.html?abc!def HTTP/1.1")), 1);
    EXPECT_STREQ(h->query, "abc!def");
}

TEST_F(ParserTest, Credentials)
{
    const std::string basic =
        "Authorization: Basic " + base64_encode(std::string_view("bob:secret:x")) + "\n";
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0", basic)), 1);
    EXPECT_STREQ(h->user, "bob");
    EXPECT_STREQ(h->password, "secret");  // cut at a further ':'
    EXPECT_EQ(h->publicAuth, 1);

    h = std::make_unique<RTSPHeader>();
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0", "x-quorvel: auth=\"bob:secret\";x\n")), 1);
    EXPECT_STREQ(h->user, "bob");
    EXPECT_STREQ(h->password, "secret");
    EXPECT_EQ(h->publicAuth, 1);

    // auth= without ':' is a logout; a following Authorization line then clears the user.
    h = std::make_unique<RTSPHeader>();
    fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0", "x-quorvel: auth=gone\n"));
    EXPECT_TRUE(h->logout);
    copyField(h->user, "bob");
    fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0", basic));
    EXPECT_STREQ(h->user, "");
    EXPECT_STREQ(h->password, "null");

    // Decoded text longer than the fields is cut, never overrun.
    h = std::make_unique<RTSPHeader>();
    const std::string longCred = std::string(100, 'u') + ":" + std::string(100, 'p');
    fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0",
             "Authorization: Basic " + base64_encode(longCred) + "\n"));
    EXPECT_EQ(std::string(h->user), std::string(39, 'u'));
    EXPECT_EQ(std::string(h->password), std::string(39, 'p'));

    // publicauth in the query gives credentials too.
    h = std::make_unique<RTSPHeader>();
    ASSERT_EQ(fill(req("GET /x.cgi?publicauth=ann:pw HTTP/1.1")), 1);
    EXPECT_STREQ(h->user, "ann");
    EXPECT_STREQ(h->password, "pw");
    EXPECT_EQ(h->publicAuth, 1);
}

TEST_F(ParserTest, PublicauthQueryIsReparsedEvenWhenUnchanged)
{
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam?publicauth=a:b RTSP/1.0")), 1);
    EXPECT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam?publicauth=a:b RTSP/1.0")), 1);
}

TEST_F(ParserTest, CookiesXQuorvelAndTunnel)
{
    ASSERT_EQ(fill(req("OPTIONS * RTSP/1.0")), 1);
    EXPECT_STREQ(h->cookies, "; ");
    fill(req("GET /a.html HTTP/1.1", "Cookie: k=v\n"));
    EXPECT_STREQ(h->cookies, " k=v; ");

    // The svr= of x-quorvel names the server unless a new URL names one in its path.
    fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0"));
    EXPECT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0", "x-quorvel: svr=media7:4567,other\n")), 0);
    EXPECT_STREQ(h->server, "media7");
    EXPECT_EQ(h->serverPort, 4567);

    fill(req("GET /t HTTP/1.0", "Accept: application/x-rtsp-tunnelled\nx-sessioncookie: abc123\n"));
    EXPECT_STREQ(h->tunnelCookie, "abc123");
    fill(req("POST /t HTTP/1.0", "Content-Type: application/x-rtsp-tunnelled\nx-sessioncookie:xyz\n"));
    EXPECT_STREQ(h->tunnelCookie, "xyz");
    EXPECT_EQ(h->kind, 2);
    fill(req("GET /t HTTP/1.0", "x-sessioncookie: abc123\n"));
    EXPECT_STREQ(h->tunnelCookie, "");
}

TEST_F(ParserTest, ServerSuffixAndDots)
{
    copyField(config.serverSuffix, ".media");
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1.other/cam RTSP/1.0")), 1);
    EXPECT_STREQ(h->server, "qss1.media");
    EXPECT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1.other/cam RTSP/1.0")), 0);
    EXPECT_STREQ(h->server, "qss1.media");

    config.allowDots = true;
    h = std::make_unique<RTSPHeader>();
    ASSERT_EQ(fill(req("DESCRIBE rtsp://proxy/qss1.other/cam RTSP/1.0")), 1);
    EXPECT_STREQ(h->server, "qss1.other.media");
    // The suffix is not added again on later requests of the same connection.
    EXPECT_EQ(fill(req("PLAY rtsp://proxy/qss1.other/cam RTSP/1.0")), 0);
    EXPECT_STREQ(h->server, "qss1.other.media");
}

TEST_F(ParserTest, RefererStates)
{
    struct R {
        const char* headers;
        bool viaTls;
        int state;
    };
    const R rs[] = {
        {"Host: myhost\nReferer: http://myhost/page\n", false, 2},
        {"Host: myhost:8080\nReferer: http://myhost:8080/page\n", false, 2},
        {"Host: myhost\nReferer: http://other/page\n", false, 0},
        {"Host: myhost\n", false, 1},
        {"Host: myhost\nReferer: relative\n", false, 2},
        {"Host: myhost\nReferer: \nOrigin: http://myhost\n", false, 2},
        {"Host: myhost\nOrigin: http://evil\n", false, 0},
        {"Host: myhost\nReferer: https://myhost/\n", true, 2},
        {"Host: myhost\nReferer: http://myhost/\n", true, 0},
    };
    for (const auto& r : rs) {
        SCOPED_TRACE(r.headers);
        h = std::make_unique<RTSPHeader>();
        h->viaTls = r.viaTls;
        ASSERT_EQ(fill(req("GET /a.html HTTP/1.1", r.headers)), 1);
        EXPECT_EQ(h->refererState, r.state);
    }
}

TEST_F(ParserTest, MethodWithTwoBackslashesGetsAThird)
{
    fill(req("A\\B\\C rtsp://p/a/b RTSP/1.0"));
    EXPECT_STREQ(h->method, "A\\B\\C\\");
    fill(req("A\\B\\ rtsp://p/a/b RTSP/1.0"));
    EXPECT_STREQ(h->method, "A\\B\\");
}

TEST_F(ParserTest, PortIndexOutsideSlotsIsIgnored)
{
    ASSERT_EQ(fill(req("GET /index.html HTTP/1.1"), -1), 1);
    EXPECT_STREQ(h->server, "");
}

TEST_F(ParserTest, RandomInputStaysInBounds)
{
    std::mt19937 rng(12345);
    const std::string pieces[] = {"DESCRIBE ",
                                  "GET ",
                                  "OPTIONS ",
                                  "rtsp://",
                                  "/",
                                  "?",
                                  "&",
                                  "%",
                                  "%2e",
                                  "@",
                                  ":",
                                  " RTSP/1.0",
                                  " HTTP/1.1",
                                  "\n",
                                  "CSeq: ",
                                  "Authorization: Basic ",
                                  "x-quorvel: auth=",
                                  "svr=",
                                  ",",
                                  "src=",
                                  "cam=",
                                  "Referer: ",
                                  "Host: ",
                                  "publicauth=",
                                  "ffmpegurl=",
                                  "drange=",
                                  "/rtsp://",
                                  "\\",
                                  "+",
                                  "=="};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            if (rng() % 3 == 0)
                s += static_cast<char>(rng() % 255 + 1);
            else
                s += pieces[rng() % std::size(pieces)];
            if (rng() % 50 == 0) s += std::string(rng() % 600, static_cast<char>('a' + rng() % 26));
        }
        s += "\n\n";
        RTSP_FillHeader(s.c_str(), h.get(), static_cast<int>(rng() % 3) - 1);
        ASSERT_LT(strnlen(h->server, sizeof h->server), sizeof h->server);
        ASSERT_LT(strnlen(h->path, sizeof h->path), sizeof h->path);
    }
}

}  // namespace
