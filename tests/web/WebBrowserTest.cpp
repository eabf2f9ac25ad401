// The default web folder in headless Chromium (playwright-core), against the real QProxy
// and the qss-sim stand-in: login, camera list, camera page with PTZ, camera, profile and
// key-frame requests (checked byte for byte in the stand-in's record), snapshot,
// recordings (plain and gzip lists) and a download, logout; and hostile queries that
// must not add elements to a page.
#include "WebProxyFixture.h"

namespace {

using namespace webtest;

class WebBrowser : public WebProxy {
protected:
    CommandResult node(const std::string& script, const std::string& args)
    {
        return runCommand("env NODE_PATH=" + std::string(QP_NODE_MODULES) + " node " + QP_TEST_DIR + "/" +
                              script + " " + args,
                          150);
    }
};

TEST_F(WebBrowser, UserWalksThroughTheDefaultPages)
{
    const std::string download = proxy->dir() + "/browser-download.mp4";
    const CommandResult r = node("web_ui_checks.js", base() + " admin secret " + download);
    ASSERT_EQ(r.status, 0) << r.output;
    // What the buttons sent, as the stand-in received it.
    auto has = [](const std::vector<std::string>& frames, const std::string& text) {
        for (const auto& f : frames)
            if (f.find(text) != std::string::npos) return true;
        return false;
    };
    const auto ptz = received("PTZ");
    EXPECT_TRUE(has(ptz, "\"ptz\":[1,50,0]")) << r.output;
    EXPECT_TRUE(has(ptz, "\"ptz\":[18,0,0]"));
    EXPECT_TRUE(has(received("Camera"), "\"camera\":2"));
    EXPECT_TRUE(has(received("Profile"), "\"profile\":1"));
    EXPECT_FALSE(received("INTRA_REQUEST_MSG").empty());
    const CommandResult same = runCommand("cmp " + download + " " + media + "/rec/20261213_150000.mp4", 10);
    EXPECT_EQ(same.status, 0) << same.output;
}

TEST_F(WebBrowser, HostileQueriesAddNoElements)
{
    const CommandResult r = node("web_hostile_checks.js", base() + " admin secret");
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
