// The SOAP service of the real QProxy against the qss-sim stand-in, over loopback: one
// request per connection, the answer (a template or a fault) and what reached the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "CleanStop.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Wraps a request body in a SOAP envelope. An empty header leaves out the s:Header element
// altogether, which is how a case sends no credentials. Just s, wsse and wsu are declared here;
// the prefixes that the bodies use are sent undeclared.
std::string envelope(const std::string& header, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
           "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           (header.empty() ? std::string() : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// A UsernameToken with the password in clear and no Type attribute. Both values go in without XML
// escaping, so they must not hold characters such as < or &.
std::string plainToken(const std::string& user, const std::string& password)
{
    return "<wsse:Security><wsse:UsernameToken><wsse:Username>" + user + "</wsse:Username><wsse:Password>" +
           password + "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

// Runs a command line through popen and returns its standard output, empty if the pipe cannot be
// opened. The exit status is dropped, so callers judge the text alone. Line ends are trimmed at
// the end only; digestToken needs this because base64 ends its output with a newline that must not
// get into the XML.
std::string shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Current UTC time shifted by an offset, in the form wsu:Created takes. An offset of -600 gives a
// stamp ten minutes old. The text is 20 characters long, so it fits the buffer.
std::string utcNow(int offsetSeconds = 0)
{
    const time_t t = time(nullptr) + offsetSeconds;
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

// A PasswordDigest token: Base64(SHA-1(nonce + created + password)); nonce is plain ASCII here.
std::string digestToken(const std::string& user, const std::string& password, const std::string& nonce,
                        const std::string& created)
{
    // The SHA-1 result stays binary in the pipe, because Base64 must cover the 20 raw bytes and
    // not their hex form. The values stand inside single quotes in a shell command, so none of
    // them may contain a single quote; a percent sign is harmless since printf gets them as an
    // argument.
    const std::string digest =
        shell("printf '%s' '" + nonce + created + password + "' | openssl sha1 -binary | base64");
    // The token carries the nonce in Base64 while the digest above hashes its raw bytes, so the
    // receiver has to decode it before hashing. Keep nonces short: base64 may wrap long output,
    // and shell() trims line ends only at the end.
    const std::string nonce64 = shell("printf '%s' '" + nonce + "' | base64");
    return "<wsse:Security><wsse:UsernameToken><wsse:Username>" + user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest + "</wsse:Password><wsse:Nonce>" + nonce64 + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// One POST on its own connection; everything until the proxy closes it.
std::string postTo(int port, const std::string& path, const std::string& body)
{
    qptest::TcpClient c;
    if (!c.connect(port)) return "<no connection>";
    c.send("POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string all = c.readFor(6000ms);
    if (!c.closed()) all += "<still open>";
    return all;
}

// Polls the stand-in's record past mark until it holds what, for about 4 s.
std::string recordUntil(qptest::SpawnedProcess& sim, size_t mark, const char* what)
{
    std::string frames;
    for (int i = 0; i < 80 && frames.find(what) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        frames = sim.readFile("frames.jsonl").substr(mark);
    }
    return frames;
}

class OnvifService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string media = QP_MEDIA_DIR;
        ASSERT_EQ(std::system(("bash " QP_MAKE_MEDIA " " + media + " >/dev/null 2>&1").c_str()), 0);
        sim = new qptest::SpawnedProcess;
        simPort =
            qptest::startSim(*sim, QP_SIM_BIN,
                             {"--port", "0", "--users", "admin:secret", "--camera",
                              "front=" + media + "/h264_320x240.h264", "--set", "front.ptz_mask=0x3ffff",
                              "--offline", "back", "--record", "frames.jsonl", "--report-interval", "0"});
        ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");
        port = qptest::freeLoopbackPort();
        proxy = new qptest::SpawnedProcess;
        ASSERT_TRUE(proxy->start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port),
                                                "localhost:" + std::to_string(simPort), "-u",
                                                std::to_string(qptest::freeLoopbackPort()), "-S", "2"}));
        std::filesystem::create_directory_symlink(QP_SOURCE_DIR "/web", proxy->dir() + "/web");
        ASSERT_TRUE(qptest::waitForPort(port, 10000ms)) << proxy->readFile("stdout.txt");
    }
    static void TearDownTestSuite()
    {
        if (proxy) qptest::expectCleanStop(*proxy);
        delete proxy;
        delete sim;
        proxy = sim = nullptr;
    }
    static std::string post(const std::string& path, const std::string& body)
    {
        return postTo(port, path, body);
    }
    static size_t responses(const std::string& text)
    {
        size_t n = 0;
        for (size_t at = text.find("HTTP/1."); at != std::string::npos; at = text.find("HTTP/1.", at + 1))
            ++n;
        return n;
    }
    static std::string record() { return sim->readFile("frames.jsonl"); }

    static inline int port = 0, simPort = 0;
    static inline qptest::SpawnedProcess* sim = nullptr;
    static inline qptest::SpawnedProcess* proxy = nullptr;
};

