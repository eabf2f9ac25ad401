// HTMLStream on a socket pair: the command a page starts, the chunked response it sends,
// the errors it answers instead of an empty stream, and its end when the client leaves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "convert/SpawnCmd.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/Session.h"

namespace {

constexpr char HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: test\r\n";

struct Reply {
    std::string head;         // up to the blank line
    std::string body;         // chunked body decoded
    bool wellFormed = false;  // every chunk framed, at most 1000 bytes, and the final one seen
};

Reply decode(const std::string& raw)
{
    Reply r;
    const size_t blank = raw.find("\r\n\r\n");
    if (blank == std::string::npos) {
        r.head = raw;
        return r;
    }
    r.head = raw.substr(0, blank + 4);
    for (size_t at = blank + 4;;) {
        const size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) return r;
        const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (n > 1000 || raw.size() < eol + 2 + n + 2 || raw.compare(eol + 2 + n, 2, "\r\n") != 0) return r;
        if (n == 0) {
            r.wellFormed = eol + 4 == raw.size();
            return r;
        }
        r.body += raw.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

class HTMLStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qpstream.XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        logger.outputs = LogUnit::OUT_FILE;
        copyField(logger.logPath, dir_);
        std::filesystem::copy_file(std::string(QP_SCRIPTS_DIR) + "/testbat.sh", "testbat.sh");
        copyField(config.rtspPort, "8554");
        connectClient();
        s_.protocolMode = 1;
        copyField(s_.request.user, "u");
        copyField(s_.request.password, "p\"$(touch X)`x`");
        copyField(s_.request.server, "srv");
        copyField(s_.request.source, "Cam 1");
        s_.request.serverPort = 4444;
    }
    // A fresh connection for the next response.
    void connectClient()
    {
        for (int& fd : fds_)
            if (fd >= 0) close(fd);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        s_.clientSoc.sock = fds_[0];
    }
    void TearDown() override
    {
        for (int& fd : fds_)
            if (fd >= 0) close(fd);
        std::filesystem::current_path(saved_);
        std::filesystem::remove_all(dir_);
    }

