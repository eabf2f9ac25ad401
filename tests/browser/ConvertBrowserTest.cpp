// Converters in headless Chromium: hls.js plays the HLS page served from the proxy's web/
// folder, and an <img> shows the MJPEG stream.
#include "ConverterRig.h"

namespace {

using namespace convert_rig;

class ConvertBrowser : public ConverterRig {
protected:
    static void SetUpTestSuite()
    {
        ConverterRig::SetUpTestSuite();
        const fs::path web = fs::path(proxy->dir()) / "web";
        fs::create_directories(web);
        fs::copy_file(fs::path(QP_WEB_DIR) / "hls.html", web / "hls.html",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(QP_NODE_MODULES) / "hls.js/dist/hls.min.js", web / "hls.min.js",
                      fs::copy_options::overwrite_existing);
    }
    static std::string play(const std::string& args)
    {
        return runCommand(std::string("env NODE_PATH=") + QP_NODE_MODULES + " node " + QP_TEST_DIR +
                              "/convert-play.js " + args,
                          60)
            .output;
    }
    static double field(const std::string& json, const std::string& name)
    {
        const size_t at = json.find("\"" + name + "\":");
        return at == std::string::npos ? -1 : std::atof(json.c_str() + at + name.size() + 3);
    }
    static inline const std::string auth = "'Basic YWRtaW46c2VjcmV0'";  // admin:secret
};

TEST_F(ConvertBrowser, HlsJsPlaysTheCamera)
{
    const std::string page =
        "'http://" + host + "/hls.html?svr=" + streamBase.substr(1, streamBase.size() - 2) + "&src=front'";
    const std::string out = play("hls " + page + " " + auth);
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_GE(field(out, "playing"), 0) << out;
    EXPECT_LE(field(out, "playing"), 10000) << out;
    EXPECT_GT(field(out, "later"), field(out, "start") + 1.0) << "currentTime does not advance: " << out;
}

TEST_F(ConvertBrowser, MjpegImageShowsTheCameraAndChanges)
{
    const std::string page = "'http://" + host + "/hls.html'";
    const std::string img = "'" + streamBase + "front/livestr.mjpg'";
    const std::string out = play("mjpg " + page + " " + auth + " " + img);
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(field(out, "width"), 1280) << out;
    EXPECT_NE(out.find("\"changed\":true"), std::string::npos) << out;
}

}  // namespace