// Walks a table of requests over the four service paths. It fixes that the date and time are given
// without credentials or with wrong ones, that action names match in any letter case, that a user
// name of "admin:secret" with an empty password is accepted, and that an empty body gets 501 and
// not 400.
TEST_F(OnvifService, AnswersAndFaults)
{
    const std::string good = plainToken("admin", "secret");
    // The status is compared as a prefix of what follows "HTTP/1.1 ", so "400" accepts any reason
    // phrase while "400 Missing ProfileToken" fixes the phrase too. The last field may occur
    // anywhere in the answer.
    struct Case {
        const char* path;
        std::string header;
        std::string body;
        const char* status;
        const char* contains;
    } cases[] = {
        {"/onvif/device_service", "", "<tds:GetSystemDateAndTime/>", "200 OK", "<tt:Time><tt:Hour>"},
        {"/onvif/device_service", plainToken("admin", "wrong"), "<tds:GetSystemDateAndTime/>", "200 OK",
         "UTCDateTime"},
        {"/onvif/device_service", "", "<tds:GetDeviceInformation/>", "400", "ter:NotAuthorized"},
        {"/onvif/device_service", good, "<tds:getdeviceinformation/>", "200 OK",
         "<tds:Model>QProxy</tds:Model>"},
        {"/onvif/device_service", plainToken("admin", "wrong"), "<tds:GetDeviceInformation/>", "400",
         "ter:NotAuthorized"},
        {"/onvif/device_service", plainToken("admin:secret", ""), "<tds:GetHostname/>", "200 OK", "Quorvel-"},
        {"/onvif/imaging_service", good,
         "<timg:GetStatus><timg:VideoSourceToken>front</timg:VideoSourceToken></timg:GetStatus>", "200 OK",
         "timg:GetStatusResponse"},
        {"/onvif/ptz_service", good,
         "<tptz:GetStatus><tptz:ProfileToken>front</tptz:ProfileToken></tptz:GetStatus>", "200 OK",
         "tptz:GetStatusResponse"},
        {"/onvif/media_service", good,
         "<trt:GetStreamUri><trt:StreamSetup><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>"
         "</trt:StreamSetup><trt:ProfileToken>front</trt:ProfileToken></trt:GetStreamUri>",
         "200 OK", "/front</tt:Uri>"},
        {"/onvif/media_service", good,
         "<trt:GetStreamUri><trt:StreamSetup><tt:Transport><tt:Protocol>TCP</tt:Protocol></tt:Transport>"
         "</trt:StreamSetup><trt:ProfileToken>front</trt:ProfileToken></trt:GetStreamUri>",
         "200 OK", "/front?interleave=1</tt:Uri>"},
        {"/onvif/media_service", good,
         "<trt:GetStreamUri><trt:StreamSetup><tt:Transport><tt:Protocol>HTTP</tt:Protocol></tt:Transport>"
         "</trt:StreamSetup><trt:ProfileToken>front</trt:ProfileToken></trt:GetStreamUri>",
         "200 OK", "/front</tt:Uri>"},
        {"/onvif/media_service", good, "<trt:GetStreamUri/>", "400 Missing ProfileToken", "ter:NoProfile"},
        {"/onvif/media_service", good, "<trt:GetProfiles/>", "200 OK", "<trt:Profiles token=\"front\""},
        {"/onvif/media_service", good,
         "<trt:GetProfile><trt:ProfileToken>front</trt:ProfileToken></trt:GetProfile>", "200 OK",
         "<tt:Width>320</tt:Width>"},
        {"/onvif/media_service", good,
         "<trt:GetProfile><trt:ProfileToken>nosuch</trt:ProfileToken></trt:GetProfile>", "400",
         "ter:NoProfile"},
        {"/onvif/media_service", good, "<trt:GetVideoSources/>", "200 OK",
         "<trt:VideoSources token=\"front\""},
        {"/onvif/device_service", good, "<tds:GetCapabilities/>", "200 OK", "<tt:PTZ><tt:XAddr>"},
        {"/onvif/device_service", good,
         "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>", "200 OK",
         "http://www.onvif.org/ver10/media/wsdl"},
        {"/onvif/device_service", good, "<tds:GetEventProperties/>", "501", "ter:ActionNotSupported"},
        {"/onvif/device_service", good, "", "501", "ter:ActionNotSupported"},
        {"/onvif/ptz_service", good,
         "<tptz:ContinuousMove><tptz:Velocity><tt:Zoom x=\"1\"/></tptz:Velocity></tptz:ContinuousMove>",
         "400", "ter:NoProfile"},
        {"/onvif/ptz_service", good,
         "<tptz:GotoPreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>X9</"
         "tptz:PresetToken></tptz:GotoPreset>",
         "400", "ter:InvalidArgVal"},
        {"/onvif/ptz_service", good,
         "<tptz:RemovePreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>P0</"
         "tptz:PresetToken></tptz:RemovePreset>",
         "400", "ter:InvalidArgVal"},
        {"/onvif/imaging_service", good,
         "<timg:Move><timg:VideoSourceToken>front</"
         "timg:VideoSourceToken><timg:Focus><tt:Absolute><tt:Position>1</tt:Position>"
         "</tt:Absolute></timg:Focus></timg:Move>",
         "501", "ter:ActionNotSupported"},
    };
    for (const auto& c : cases) {
        const std::string r = post(c.path, envelope(c.header, c.body));
        EXPECT_EQ(responses(r), 1u) << c.body << "\n" << r;
        // rfind with position 0 can match only at the start of the string, so this is a
        // starts-with test.
        EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.body << "\n" << r.substr(0, 300);
        EXPECT_NE(r.find(c.contains), std::string::npos) << c.body << "\n" << r;
        // Faults must carry the SOAP content type just as the normal answers do.
        EXPECT_NE(r.find("Content-Type: application/soap+xml"), std::string::npos) << c.body;
    }
}

