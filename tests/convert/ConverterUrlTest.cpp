// What request text can and cannot do to a converter's URL, folder and command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert/ConverterUrl.h"
#include "core/FieldCopy.h"
#include "parse/RTSPHeader.h"

namespace {

TEST(ConverterUrl, EveryRequestPartIsEncodedSoItStaysOneUrl)
{
    struct Case {
        const char *user, *password, *server, *source, *want;
    } cases[] = {
        {"admin", "secret", "srv", "front", "rtsp://admin:secret@127.5.0.5:554/srv:4444/front"},
        {"a", "p", "srv", "Cam 1", "rtsp://a:p@127.5.0.5:554/srv:4444/Cam+1"},
        {"u s", "p\"w", "srv", "x", "rtsp://u%20s:p%22w@127.5.0.5:554/srv:4444/x"},
        {"u", "$(touch X)`id`", "s", "c", "rtsp://u:%24%28touch%20X%29%60id%60@127.5.0.5:554/s:4444/c"},
        {"u", "p@h:1/x?y#z", "s", "c", "rtsp://u:p%40h%3A1%2Fx%3Fy%23z@127.5.0.5:554/s:4444/c"},
        {"u", "p", "s", "%22\"\"-y\"\"/tmp/x",
         "rtsp://u:p@127.5.0.5:554/s:4444/%2522%22%22-y%22%22%2Ftmp%2Fx"},
        {"", "", "s", "c", "rtsp://:@127.5.0.5:554/s:4444/c"},
    };
    for (const auto& c : cases) {
        RTSPHeader h;
        copyField(h.user, c.user);
        copyField(h.password, c.password);
        copyField(h.server, c.server);
        copyField(h.source, c.source);
        h.serverPort = 4444;
        EXPECT_EQ(ConverterSourceUrl(h, "127.5.0.5", "554"), c.want);
    }
    RTSPHeader h;
    copyField(h.server, "s");
    copyField(h.source, "c");
    h.serverPort = 1;
    EXPECT_EQ(ConverterSourceUrl(h, "127.5.0.4", "8554", "intro=0&intra=2000"),
              "rtsp://:@127.5.0.4:8554/s:1/c?intro=0&intra=2000");
}

TEST(ConverterFolder, NamesFoldToOneLowerCaseFolderAndUnsafeNamesAreRefused)
{
    struct Case {
        const char *server, *source, *want;  // want "" = refused
    } cases[] = {
        {"srv", "Cam 1", "hls/srv4444+cam_1"},
        {"SRV.example", "a-b_c:d", "hls/srv.example4444+a-b_c:d"},
        {"srv", "../../etc", ""},
        {"..", "cam", ""},
        {"srv", ".hidden", ""},
        {"srv", "a/b", ""},
        {"srv", "a\\b", ""},
        {"srv", "a..b", ""},
        {"srv", "", ""},
        {"", "cam", ""},
        {"srv", "cam$x", ""},
        {"srv", "caf\xc3\xa9", ""},
        {"srv", "%22\"\"-y\"\"/tmp/x", ""},
    };
    for (const auto& c : cases) {
        RTSPHeader h;
        copyField(h.server, c.server);
        copyField(h.source, c.source);
        h.serverPort = 4444;
        EXPECT_EQ(ConverterFolder("hls", h), c.want) << c.server << " " << c.source;
    }
}

TEST(ConverterUrlAllowed, OnlyStreamSchemesWithoutBlanks)
{
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"rtsp://cam/x", true},
        {"http://cam/mjpg", true},
        {"HTTPS://cam/a?b=c", true},
        {"file:///etc/passwd", false},
        {"concat:a|b", false},
        {"rtsp://", false},
        {"http://a b", false},
        {"http://a\nb", false},
        {"-y", false},
        {"subfile,,start,0,end,0,,:/etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ConverterUrlAllowed(c.url), c.ok) << c.url;
}

TEST(CommandFromFile, FirstLineSplitThenTheOnePlaceholderReplaced)
{
    char tmpl[] = "/tmp/qpcmd.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string url = "rtsp://u:p\"x@h/s:1/c";
    struct Case {
        const char* content;            // null: no file
        std::vector<std::string> want;  // empty: refused
    } cases[] = {
        {"ffmpeg -i %s -f flv pipe:1\nsecond line %s\n", {"ffmpeg", "-i", url, "-f", "flv", "pipe:1"}},
        {"ffmpeg -i \"%s\" x\r\n", {"ffmpeg", "-i", url, "x"}},
        {"ffmpeg -i u=%s,%d%x pipe:1", {"ffmpeg", "-i", "u=" + url + ",%d%x", "pipe:1"}},
        {"ffmpeg -i %s -o %s", {}},
        {"ffmpeg -i x", {}},
        {"", {}},
        {nullptr, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = dir + "/cmd" + std::to_string(n++);
        if (c.content) std::ofstream(file) << c.content;
        std::vector<std::string> argv{"stale"};
        EXPECT_EQ(CommandFromFile(file.c_str(), url, argv), !c.want.empty()) << n;
        EXPECT_EQ(argv, c.want) << n;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
