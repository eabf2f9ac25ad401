// The player page from the proxy's own web folder in headless Chromium: it plays an H.264
// camera (frames, size and picture checked against ffmpeg's decoding of the fixture),
// decodes an H.265 camera or says why it cannot, plays with a share token, and what reaches the stand-in is
// the page's QRPLAY bytes unchanged.
#include <filesystem>
#include <string>

#include "ProxyFixture.h"
#include "web/ShareManager.h"

namespace {

using namespace wstest;

class PlayerPage : public ProxyWithSim {
protected:
    static void SetUpTestSuite()
    {
        startBoth();
        // The proxy serves its pages from "web" beside itself: the project's own folder.
        std::filesystem::copy(QP_WEB_DIR, proxy->dir() + "/web", std::filesystem::copy_options::recursive);
    }
    static void TearDownTestSuite() { stopBoth(); }

    static CommandResult check(const std::string& query, const std::string& mode)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(proxyPort) + "/player.html?" + query;
        const std::string ref = media + "/h264_320x240.h264";
        return runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " + QP_TEST_DIR +
                              "/player_check.js '" + url + "' " + mode + " " + ref + " 100 320 240",
                          90);
    }
    static std::string svr() { return "svr=localhost:" + std::to_string(simPort); }
};

TEST_F(PlayerPage, PlaysTheCamera)
{
    const CommandResult r = check(svr() + "&src=front&publicauth=admin:secret", "play");
    EXPECT_EQ(r.status, 0) << r.output;
    // The page's STREAM_REQUEST and STARTSTREAMING reached the stand-in byte for byte.
    const std::string record = sim->readFile("record.jsonl");
    EXPECT_NE(record.find("\"hex\":\"0000000b020100000005"
                          "66726f6e74\""),
              std::string::npos)
        << record.substr(0, 3000);
    EXPECT_NE(record.find("\"hex\":\"0000000109\""), std::string::npos);
    EXPECT_NE(record.find("\"hex\":\"000000010a\""), std::string::npos)
        << "STOPSTREAMING when the page leaves";
}

// The browser's decoder is asked; where it says no, the page says why and turns to HLS.
TEST_F(PlayerPage, H265CameraIsDecodedOrNamesWhyNot)
{
    const CommandResult r = check(svr() + "&src=hevc&publicauth=admin:secret", "h265");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(PlayerPage, PlaysWithAShareToken)
{
    ShareManager store;
    store.Init((proxy->dir() + "/").c_str());
    const ShareToken t = store.CreatePermissions("admin", "secret", "front", "", 0);
    ASSERT_TRUE(t.token[0]);
    // The token names the camera: the page's own src= does not matter.
    const CommandResult r = check(svr() + "&src=front&publicauth=" + std::string(t.token) + ":*", "play");
    EXPECT_EQ(r.status, 0) << r.output;
    store.DeletePermissions(&t);
}

// Sharing through the pages, end to end: camera page, share page, player link, RTSP link,
// withdrawal.
TEST_F(PlayerPage, ShareFlow)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(proxyPort) + "/view.html?" + svr() +
                            "&src=front&publicauth=admin:secret";
    const CommandResult r = runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " +
                                           QP_TEST_DIR + "/share_check.js '" + url + "'",
                                       120);
    EXPECT_EQ(r.status, 0) << r.output << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
}

}  // namespace