TEST_F(OnvifService, HttpTransportUriPlaysThroughTheTunnel)
{
    const std::string r =
        post("/onvif/media_service",
             envelope(plainToken("admin", "secret"),
                      "<trt:GetStreamUri><trt:StreamSetup><tt:Transport><tt:Protocol>HTTP</tt:Protocol>"
                      "</tt:Transport></trt:StreamSetup><trt:ProfileToken>front</trt:ProfileToken>"
                      "</trt:GetStreamUri>"));
    const size_t at = r.find("<tt:Uri>rtsp://");
    ASSERT_NE(at, std::string::npos) << r;
    const std::string uri = r.substr(at + 15, r.find("</tt:Uri>", at) - at - 15);
    // ffprobe's errors are merged into its output, so a failed probe shows its cause in the test
    // message. The timeout keeps a stalled stream from hanging the suite.
    const std::string probe =
        shell("timeout 30 ffprobe -v error -rtsp_transport http -show_entries stream=codec_name "
              "-of csv=p=0 'rtsp://admin:secret@" +
              uri + "' 2>&1");
    EXPECT_NE(probe.find("h264"), std::string::npos) << uri << "\n" << probe;
}

TEST_F(OnvifService, TimeIsWrittenBeforeDateAndCapabilitiesFollowTheCategory)
{
    const std::string t = post("/onvif/device_service", envelope("", "<tds:GetSystemDateAndTime/>"));
    EXPECT_LT(t.find("<tt:Time>"), t.find("<tt:Date>"));
    const std::string media =
        post("/onvif/device_service",
             envelope(plainToken("admin", "secret"),
                      "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>"));
    // Asking for the Media category must drop the PTZ section from the text itself. The two checks
    // for comment marks make sure that nothing is merely commented out or left over around it.
    EXPECT_NE(media.find("<tt:Media>"), std::string::npos) << media;
    EXPECT_EQ(media.find("<tt:PTZ>"), std::string::npos) << media;
    EXPECT_EQ(media.find("<!--"), std::string::npos) << media;
    EXPECT_EQ(media.find("-->"), std::string::npos) << media;
}

