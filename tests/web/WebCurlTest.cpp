// The web interface through curl, against the real QProxy and the qss-sim stand-in: exact
// header forms, keep-alive and close, the login and logout flow with web sessions,
// downloads, a TLS redirect, and a table of hostile requests.
#include <fstream>
#include <regex>

#include "WebProxyFixture.h"

namespace {

using namespace webtest;

class WebCurl : public WebProxy {};

std::string sessionOf(const std::string& page)
{
    std::smatch m;
    return std::regex_search(page, m, std::regex("data-ses=\"([0-9a-f]+)\"")) ? m[1].str() : "";
}

TEST_F(WebCurl, ExactStatusAndHeaderLines)
{
    CommandResult r = curl("-i '" + base() + "localhost/front/livestr.m3u8'");
    EXPECT_EQ(
        r.output,
        "HTTP/1.0 401 Unauthorized (no user)\r\nServer: QuorvelProxy/2.3.1.0.L\r\nConnection: Keep-Alive\r\n"
        "Content-Type: text/html\r\nCache-Control: no-cache\r\nWWW-Authenticate: Basic realm=\"QProxy\"\r\n"
        "Content-Length: 0\r\n\r\n");
    r = curl("-i '" + base() + "nothere.css'");
    EXPECT_EQ(
        r.output,
        "HTTP/1.0 404 File Not Found\r\nServer: QuorvelProxy/2.3.1.0.L\r\nContent-Type: text/html\r\n"
        "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: 20\r\n\r\n404, Page not found!");
    struct Case {
        const char* page;
        const char* lines;
    } cases[] = {
        {"style.css", "Content-Type: text/css\r\nCache-Control: max-age=100000\r\n"},
        {"app.js", "Content-Type: text/javascript\r\nCache-Control: max-age=100000\r\n"},
        {"auth.html", "Content-Type: text/html\r\nCache-Control: no-cache, no-store, max-age=0\r\n"},
    };
    for (const auto& c : cases) {
        r = curl("-i '" + base() + c.page + "'");
        EXPECT_NE(r.output.find(c.lines), std::string::npos) << c.page << "\n" << r.output.substr(0, 300);
    }
}

TEST_F(WebCurl, KeepAliveAndCloseAreKept)
{
    // Two whole files share a connection; a template page closes its connection.
    CommandResult r = curl("-v '" + base() + "style.css' '" + base() + "app.js' -o /dev/null -o /dev/null");
    EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
    r = curl("-v '" + base() + "auth.html' '" + base() + "style.css' -o /dev/null -o /dev/null");
    EXPECT_EQ(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

TEST_F(WebCurl, LoginSessionAndLogout)
{
    CommandResult r = curl("'" + base() + "streams.html?publicauth=admin:secret'");
    const std::string ses = sessionOf(r.output);
    ASSERT_FALSE(ses.empty()) << r.output;
    EXPECT_NE(r.output.find("data-src=\"front\""), std::string::npos);
    EXPECT_NE(r.output.find("<span class=\"state inactive\">inactive</span>"), std::string::npos);
    // The session alone opens pages; upper-case identifiers too.
    std::string upper = ses;
    for (char& c : upper) c = char(std::toupper(c));
    r = curl("'" + base() + "view.html?ses=" + upper + "&src=front'");
    EXPECT_NE(r.output.find("320 &times; 240 at 25.00 frames/s"), std::string::npos)
        << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find("value=\"rtsp://127.0.0.1:" + std::to_string(rtspPort) +
                            "/localhost:" + std::to_string(simPort) + "/front\""),
              std::string::npos);
    // Wrong password: the login page with the server's error.
    r = curl("'" + base() + "streams.html?publicauth=admin:wrong'");
    EXPECT_NE(r.output.find("data-code=\"12\""), std::string::npos);
    EXPECT_NE(r.output.find("Invalid user name or password"), std::string::npos);
    // Logout empties the session: it no longer opens pages.
    r = curl("'" + base() + "auth.html?ses=" + ses + "&logout=1'");
    r = curl("'" + base() + "streams.html?ses=" + ses + "'");
    EXPECT_NE(r.output.find("id=\"login\""), std::string::npos);
    EXPECT_NE(r.output.find("Authentication required."), std::string::npos);
}

TEST_F(WebCurl, RecordingListsAndDownload)
{
    for (const char* cam : {"front", "gz"}) {  // plain and gzip lists
        const CommandResult r = curl("'" + base() + "recordings.html?publicauth=admin:secret&src=" + cam +
                                     "&drange=01122026000000312026235959'");
        EXPECT_NE(r.output.find("data-file=\"20261213_150000.mp4\""), std::string::npos) << cam << r.output;
        EXPECT_NE(r.output.find("data-file=\"13-12-2026_14-30-05.mp4\""), std::string::npos) << cam;
    }
    const std::string out = proxy->dir() + "/dl.mp4";
    const CommandResult r =
        curl("-D - -o " + out + " '" + base() +
             "download.html?publicauth=admin:secret&src=front&download=20261213_150000.mp4'");
    EXPECT_NE(r.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Content-Disposition: attachment; filename=\"20261213_150000.mp4\"\r\n"),
              std::string::npos);
    const CommandResult same = runCommand("cmp " + out + " " + media + "/rec/20261213_150000.mp4", 10);
    EXPECT_EQ(same.status, 0) << same.output;
}

TEST_F(WebCurl, RefusedDownloadNamesNeverGoUpstream)
{
    for (const char* name : {"a%0d%0aSet-Cookie:%20x.mp4", "a%22.mp4", "x.mp4\"", ".."}) {
        const size_t mark = sim->readFile("record.jsonl").size();
        const CommandResult r =
            curl("-i '" + base() + "download.html?publicauth=admin:secret&src=front&download=" + name + "'");
        EXPECT_EQ(r.output.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << name << "\n" << r.output;
        EXPECT_EQ(r.output.find("Set-Cookie"), std::string::npos);
        // Refused before the link was opened: the server saw no login, let alone the name.
        EXPECT_EQ(sim->readFile("record.jsonl").find("AUTHENTICATE", mark), std::string::npos) << name;
    }
}

TEST_F(WebCurl, TlsRedirectAndHsts)
{
    qptest::SpawnedProcess tls;
    const int port = qptest::freeLoopbackPort();
    ASSERT_TRUE(
        tls.start(QP_PROXY_BIN, {"-t", std::to_string(qptest::freeLoopbackPort()), "-w", std::to_string(port),
                                 "-u", std::to_string(qptest::freeLoopbackPort()), "-X", "9443"}));
    ASSERT_EQ(runCommand("cp -r " + std::string(QP_WEB_DIR) + " " + tls.dir() + "/web", 30).status, 0);
    ASSERT_TRUE(qptest::waitForPort(port, 10000ms));
    const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/auth.html'";
    CommandResult r = curl("-i " + url);
    EXPECT_EQ(r.output.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: https://127.0.0.1:9443/\r\n", 0),
              0u)
        << r.output;
    r = curl("-i -H 'X-ARR-SSL: 1' " + url);
    EXPECT_NE(r.output.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
        << r.output;
}

TEST_F(WebCurl, HostileRequests)
{
    proxy->writeFile("outside.css", "OUTSIDE-SECRET");
    const std::string longQuery(3000, 'q');
    struct Case {
        std::string args;
    } cases[] = {
        {"--path-as-is '" + base() + "../outside.css'"},
        {"--path-as-is '" + base() + "web/../../outside.css'"},
        {"--path-as-is '" + base() + "%2e%2e/outside.css'"},
        {"--path-as-is '" + base() + "a%5c..%5c..%5coutside.css'"},
        {"--path-as-is '" + base() + "%2foutside.css'"},
        {"'" + base() + "../web'"},
        {"'" + base() + "a%0d%0ab.css'"},
        {"'" + base() + "s'"},
        {"'" + base() + "view.html?publicauth=admin:secret&src=%3Csvg%2Fonload%3Dalert(1)%3E'"},
        {"'" + base() + "view.html?publicauth=admin:secret&src=front&q=$tw%7BPASSWORD%7D'"},
        {"'" + base() +
         "download.html?publicauth=admin:secret&src=front&download=a%0d%0aSet-Cookie:%20x.mp4'"},
        {"'" + base() + "auth.html?" + longQuery + "'"},
        {"-H 'Cookie: " + std::string(2500, 'c') + "' '" + base() + "auth.html'"},
        {"-H 'Host: evil\"><script>' '" + base() + "view.html?publicauth=admin:secret&src=front'"},
    };
    for (const auto& c : cases) {
        // Requests the parser refuses get no answer at all (quicksand): do not wait long.
        const CommandResult r = runCommand("curl -s -m 4 -i " + c.args, 10);
        SCOPED_TRACE(c.args.substr(0, 200));
        EXPECT_EQ(r.output.find("OUTSIDE-SECRET"), std::string::npos);
        EXPECT_EQ(r.output.find("<svg"), std::string::npos);
        EXPECT_EQ(r.output.find("\"><script>"), std::string::npos);
        EXPECT_EQ(r.output.find("Set-Cookie"), std::string::npos);
        EXPECT_EQ(r.output.find("secret"), std::string::npos);  // no page prints the password
    }
    // Still serving, and nothing it logged holds the password.
    EXPECT_NE(curl("-i '" + base() + "style.css'").output.find("200 OK"), std::string::npos);
    for (const char* log : {"QPRX.log", "HTTP.log", "hddrdbg.log"})
        EXPECT_EQ(proxy->readFile(log).find("admin:secret"), std::string::npos) << log;
}

}  // namespace