    // Runs HTMLStream for page on its own thread and collects what the client receives
    // until the stream's end (bounded: 30 s).
    Reply stream(const char* page, int* result = nullptr)
    {
        connectClient();
        std::thread t([&] {
            char buf[20000];
            copyField(buf, HEADER);
            const int r = s_.HTMLStream(buf, page);
            if (result) *result = r;
            EXPECT_EQ(buf[0], 0) << "the reply was left in the buffer";
            shutdown(fds_[0], SHUT_WR);
        });
        std::string raw;
        char b[4096];
        timeval tv{30, 0};
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n;
        while ((n = recv(fds_[1], b, sizeof b, 0)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) raw.append(b, static_cast<size_t>(n));
        const int err = n < 0 ? errno : 0;
        t.join();
        EXPECT_EQ(err, 0) << "client read failed";
        return decode(raw);
    }

    std::string log() const
    {
        std::ifstream f(dir_ + "/QPRX.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
    std::filesystem::path saved_;
    int fds_[2] = {-1, -1};
    Session s_;
};

TEST_F(HTMLStreamTest, PagesStartTheirConverterWithOneEncodedUrl)
{
    std::ofstream("ffmpeg-jpg.sh") << "printf '%s|' \"$#\" \"$@\"";
    std::ofstream("ffmpeg-mjpg.cmd.L") << "echo <%s>|%d\r\nignored %s\n";
    const std::string url = "rtsp://u:p%22%24%28touch%20X%29%60x%60@127.5.0.5:8554/srv:4444/Cam+1";
    std::string lines;
    for (int i = 1; i <= 50; ++i) {
        char l[40];
        std::snprintf(l, sizeof l, "line %04d of the test stream\n", i);
        lines += l;
    }
    struct Case {
        const char* page;
        std::string body;
    } cases[] = {
        {"LIVESTR.TXT", "testbat arguments=1 url=rtsp://u:****@127.5.0.5:8554/srv:4444/Cam+1\n" + lines},
        {"livestr.jpg", "1|" + url + "?snapshot|"},
        {"livestr.mjpg", "<" + url + ">|%d\n"},
    };
    for (const auto& c : cases) {
        int result = -1;
        const Reply r = stream(c.page, &result);
        EXPECT_EQ(result, 1) << c.page;
        EXPECT_EQ(r.head, std::string(HEADER) + "Transfer-Encoding: chunked\r\n\r\n") << c.page << log();
        EXPECT_TRUE(r.wellFormed) << c.page;
        EXPECT_EQ(r.body, c.body) << c.page;
        EXPECT_TRUE(s_.streamingResponse);
        s_.streamingResponse = false;
    }
    EXPECT_FALSE(std::filesystem::exists("X"));
    EXPECT_EQ(SpawnChildren(), 0);
}

// No "200 OK" with an empty body: a page without converter, a missing command file, a
// converter that fails or writes nothing get an error status and start nothing that stays.
TEST_F(HTMLStreamTest, ConvertersThatCannotServeAnswerAnErrorStatus)
{
    std::ofstream("ffmpeg-mp4.sh") << "echo failing >&2; exit 1";
    std::ofstream("ffmpeg-mov.sh") << "exec sleep 30";
    std::ofstream("ffmpeg-mjpg.cmd.L") << "echo %s %s\n";
    std::ofstream("ffmpeg-asf.sh") << "";
    struct Case {
        const char* page;
        const char* status;
    } cases[] = {
        {"livestr.xyz", "HTTP/1.0 404 Not found\r\n"},
        {"livestr.flv", "HTTP/1.0 503 Service Unavailable\r\n"},   // no command file
        {"livestr.mjpg", "HTTP/1.0 503 Service Unavailable\r\n"},  // two placeholders
        {"livestr.mp4", "HTTP/1.0 502 Bad Gateway\r\n"},
        {"livestr.asf", "HTTP/1.0 502 Bad Gateway\r\n"},
    };
    for (const auto& c : cases) {
        int result = -1;
        const Reply r = stream(c.page, &result);
        EXPECT_EQ(result, 0) << c.page;
        EXPECT_EQ(r.head.rfind(c.status, 0), 0u) << c.page << ": " << r.head;
        EXPECT_FALSE(s_.streamingResponse) << c.page;
    }
    EXPECT_EQ(SpawnChildren(), 0);
}

TEST_F(HTMLStreamTest, ClientLeavingWhileTheConverterPausesEndsIt)
{
    std::ofstream("ffmpeg-mov.sh") << "echo first; exec sleep 30";
    std::thread t([&] {
        char buf[20000];
        copyField(buf, HEADER);
        s_.HTMLStream(buf, "livestr.mov");
    });
    char b[256];
    timeval tv{10, 0};
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    for (ssize_t n; got.find("first") == std::string::npos && (n = recv(fds_[1], b, sizeof b, 0)) > 0;)
        got.append(b, static_cast<size_t>(n));
    ASSERT_NE(got.find("first"), std::string::npos) << got;
    const auto t0 = std::chrono::steady_clock::now();
    close(fds_[1]);
    fds_[1] = -1;
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(SpawnChildren(), 0);
}

TEST_F(HTMLStreamTest, CameraThatTakesSnapshotsGetsTheRequestInsteadOfAConverter)
{
    int up[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up), 0);
    s_.qssSoc.sock = up[0];
    s_.capabilities.header[2] = 1;
    // Stands in for the snapshot reply handler: the request arrives, the picture is "sent".
    std::thread server([&] {
        unsigned char got[16];
        timeval tv{10, 0};
        setsockopt(up[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = recv(up[1], got, sizeof got, 0);
        ASSERT_EQ(n, 7);
        const unsigned char want[] = {0, 0, 0, 3, 0xFE, 1, 1};
        EXPECT_EQ(std::memcmp(got, want, 7), 0);
        CriticalSectionGuard g(s_.webReply.lock);
        EXPECT_TRUE(s_.webReply.awaiting());
        s_.webReply.sent();
    });
    char buf[20000];
    copyField(buf, HEADER);
    EXPECT_EQ(s_.HTMLStream(buf, "livestr.jpg"), 1);
    server.join();
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SpawnChildren(), 0);
    s_.qssSoc.sock = -1;
    close(up[0]);
    close(up[1]);
}

}  // namespace
