// The web responder and the GET routing: protection, header lines of the suffix table,
// control pages and their bytes upstream, the TLS redirect, names that try to leave the
// web folder; and the reply handlers that answer a waiting request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "WebFixture.h"
#include "web/TemplateFiles.h"

namespace {

// The iterator constructor takes the vector's length, so zero bytes survive. Expected frames such
// as {0, 0, 0, 3, ...} can then be compared with what went upstream.
std::string bytes(const std::vector<uint8_t>& b)
{
    return std::string(b.begin(), b.end());
}

// Fills a web folder with small pages before each test and drives one session object, s, through
// it. Tests either send a whole request with get() or set the fields of s.request and call
// HTMLRespond directly.
class Web : public ::testing::Test, public WebFixture {
protected:
    void SetUp() override
    {
        // The page prints the error code and text, so a test can tell from the body alone why it
        // was served: without a user it reads "err=12:Authentication required.".
        file("auth.html", "err=$tw{ERRORCODE}:$tw{ERRORSTRING}");
        file("session.html", "S$tw{ERRORCODE}");
        file("index.HTML", "upper");
        file("style.css.gz", "GZ");
        file("app.js.gz", "JS");
        file("GetX.xml", "<x/>");
        file("ptz.html", "P");
        ::mkdir((web() + "/dir.css").c_str(), 0700);
        // With both flags off a plain GET is answered in place. TlsRedirectAndHsts switches them
        // on, after which /index.html is answered by a 301.
        config.useTls = config.forceTls = false;
        config.quicksand = true;
    }
    void TearDown() override { config.useTls = config.forceTls = false; }

