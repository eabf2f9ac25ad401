#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "session/Session.h"
#include "session/ShareLogin.h"

namespace {

// A session with a request buffer as the receive loop has, run in a directory without
// the "web/OPTIONS2.rtsp" file unless a test writes one.
class SessionRtspTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qpsess.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        oldDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        config.quicksand = true;
        config.rtspExpirySeconds = 60;
        copyField(config.slotServerHosts[0], "qss0");
        copyField(config.slotServerPorts[0], "4444");
        s = std::make_unique<Session>();
        s->portIndex = 0;
    }
    void TearDown() override
    {
        std::filesystem::current_path(oldDir_);
        std::filesystem::remove_all(dir_);
    }
    // Runs one request ("\n" line ends, blank line added) and returns ProcessRTSP's result.
    int run(const std::string& request)
    {
        copyField(buf, request + "\n");
        return s->ProcessRTSP(buf, static_cast<int>(std::strlen(buf)));
    }
    std::unique_ptr<Session> s;
    char buf[20006] = {};
    std::filesystem::path dir_, oldDir_;
};

TEST_F(SessionRtspTest, OptionsWithoutFileAndCseqSequence)
{
    ASSERT_EQ(run("OPTIONS rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 7\n"), 1);
    EXPECT_STREQ(
        buf,
        "RTSP/1.0 200 OK\r\nCSeq: 7\r\nCache-Control: no-cache\r\n"
        "Public: OPTIONS, DESCRIBE, ANNOUNCE, PLAY, SETUP, GET_PARAMETER, SET_PARAMETER, TEARDOWN\r\n\r\n");
    EXPECT_EQ(s->clientSoc.recvTimeout, 90);
    EXPECT_EQ(s->protocolMode, 0);
    ASSERT_EQ(run("OPTIONS rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 8\n"), 1);
    EXPECT_NE(std::string(buf).find("CSeq: 8\r\n"), std::string::npos);
}