TEST_F(OnvifService, PtzCommandsReachTheServer)
{
    const std::string good = plainToken("admin", "secret");
    struct Case {
        std::string body;
        const char* frame;
    } cases[] = {
        {"<tptz:ContinuousMove><tptz:ProfileToken>front</tptz:ProfileToken><tptz:Velocity><tt:PanTilt "
         "x=\"0\" "
         "y=\"-0.25\"/></tptz:Velocity></tptz:ContinuousMove>",
         "\"ptz\":[2,25,25]"},
        {"<tptz:GotoPreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>3</"
         "tptz:PresetToken></tptz:GotoPreset>",
         "\"ptz\":[16,3,0]"},
        {"<tptz:RemovePreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>P3</"
         "tptz:PresetToken></tptz:RemovePreset>",
         "\"ptz\":[17,3,0]"},
        {"<tptz:GotoPreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>C2</"
         "tptz:PresetToken></tptz:GotoPreset>",
         "\"camera\":2"},
        {"<tptz:GotoPreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>E1</"
         "tptz:PresetToken></tptz:GotoPreset>",
         "\"profile\":1"},
        {"<tptz:SetHomePosition><tptz:ProfileToken>front</tptz:ProfileToken></tptz:SetHomePosition>",
         "\"ptz\":[17,0,0]"},
        {"<timg:Move><timg:VideoSourceToken>front</"
         "timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>-0.3</tt:Speed>"
         "</tt:Continuous></timg:Focus></timg:Move>",
         "\"ptz\":[11,30,30]"},
        {"<trt:SetSynchronizationPoint><trt:ProfileToken>front</trt:ProfileToken></"
         "trt:SetSynchronizationPoint>",
         "\"name\":\"INTRA_REQUEST_MSG\""},
    };
    for (const auto& c : cases) {
        const size_t mark = record().size();
        const std::string r = post("/onvif/ptz_service", envelope(good, c.body));
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << c.body << "\n" << r.substr(0, 300);
        const std::string frames = recordUntil(*sim, mark, c.frame);
        EXPECT_NE(frames.find(c.frame), std::string::npos) << c.body << "\n" << frames.substr(0, 3000);
    }
}

// A stop sent directly after a zoom must still reach the server, and after the zoom.
// PtzControlTest covers the waiting time itself; here the order of the recorded frames is what
// counts.
TEST_F(OnvifService, StopRightAfterAZoomIsHeldBack)
{
    const std::string good = plainToken("admin", "secret");
    const size_t mark = record().size();
    // post() returns once the exchange is over, so the zoom has been handled before the stop is
    // sent on a new connection.
    post("/onvif/ptz_service",
         envelope(good, "<tptz:ContinuousMove><tptz:ProfileToken>front</tptz:ProfileToken>"
                        "<tptz:Velocity><tt:Zoom x=\"1\"/></tptz:Velocity></tptz:ContinuousMove>"));
    const std::string r =
        post("/onvif/ptz_service",
             envelope(good, "<tptz:Stop><tptz:ProfileToken>front</tptz:ProfileToken></tptz:Stop>"));
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
    std::string frames;
    // Waits for the stop frame because it is expected last; the zoom should be in the record by
    // then.
    for (int i = 0; i < 40 && frames.find("\"ptz\":[18,0,0]") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        frames = record().substr(mark);
    }
    const size_t zoom = frames.find("\"ptz\":[9,100,0]");
    const size_t stop = frames.find("\"ptz\":[18,0,0]");
    // Both must be found before they are compared, since a missing one would be npos and make the
    // order meaningless.
    ASSERT_NE(zoom, std::string::npos) << frames;
    ASSERT_NE(stop, std::string::npos) << frames;
    EXPECT_LT(zoom, stop);
    // The stop went through the table of last moves, which forgets the zoom.
    const std::string log = proxy->readFile("QPRX.log");
    EXPECT_NE(log.find(",front, 9\r\n"), std::string::npos)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find("Delete PTZmap"), std::string::npos);
}

TEST_F(OnvifService, RefusedDigestsGetOneFaultAndNothingGoesUpstream)
{
    // Pan -0.5 with tilt 0.5 maps to code 5, which is why the record is searched for a frame
    // starting with [5, further down.
    const std::string move =
        "<tptz:ContinuousMove><tptz:ProfileToken>front</tptz:ProfileToken><tptz:Velocity>"
        "<tt:PanTilt x=\"-0.5\" y=\"0.5\"/></tptz:Velocity></tptz:ContinuousMove>";
    const size_t mark = record().size();
    // Two wrong passwords, a right one with a Created time ten minutes old, and an unknown user.
    // Each case has its own nonce, so none of them can be refused merely as a replay of another.
    struct Case {
        std::string header;
        const char* body;
    } cases[] = {
        {digestToken("admin", "wrong", "nonce-wrong-1", utcNow()), "<trt:GetProfiles/>"},
        {digestToken("admin", "wrong", "nonce-wrong-2", utcNow()), move.c_str()},
        {digestToken("admin", "secret", "nonce-stale", utcNow(-600)), move.c_str()},
        {digestToken("nobody", "secret", "nonce-user", utcNow()), move.c_str()},
    };
    for (const auto& c : cases) {
        const std::string r = post("/onvif/ptz_service", envelope(c.header, c.body));
        EXPECT_EQ(responses(r), 1u) << r;
        EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r.substr(0, 300);
        EXPECT_NE(r.find("ter:NotAuthorized"), std::string::npos) << r;
        // The refusal is a SOAP fault with status 400 and no HTTP authentication challenge beside
        // it.
        EXPECT_EQ(r.find("WWW-Authenticate"), std::string::npos) << r;
    }
    // A frame that must not come cannot be polled for, so the test allows some time for a wrongly
    // forwarded move to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(record().substr(mark).find("\"ptz\":[5,"), std::string::npos);

    // A good digest works once; the same nonce and Created again is a replay.
    const std::string token = digestToken("admin", "secret", "nonce-replay", utcNow());
    EXPECT_EQ(post("/onvif/ptz_service", envelope(token, move)).rfind("HTTP/1.1 200 OK", 0), 0u);
    const std::string again = post("/onvif/ptz_service", envelope(token, move));
    EXPECT_NE(again.find("ter:NotAuthorized"), std::string::npos) << again;
}