    // One GET through the dispatcher; returns what reached the client (socket or buffer).
    std::string get(const std::string& target, const std::string& extra = "")
    {
        // The last "\n" is the empty line that ends the header, so a non-empty extra must bring
        // its own line end, as in "X-ARR-SSL: 1\n".
        const std::string req = "GET " + target + " HTTP/1.1\nHost: proxy:8080\n" + extra + "\n";
        // The extra byte is the terminating NUL. buf serves as input and as output, and nothing
        // here checks the length: the request and its NUL must fit into 20006 bytes.
        std::memcpy(buf, req.c_str(), req.size() + 1);
        s.ProcessRTSP(buf, int(req.size()));
        // What went to the socket comes first and the text left in buf follows it. The ends_with
        // checks of the tests therefore look at the end of buf whenever buf is not empty.
        return clientReceived() + buf;
    }
    char buf[20006] = {};
};

TEST_F(Web, ProtectionWithoutUser)
{
    struct Case {
        const char* target;
        const char* start;  // beginning of the answer
        const char* body;   // end of the answer
    } cases[] = {
        {"/index.html", "HTTP/1.1 200 OK\r\n", "err=12:Authentication required."},
        {"/", "HTTP/1.1 200 OK\r\n", "err=12:Authentication required."},  // the default page
        {"/session.html", "HTTP/1.1 200 OK\r\n", "S12"},
        {"/index.HTML", "HTTP/1.1 200 OK\r\n", "upper"},  // not protected: the rule compares with case
        // Segments need no login; they are the converter's files (here none was written).
        {"/qss1/front/livestr.V12.ts", "HTTP/1.0 404 File Not Found\r\n", "404, Page not found!"},
        {"/qss1/front/livestr.m3u8", "HTTP/1.0 401 Unauthorized (no user)\r\n", "Content-Length: 0\r\n\r\n"},
        {"/ptz.html?1.2.3", "HTTP/1.0 401 Unauthorized (no user)\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // One session answers all the cases, so the url of the case before is emptied first.
        s.request.url[0] = 0;
        const std::string a = get(c.target);
        // rfind with position 0 can match only at the very start, which makes it a starts-with
        // test; the same form is used throughout.
        EXPECT_EQ(a.rfind(c.start, 0), 0u) << c.target << "\n" << a;
        EXPECT_TRUE(a.ends_with(c.body)) << c.target << "\n" << a;
    }
    // Checked once after all the cases: even the refused ptz.html?1.2.3 sent no command to the
    // server.
    EXPECT_EQ(upstreamReceived(), "");
}

TEST_F(Web, HeaderLinesOfTheTable)
{
    struct Case {
        const char* target;
        const char* lines;
    } cases[] = {
        {"/style.css.gz",
         "Content-Type: text/css\r\nContent-Encoding: gzip\r\nCache-Control: max-age=100000\r\n"
         "WWW-Authenticate: Basic realm=\"QProxy\"\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nGZ"},
        {"/app.js.gz",
         "Content-Type: text/html\r\nContent-Encoding: gzip\r\nCache-Control: max-age=100000\r\n"},
    };
    for (const auto& c : cases) {
        const std::string a = get(c.target);
        // The lines are searched as one block, so their order counts as well as their text. The
        // first case runs on to the body, where Content-Length 2 matches the two bytes "GZ".
        EXPECT_NE(a.find(c.lines), std::string::npos) << c.target << "\n" << a;
    }
    // XML answers (ONVIF) carry neither a cache line nor WWW-Authenticate.
    copyField(s.request.path, "GetX.xml");
    // Called directly with the path already set, so routing and login play no part. The whole
    // answer is compared, which is what shows that no further header line is there; the 4 is the
    // length of "<x/>".
    s.HTMLRespond(buf, 0, "200 OK");
    EXPECT_EQ(clientReceived(),
              "HTTP/1.1 200 OK\r\nServer: QuorvelProxy/2.3.1.0.L\r\nContent-Type: application/soap+xml; "
              "charset=utf-8\r\nConnection: close\r\nContent-Length: 4\r\n\r\n<x/>");
}

// Each expected frame begins with the length of the rest as four big-endian bytes. "3.5.0" gives a
// 6, then six bytes ending in 3, 5, 0; in "20.1" the absent third number is sent as 0. For
// profile.html the value is taken from prof, although x comes first in the query.
TEST_F(Web, ControlPagesSendTheirCommand)
{
    copyField(s.request.user, "u");
    copyField(s.request.path, "ptz.html");
    struct Case {
        const char* page;
        const char* query;
        std::vector<uint8_t> upstream;
        const char* connection;
    } cases[] = {
        {"ptz.html", "3.5.0", {0, 0, 0, 6, 0xFE, 4, 1, 3, 5, 0}, "Connection: Keep-Alive\r\n"},
        {"ptz.html", "20.1", {0, 0, 0, 6, 0xFE, 4, 1, 20, 1, 0}, "Connection: close\r\n"},
        {"camera.html", "cam=2", {0, 0, 0, 4, 0xFE, 6, 1, 2}, "Connection: close\r\n"},
        {"profile.html", "x=1&prof=1", {0, 0, 0, 4, 0xFE, 5, 1, 1}, "Connection: close\r\n"},
        {"intraframe.html", "", {0, 0, 0, 1, 0x0F}, "Connection: Keep-Alive\r\n"},
    };
    for (const auto& c : cases) {
        copyField(s.request.path, c.page);
        copyField(s.request.query, c.query);
        // An answer with Connection: close leaves 'T' in the first letter of the method. Without
        // this reset the intraframe.html case, which keeps its connection and follows three that
        // close, would still show the 'T' of the case before it.
        copyField(s.request.method, "GET");
        s.HTMLRespond(buf, 0, "200 OK");
        const std::string a = clientReceived();
        EXPECT_EQ(bytes(c.upstream), upstreamReceived()) << c.page << "?" << c.query;
        EXPECT_NE(a.find(c.connection), std::string::npos) << c.page;
        // Only the pages that exist are templates; the others still steer the camera.
        EXPECT_EQ(a.ends_with("404, Page not found!"), std::string(c.page) != "ptz.html") << c.page;
        EXPECT_EQ(s.request.method[0] == 'T', std::string(c.connection).find("close") != std::string::npos);
    }
}

TEST_F(Web, TlsRedirectAndHsts)
{
    config.useTls = config.forceTls = true;
    config.hstsSeconds = 99;
    copyField(config.tlsPorts[0], "8443");
    std::string a = get("/index.html");
    // The host name comes from the request and the port from tlsPorts: proxy:8080 turns into
    // proxy:8443. The path is not carried over, so /index.html leads to "/".
    EXPECT_EQ(a.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: https://proxy:8443/\r\n", 0), 0u) << a;
    // A Host line that is no host name never reaches the Location line.
    s.request.url[0] = 0;
    a = get("/index.html", "");
    // get() writes a Host line of its own, so this request is put together by hand. The quote
    // inside a"b is what makes it no host name.
    const std::string evil = "GET /index.html HTTP/1.1\nHost: a\"b\n\n";
    std::memcpy(buf, evil.c_str(), evil.size() + 1);
    s.ProcessRTSP(buf, int(evil.size()));
    EXPECT_EQ(std::string(buf).find("a\"b"), std::string::npos);
    a = get("/auth.html", "X-ARR-SSL: 1\n");
    EXPECT_NE(a.find("Strict-Transport-Security: max-age=99\r\n"), std::string::npos) << a;
}

TEST_F(Web, NamesOutsideTheFolderAre404)
{
    // The name ends in .css, a suffix that other tests here get served without a login, so a
    // refusal has to come from the path.
    std::ofstream(std::string(logger.logPath) + "/secret.css") << "SECRET";
    // The first target is the directory made in SetUp, which has a page's suffix but is no file.
    // The others hide their separators as escapes: %2f is a slash, %5c a backslash, and %0d%0a a
    // line break.
    for (const char* target :
         {"/dir.css", "/x/..%2fsecret.css", "/a%5c..%5csecret.css", "/%2fetc/passwd.css", "/a%0d%0ab.css"}) {
        s.request.url[0] = 0;
        const std::string a = get(target);
        EXPECT_EQ(a.find("SECRET"), std::string::npos) << target;
        EXPECT_TRUE(a.empty() || a.rfind("HTTP/1.0 404 File Not Found\r\n", 0) == 0) << target << "\n" << a;
    }
}

// With every descriptor taken a page that exists cannot be opened: that is no 404.
TEST_F(Web, PageUnreadableForWantOfDescriptorsIs503)
{
    // Shows that the page can be served before descriptors run out. SetUp has just written it, so
    // it is younger than the settle time and is read from disk again by the next request.
    EXPECT_EQ(get("/auth.html").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered; the hard one stays, so the saved value can be set again
    // without special rights.
    low.rlim_cur = 256;  // the descriptors below it are filled, not a million of them
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Some descriptors are open already, so open() fails before 256 are held. The size bound
    // merely ends the loop should the limit not take effect.
    for (int fd; held.size() < 256 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    // Taken at once, because the calls that follow may overwrite errno.
    const int err = errno;
    s.request.url[0] = 0;
    const std::string a = get("/auth.html");
    // Descriptors and limit are restored before the results are checked: a failed ASSERT leaves
    // the function at once and would otherwise keep them from the tests that follow.
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(err, EMFILE);
    EXPECT_EQ(a.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Retry-After: 5\r\n"), std::string::npos) << a;
    // Descriptors free again: served as before, and a missing page is still a 404.
    s.request.url[0] = 0;
    EXPECT_EQ(get("/auth.html").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    s.request.url[0] = 0;
    EXPECT_EQ(get("/gone.css").rfind("HTTP/1.0 404 File Not Found\r\n", 0), 0u);
}

// Pages and files are kept in memory once they have settled, and an edit is served by the
// next request, also one that keeps the size.
TEST_F(Web, AnEditedPageOrFileIsServedByTheNextRequest)
{
    file("edit.HTML", "one $tw{ERRORCODE}");
    file("edit.css", "aaa");
    Sleep(2100);  // older than the settle time: kept from the next read on
    // The first round reads the files and keeps them, the second can be answered from memory; both
    // must give the same bytes.
    for (int round = 0; round < 2; ++round) {
        s.request.url[0] = 0;
        EXPECT_TRUE(get("/edit.HTML").ends_with("\r\n\r\none 0")) << round;
        s.request.url[0] = 0;
        EXPECT_TRUE(get("/edit.css").ends_with("Content-Length: 3\r\n\r\naaa")) << round;
    }
    // Without these two checks the edits below would prove little: the new text would also appear
    // if nothing had been kept.
    EXPECT_NE(webFiles().find(web() + "/edit.HTML"), nullptr);
    EXPECT_NE(webFiles().find(web() + "/edit.css"), nullptr);
    file("edit.HTML", "two $tw{ERRORCODE}");
    file("edit.css", "bbb");
    s.request.url[0] = 0;
    EXPECT_TRUE(get("/edit.HTML").ends_with("\r\n\r\ntwo 0"));
    s.request.url[0] = 0;
    EXPECT_TRUE(get("/edit.css").ends_with("Content-Length: 3\r\n\r\nbbb"));
    ::unlink((web() + "/edit.css").c_str());
    s.request.url[0] = 0;
    EXPECT_EQ(get("/edit.css").rfind("HTTP/1.0 404 File Not Found\r\n", 0), 0u);
}

// ---- Replies of the streaming server ----

class Replies : public Web {
protected:
    // Takes the result without waiting and then closes the request, so that BeginWebRequest can
    // start another. TimedOut here means that no message delivered so far has answered it. The
    // status text is dropped.
    WebReply::Result outcome()
    {
        std::string status;
        const WebReply::Result r = s.webReply.wait(0, status);
        s.webReply.responded();
        return r;
    }
};

TEST_F(Replies, StreamListAnswersAPageWithoutStream)
{
    s.BeginWebRequest();
    deliver(Body(qr::AVAILABLE_STREAMS)
                .u8(3)
                .str("A")
                .str("a")
                .str("B")
                .str("b")
                .str("C")
                .str("c")
                .u8(1)
                .u8(0)
                .u8(1));
    EXPECT_EQ(s.streamCount, 3);
    // The list holds pairs of strings, and the second of a pair is the one kept as the name: "C",
    // "c" gives "c".
    EXPECT_EQ(std::string(s.streamNames[2]), "c");
    // Packs the three flags into one number: 1 + 0 * 2 + 1 * 4 = 5.
    EXPECT_EQ(s.streamFlags[0] + s.streamFlags[1] * 2 + s.streamFlags[2] * 4, 5);
    EXPECT_EQ(outcome(), WebReply::Result::Page);
    // Two flag bytes for three names: the flags stay; a page that names a stream waits on.
    copyField(s.request.source, "a");
    s.BeginWebRequest();
    deliver(
        Body(qr::AVAILABLE_STREAMS).u8(3).str("A").str("a").str("B").str("b").str("C").str("c").u8(0).u8(0));
    EXPECT_EQ(s.streamCount, 3);  // replaced, not appended
    EXPECT_EQ(s.streamFlags[2], 1);
    EXPECT_EQ(outcome(), WebReply::Result::TimedOut);
}

TEST_F(Replies, StreamInfoAsksCapabilitiesWhichAnswer)
{
    copyField(s.request.source, "front");
    s.BeginWebRequest();
    // Two tracks: number 2 with four values, of which 640 lands at index 1 of videoInfo, and
    // number 1 with the single value 8, its audio codec.
    deliver(Body(qr::STREAM_INFO).u8(2).u8(2).u8(1).be32(1).be32(640).be32(480).be32(40).u8(1).u8(2).be32(8));
    EXPECT_EQ(s.tracks[2].videoInfo[1], 640);
    EXPECT_EQ(s.tracks[1].audioCodec, 8);
    // The stream information does not answer the page yet. It makes the session send a question of
    // three bytes upstream, and the request waits on until the capabilities arrive.
    EXPECT_EQ(upstreamReceived(), bytes({0, 0, 0, 3, 0xFE, 3, 1}));
    EXPECT_TRUE(s.AwaitingReply());
    deliver(Body(qr::PASS_THROUGH_V2)
                .u8(3)
                .u8(2)
                .u8(1)
                .u8(0)
                .be32(0x105)
                .u8(2)
                .u8(1)
                .u8(4)
                .raw({'M', 'a', 'i', 'n'})
                .u8(3)
                .raw({'S', 'u', 'b'})
                .u8(1)
                .u8(7)
                .u8(7)
                .u8(5)
                .raw({'F', 'r', 'o', 'n', 't'}));
    EXPECT_EQ(s.capabilities.ptzMask, 0x105);
    EXPECT_STREQ(s.capabilities.profileNames[1], "Sub");
    EXPECT_STREQ(s.capabilities.cameraNames[0], "Front");
    EXPECT_EQ(s.capabilities.currentCamera, 7);
    EXPECT_EQ(outcome(), WebReply::Result::Page);
    // 0x105 has three bits set, 0, 2 and 8, and three of the four placeholders turn into 1; the
    // one for PTZ_DOWN finds its bit clear.
    EXPECT_EQ(expand("$tw{PTZ_UP}$tw{PTZ_LEFT}$tw{PTZ_ZOOMIN}$tw{PTZ_DOWN}"), "1110");
}

TEST_F(Replies, ExactlyOneAnswerPerRequest)
{
    copyField(s.request.source, "back");
    copyField(s.request.path, "cam.html");
    s.BeginWebRequest();
    deliver(Body(qr::PACKET_DATA).u8(1).be32(0).be32(2).u8(0).u8(0));  // media is not an error
    EXPECT_TRUE(s.AwaitingReply());
    deliver(Body(qr::WAITING_FOR_SOURCE));
    EXPECT_TRUE(s.sourceInactive);
    EXPECT_EQ(outcome(), WebReply::Result::Page);
    // A late error or a second waiting message answers nothing more.
    deliver(Body(qr::ERROR).be32(2).str("Invalid user"));
    deliver(Body(qr::WAITING_FOR_SOURCE));
    EXPECT_EQ(clientReceived(), "");
    // The late message carried code 2, but outcome() had already closed the request, so the code
    // is not taken over.
    EXPECT_EQ(s.request.errorCode, 0);
    EXPECT_EQ(outcome(), WebReply::Result::TimedOut);
}

// Builds an encoder message: the kind of reply, a byte that the list test uses for the format, two
// fixed bytes, the stream name behind its four-byte length, then the data of that kind. The name
// decides whether the waiting request accepts the reply.
std::vector<uint8_t> encoderReply(uint8_t sub, uint8_t b6, const std::string& name,
                                  const std::vector<uint8_t>& rest)
{
    Body b(qr::ENCODER_MESSAGE);
    b.u8(sub).u8(b6).u8(18).u8(117).be32(uint32_t(name.size())).raw({name.begin(), name.end()}).raw(rest);
    return b.b;
}

TEST_F(Replies, RecordingListPlainAndGzip)
{
    const std::string list =
        "header line\r\n1 13-12-2026 14:30:05 4 81705 320 240 h264 a.mp4\r\n"
        "2 13-12-2026 15:00:00 4 5000 320 240 h264 b c.mp4\r\n3 only eight fields here x y z\r\n"
        "4 13-12-2026 16:00:00 4 1 320 240 h264 d.mp4\r\n";
    copyField(s.request.source, "front");
    copyField(s.request.query, "drange=x");
    // Points into query itself, 7 characters in, just past "drange=".
    s.request.drange = s.request.query + 7;
    file("rec.html", "$tw{VIDEOFILE_LIST r.html}");
    file("r.html", "[$tw{VIDEO_FILEX}:$tw{VIDEO_SIZEX}]");

    std::string gz(list.size() + 64, 0);
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    // The 64 spare bytes above leave room for them, as deflate is called just once.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(list.data()));
    z.avail_in = uInt(list.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = uInt(gz.size());
    deflate(&z, Z_FINISH);
    // avail_out is the space left over, so this cuts the string down to the bytes written.
    gz.resize(gz.size() - z.avail_out);
    deflateEnd(&z);

    for (int format : {0, 2}) {
        std::vector<uint8_t> rest = {1};
        // The text begins at a different place in each format: after the single byte 1 when plain,
        // after 33 bytes when compressed.
        if (format == 2) rest.resize(33, 0);
        const std::string& text = format == 2 ? gz : list;
        rest.insert(rest.end(), text.begin(), text.end());
        // A list for another stream is not this request's.
        s.BeginWebRequest();
        deliver(encoderReply(qr::ENC_FILELIST, uint8_t(format), "other", rest));
        EXPECT_TRUE(s.AwaitingReply());
        deliver(encoderReply(qr::ENC_FILELIST, uint8_t(format), "front", rest));
        EXPECT_EQ(s.fileCount, 2) << format;
        EXPECT_EQ(outcome(), WebReply::Result::Page);
        copyField(s.request.path, "rec.html");
        {
            // The list is expanded while the lock of webReply is held. The inner block releases it
            // before the next round begins a request and delivers again.
            CriticalSectionGuard g(s.webReply.lock);
            EXPECT_EQ(expand("$tw{VIDEOFILE_LIST r.html}"), "[a.mp4:81705][b c.mp4:5000]") << format;
        }
    }
}

TEST_F(Replies, DownloadInPartsIsOneResponse)
{
    copyField(s.request.source, "front");
    copyField(s.request.query, "download=v.mp4&x=1");
    s.request.download = s.request.query + 9;
    s.BeginWebRequest();
    auto part = [&](uint32_t index, const std::string& data) {
        // The 1 says that the file exists, and the four bytes after it hold the total size: 9,
        // from 4 + 0 + 5. The loop then appends the number of parts, 3, and this part's index,
        // both big-endian.
        std::vector<uint8_t> rest = {1, 0, 0, 0, 9};
        for (uint32_t v : {3u, index})
            for (int sh = 24; sh >= 0; sh -= 8) rest.push_back(uint8_t(v >> sh));
        rest.insert(rest.end(), data.begin(), data.end());
        deliver(encoderReply(qr::ENC_DOWNLOAD, 0, "front", rest));
    };
    part(0, "abcd");
    part(1, "");  // an empty part must not end the body
    part(2, "efghi");
    const std::string a = clientReceived();
    // The header goes out once, before the first part. Parts 0 and 2 become chunks of 4 and 5
    // bytes, and the closing 0 chunk follows the part with index 2, the last of 3.
    EXPECT_EQ(a, "HTTP/1.1 200\r\nServer: QuorvelProxy/2.3.1.0.L\r\nContent-Disposition: attachment; "
                 "filename=\"v.mp4\"\r\nContent-Type: video/mp4\r\nConnection: close\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n");
    EXPECT_EQ(outcome(), WebReply::Result::Sent);
    EXPECT_EQ(s.request.method[0], 'T');
}

TEST_F(Replies, DownloadNameMustBePlain)
{
    copyField(s.request.source, "front");
    // Copied into Content-Disposition as it stands, the line break in this name would start a
    // header line of its own.
    copyField(s.request.query, "download=a\r\nSet-Cookie: x.mp4");
    s.request.download = s.request.query + 9;
    s.BeginWebRequest();
    // Such a request is refused before it goes upstream; a reply that names it all the same
    // puts nothing on the connection.
    deliver(encoderReply(qr::ENC_DOWNLOAD, 0, "front", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 'x'}));
    EXPECT_EQ(clientReceived(), "");
    // A file the server lacks: 404.
    copyField(s.request.query, "download=gone.mp4");
    // The download pointer still refers to the tenth character of query, so the copy above has
    // already turned the name into gone.mp4.
    s.BeginWebRequest();
    // A first byte of 0, where the other replies have 1, reports the file as absent; no size or
    // parts follow.
    deliver(encoderReply(qr::ENC_DOWNLOAD, 0, "front", {0}));
    EXPECT_EQ(clientReceived().rfind("HTTP/1.0 404 Not found\r\n", 0), 0u);
}

TEST_F(Replies, SnapshotPictureStartsAfterM)
{
    s.BeginWebRequest();
    // Six bytes stand before the picture, which here is just the JPEG start and end markers. The
    // Content-Length of 4 shows that those six are not passed on.
    deliver(Body(qr::PASS_THROUGH_V2).u8(1).u8(2).u8(0).u8(0).u8(0).u8(0).raw({0xFF, 0xD8, 0xFF, 0xD9}));
    const std::string a = clientReceived();
    EXPECT_EQ(a.rfind("HTTP/1.1 200\r\n", 0), 0u);
    EXPECT_TRUE(a.ends_with("Content-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9")) << a;
    // Sent rather than Page: the handler has written the whole response itself, so there is no
    // page left to fill in.
    EXPECT_EQ(outcome(), WebReply::Result::Sent);
}

}  // namespace