TEST_F(SessionRtspTest, OptionsTakesAtMost200BytesOfTheSiteFile)
{
    std::filesystem::create_directory("web");
    const std::string line = "Public: OPTIONS, DESCRIBE\r\n";
    std::string content;
    while (content.size() < 300) content += line;
    std::ofstream("web/OPTIONS2.rtsp", std::ios::binary) << content;
    ASSERT_EQ(run("OPTIONS * RTSP/1.0\nCSeq: 1\n"), 1);
    EXPECT_EQ(std::string(buf),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nCache-Control: no-cache\r\n" + content.substr(0, 200) + "\r\n");
}

// A site file that opens but cannot be read (here a folder of that name) gives the standard
// method list, not an OPTIONS reply without one.
TEST_F(SessionRtspTest, OptionsSiteFileThatCannotBeReadGivesTheStandardList)
{
    std::filesystem::create_directories("web/OPTIONS2.rtsp");
    ASSERT_EQ(run("OPTIONS * RTSP/1.0\nCSeq: 1\n"), 1);
    EXPECT_STREQ(
        buf,
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nCache-Control: no-cache\r\n"
        "Public: OPTIONS, DESCRIBE, ANNOUNCE, PLAY, SETUP, GET_PARAMETER, SET_PARAMETER, TEARDOWN\r\n\r\n");
}

TEST_F(SessionRtspTest, StatusRepliesInBothForms)
{
    s->request.cseq = 4;
    s->SendRTSPMsg(buf, "200 OK");
    EXPECT_STREQ(
        buf,
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nServer: QuorvelProxy/2.3.1.0.L\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_EQ(s->request.cseq, 5u);
    s->protocolMode = 1;
    s->SendRTSPMsg(buf, "401 Unauthorized");
    EXPECT_STREQ(buf, "HTTP/1.0 401 Unauthorized\r\nServer: QuorvelProxy/2.3.1.0.L\r\nConnection: close\r\n"
                      "Content-Type: text/html\r\nCache-Control: no-cache\r\n"
                      "WWW-Authenticate: Basic realm=\"QProxy\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(s->request.cseq, 5u);  // the HTTP form has no CSeq
}

TEST_F(SessionRtspTest, DispatchTable)
{
    struct D {
        const char* request;
        const char* replyStart;  // empty: no answer
        int timeout;             // expected recvTimeout afterwards, -1 unchanged
    };
    const D ds[] = {
        {"GET_PARAMETER rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 2\n", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 90},
        {"DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 3\n", "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\n",
         10},
        {"SHUTDOWN rtsp://proxy/qss1/cam RTSP/1.0\n", "", -1},
        {"ANNOUNCE rtsp://proxy/qss1/cam RTSP/1.0\n", "", -1},
        {"PAUSE rtsp://proxy/qss1/cam RTSP/1.0\n", "", -1},
        {"DELETE rtsp://proxy/qss1/cam RTSP/1.0\n", "", -1},
        {"GET_PARAMETERS rtsp://proxy/qss1/cam RTSP/1.0\n", "RTSP/1.0 200 OK", 90},
        {"GET_X rtsp://proxy/qss1/cam RTSP/1.0\n", "", -1},
        // The web interface sends its pages itself (here to a closed socket); ONVIF does not
        // answer yet.
        {"GET /index.html HTTP/1.1\n", "", -1},
        {"POST /onvif/device_service HTTP/1.1\n", "", -1},
    };
    for (const auto& d : ds) {
        SCOPED_TRACE(d.request);
        s = std::make_unique<Session>();
        s->clientSoc.recvTimeout = 33;
        EXPECT_EQ(run(d.request), 1);
        EXPECT_EQ(std::string(buf).substr(0, std::strlen(d.replyStart)), d.replyStart);
        if (!*d.replyStart) {
            EXPECT_EQ(buf[0], 0);
        }
        EXPECT_EQ(s->clientSoc.recvTimeout, d.timeout < 0 ? 33 : d.timeout);
    }
}

TEST_F(SessionRtspTest, DescribeSetsRtspModeAndViewer)
{
    s->protocolMode = 1;
    run("DESCRIBE rtsp://proxy/qss1/cam RTSP/1.0\n");
    EXPECT_EQ(s->protocolMode, 0);
    EXPECT_EQ(s->viewerType, 8);
    EXPECT_NE(std::string(buf).find("WWW-Authenticate: Basic realm=\"QProxy\"\r\n"), std::string::npos);
}

TEST_F(SessionRtspTest, TeardownMarksConnectionForClosing)
{
    EXPECT_EQ(run("TEARDOWN rtsp://proxy/qss1/cam RTSP/1.0\n"), 1);
    EXPECT_EQ(s->request.method[0], 'T');
}

TEST_F(SessionRtspTest, BadRequestWithQuicksandIsSilent)
{
    EXPECT_EQ(run("DESCRIBE rtsp://proxy/qss1/%2e%2e/x RTSP/1.0\n"), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], 0);
    EXPECT_NE(s->request.method[0], 'T');
    EXPECT_EQ(run("\n"), 0);  // a blank line alone: too short to be a request
}

TEST_F(SessionRtspTest, BadRequestWithoutQuicksandAnswers400AndCloses)
{
    config.quicksand = false;
    s->protocolMode = 0;
    EXPECT_EQ(run("garbage\n"), 1);
    EXPECT_EQ(std::string(buf).substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
    EXPECT_NE(std::string(buf).find("Connection: close\r\n"), std::string::npos);
    EXPECT_STREQ(s->request.method, "T");
    EXPECT_EQ(s->protocolMode, 0);  // restored after the reply
    config.quicksand = true;
}

TEST_F(SessionRtspTest, IncompleteTextIsNotARequest)
{
    copyField(buf, "info\n");
    EXPECT_EQ(s->ProcessRTSP(buf, 5), 0);
    EXPECT_STREQ(buf, "info\n");  // left for the console
}

TEST_F(SessionRtspTest, UpstreamCredentialsFollowTheClient)
{
    run("OPTIONS rtsp://bob:pw@proxy/qss1/cam RTSP/1.0\n");
    EXPECT_STREQ(s->request.upstreamUser, "bob");
    EXPECT_STREQ(s->request.upstreamPassword, "pw");
    EXPECT_FALSE(s->request.shareTokenUsed);
    // A share login whose token is unknown passes its credentials on unchanged.
    run(std::string("OPTIONS rtsp://tok123:") + SHARE_MARKER_PASSWORD + "@proxy/qss1/cam RTSP/1.0\n");
    EXPECT_STREQ(s->request.upstreamUser, "tok123");
    EXPECT_FALSE(s->request.shareTokenUsed);
}

// ---- Lifecycle ----

TEST(SessionLifecycle, InitialValues)
{
    Session s;
    EXPECT_EQ(s.clientSoc.sock, -1);
    EXPECT_EQ(s.clientSoc.tag, 'R');
    EXPECT_EQ(s.qssSoc.sock, -1);
    EXPECT_EQ(s.qssSoc.tag, 'V');
    EXPECT_EQ(s.selectedStream, -1);
    EXPECT_EQ(s.protocolMode, 0);
    EXPECT_EQ(s.portIndex, -1);
    EXPECT_EQ(s.lastInboundTime, s.lastDataTime);
    EXPECT_NE(s.upstreamStarted, nullptr);
}

TEST(SessionLifecycle, ReceiveThreadEndsAtOnceWhenNothingWasStarted)
{
    auto s = std::make_unique<Session>();
    auto done = std::async(std::launch::async, [&] { s->ThreadEnding(1); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(neosmart::WaitForEvent(s->stopRequested, 0), 0);
    EXPECT_EQ(neosmart::WaitForEvent(s->receiveEnding, 0), 0);
}

TEST(SessionLifecycle, ReceiveThreadWaitsForStartedUpstreamThreads)
{
    auto s = std::make_unique<Session>();
    neosmart::SetEvent(s->upstreamStarted);
    neosmart::SetEvent(s->pingStarted);
    auto done = std::async(std::launch::async, [&] { s->ThreadEnding(1); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    s->ThreadEnding(2);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    s->ThreadEnding(3);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(SessionLifecycle, TlsFrontEndAddressOnlyWhenExact)
{
    config.useTls = false;
    Session a;
    a.SetConnectionAddr("127.5.5.10");
    EXPECT_FALSE(a.request.viaTls);
    EXPECT_FALSE(config.useTls);
    a.SetConnectionAddr("127.5.5.1");
    EXPECT_TRUE(a.request.viaTls);
    EXPECT_TRUE(config.useTls);
    config.useTls = false;
    Session b;
    b.SetConnectionAddr("0123456789012345678901234567890123456789");
    EXPECT_EQ(std::string(b.connectionAddr), "01234567890123456789012345678");
}

}  // namespace