TEST_F(OnvifService, OversizedBodiesAndOtherPostsAreRefused)
{
    // The action and the credentials are good, and the padding is plain spaces, so size is the one
    // reason left to refuse this request.
    const std::string big =
        envelope(plainToken("admin", "secret"), "<trt:GetProfiles/>" + std::string(70000, ' '));
    const std::string r = post("/onvif/media_service", big);
    EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 200);
    // The proxy must also close the connection after refusing the body.
    EXPECT_EQ(r.find("<still open>"), std::string::npos);
    // A POST to a path outside the ONVIF services is refused with an HTTP/1.0 status line, unlike
    // the HTTP/1.1 of the SOAP answers.
    const std::string other = post("/srv/cam/upload", "x=1");
    EXPECT_EQ(other.rfind("HTTP/1.0 405", 0), 0u) << other.substr(0, 200);
}

// A server that reads its link slowly still has the proxy's last command unread when the
// answer has gone out and the connection closes; the command must reach it all the same
// (a reset link would lose it). The stand-in drops what it has not read once a send fails.
TEST(OnvifSlowServer, LastCommandReachesAServerThatReadsSlowly)
{
    const std::string media = QP_MEDIA_DIR;
    ASSERT_EQ(std::system(("bash " QP_MAKE_MEDIA " " + media + " >/dev/null 2>&1").c_str()), 0);
    qptest::SpawnedProcess sim;
    const int simPort = qptest::startSim(sim, QP_SIM_BIN,
                                         {"--port", "0", "--users", "admin:secret", "--camera",
                                          "front=" + media + "/h264_320x240.h264", "--set",
                                          "front.ptz_mask=0x3ffff", "--record", "frames.jsonl",
                                          "--report-interval", "0", "--fault", "read_delay_ms=150"});
    ASSERT_GT(simPort, 0) << sim.readFile("stderr.txt");
    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, {"-t", std::to_string(port), "-w", std::to_string(port),
                                           "localhost:" + std::to_string(simPort), "-u",
                                           std::to_string(qptest::freeLoopbackPort())}));
    std::filesystem::create_directory_symlink(QP_SOURCE_DIR "/web", proxy.dir() + "/web");
    ASSERT_TRUE(qptest::waitForPort(port, 10000ms)) << proxy.readFile("stdout.txt");

    struct Case {
        const char* body;
        const char* frame;
    } cases[] = {
        {"<trt:SetSynchronizationPoint><trt:ProfileToken>front</trt:ProfileToken></"
         "trt:SetSynchronizationPoint>",
         "\"name\":\"INTRA_REQUEST_MSG\""},
        {"<tptz:GotoPreset><tptz:ProfileToken>front</tptz:ProfileToken><tptz:PresetToken>4</tptz:PresetToken>"
         "</tptz:GotoPreset>",
         "\"ptz\":[16,4,0]"},
    };
    for (const auto& c : cases) {
        for (int run = 0; run < 3; ++run) {
            const size_t mark = sim.readFile("frames.jsonl").size();
            const std::string r =
                postTo(port, "/onvif/ptz_service", envelope(plainToken("admin", "secret"), c.body));
            EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << c.body << "\n" << r.substr(0, 300);
            const std::string frames = recordUntil(sim, mark, c.frame);
            EXPECT_NE(frames.find(c.frame), std::string::npos) << c.body << " run " << run << "\n" << frames;
        }
    }
    // Every link ended by the server's own close, none by a reset (waits out the last ones).
    EXPECT_EQ(recordUntil(sim, 0, "reset by peer").find("reset by peer"), std::string::npos);
    qptest::expectCleanStop(proxy);
}

}  // namespace
