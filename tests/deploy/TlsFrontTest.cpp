// HAProxy terminating TLS in front of one QProxy: HTTPS pages with the HSTS line and the
// redirect of plain page requests, RTSPS played by ffmpeg and GStreamer, RTSP over HTTPS,
// and the player page in Chromium from a secure origin that is not loopback.
#include "HaproxyFixture.h"

namespace {

using namespace haptest;

class TlsFront : public HaproxyFront {
protected:
    // -X: plain page requests go to the TLS port (HAProxy's); -D 2: two days of HSTS.
    void SetUp() override
    {
        pickPorts();
        startAll(1, {"-X", std::to_string(httpsPort), "-D", "2"});
    }
    void TearDown() override { stopAll(); }
};

TEST_F(TlsFront, PagesOverHttpsCarryHstsAndPlainPagesAreRedirected)
{
    const std::string location = "Location: https://cams.test:" + std::to_string(httpsPort) + "/\r\n";
    struct Case {
        std::string name, args, expect, absent;
    } cases[] = {
        // Straight to the instance's web port, and through HAProxy's plain port (where a client's
        // own X-ARR-SSL line must not pass for TLS).
        {"plain, direct", "-i '" + http(nodes[0]->webPort) + "auth.html'", location, "Strict-Transport"},
        {"plain via HAProxy, claiming TLS", "-i -H 'X-ARR-SSL: 1' '" + http(httpPort) + "auth.html'",
         location, "Strict-Transport"},
        {"HTTPS", "-i '" + https(httpsPort) + "auth.html'", "Strict-Transport-Security: max-age=172800\r\n",
         "Location:"},
        {"HTTPS, a file", "-i '" + https(httpsPort) + "style.css'",
         "Strict-Transport-Security: max-age=172800\r\n", "Location:"},
        // Files that are not pages are not redirected.
        {"plain, a file", "-i '" + http(nodes[0]->webPort) + "style.css'", "Content-Type: text/css",
         "Location:"},
    };
    // HAProxy passes header names in lower case (HTTP/1.1 names are case-insensitive).
    const auto lower = [](std::string t) {
        for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    for (const Case& c : cases) {
        const CommandResult r = curl(c.args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
        const std::string got = lower(r.output);
        EXPECT_NE(got.find(lower(c.expect)), std::string::npos) << c.name << "\n" << r.output.substr(0, 600);
        EXPECT_EQ(got.find(lower(c.absent)), std::string::npos) << c.name << "\n" << r.output.substr(0, 600);
    }
    const CommandResult page = curl("'" + https(httpsPort) + "auth.html'");
    EXPECT_NE(page.output.find("id=\"login\""), std::string::npos) << page.output.substr(0, 600);
}

// Players decode the camera through TLS: ffmpeg and GStreamer on rtsps://, ffmpeg tunnelling
// RTSP through HTTPS. Each decodes without an error message.
TEST_F(TlsFront, RtspsAndRtspOverHttpsPlay)
{
    const std::string cred = "admin:secret@127.0.0.1:";
    const std::string out = nodes[0]->proc->dir() + "/frames.md5";
    struct Case {
        std::string name, input;
    } cases[] = {
        {"rtsps",
         "-rtsp_transport tcp -i 'rtsps://" + cred + std::to_string(rtspsPort) + "/" + camera() + "'"},
        {"rtsp over https",
         "-rtsp_transport https -i 'rtsp://" + cred + std::to_string(httpsPort) + "/" + camera() + "'"},
    };
    for (const Case& c : cases) {
        const CommandResult r =
            runCommand("ffmpeg -nostdin -v error -y " + c.input + " -map 0:v -t 2 -f framemd5 " + out, 40);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output, "") << c.name;
        EXPECT_GE(videoFrames(out), 40u) << c.name;
    }
    const CommandResult gst = runCommand(
        "gst-launch-1.0 rtspsrc location='rtsps://" + cred + std::to_string(rtspsPort) + "/" + camera() +
            "' protocols=tcp tls-validation-flags=0 ! rtph264depay ! avdec_h264 ! fakesink num-buffers=50",
        40);
    EXPECT_EQ(gst.status, 0) << gst.output;
    EXPECT_NE(gst.output.find("Got EOS from element"), std::string::npos) << gst.output;
    EXPECT_EQ(gst.output.find("ERROR"), std::string::npos) << gst.output;
    // Every decrypted connection reached the instance from the front end's marker address.
    EXPECT_NE(nodes[0]->log().find("127.5.5.1"), std::string::npos);
}

// Chromium on https://cams.test (mapped to 127.0.0.1 by its own resolver; the test CA's
// certificate accepted through its public key): a secure context, a wss:// socket, frames
// decoded. The same page over plain http from that name is not a secure context.
TEST_F(TlsFront, ChromiumPlaysFromASecureNonLoopbackOrigin)
{
    const std::string query = "player.html?src=front&publicauth=admin:secret";
    const CommandResult r =
        runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " + QP_TEST_DIR +
                       "/secure_player_check.js '" + https(httpsPort) + query + "' '" +
                       http(nodes[0]->webPort) + "style.css' '" + ca.spki + "'",
                   90);
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
