// Template texts through the page engine over a fixed session (lists, cameras, profiles,
// recordings, query and cookies filled), with rows and includes from a small web folder.
// Input: one byte choosing the escaping, then the template text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/qrproto.h"

namespace {

void fill(Session& s)
{
    copyField(s.request.user, "user");
    copyField(s.request.password, "p w");
    copyField(s.request.server, "qss");
    copyField(s.request.source, "cam 1");
    copyField(s.request.host, "proxy");
    copyField(s.request.query, "mode=6&q=<b>&x=$tw&y=<!");
    copyField(s.request.cookies, " a=1; b=2; ");
    s.request.serverPort = 4445;
    s.portIndex = 2;
    s.capabilities.ptzMask = 0x105;
    for (int i = 0; i < 3; ++i) {
        copyField(s.capabilities.cameraNames[i], "cam<" + std::to_string(i));
        copyField(s.capabilities.profileNames[i], "prof" + std::to_string(i));
        copyField(s.streamNames[i], "stream" + std::to_string(i));
    }
    s.streamCount = 3;
    s.fileList.resize(2);
    s.fileList[0].fields[4] = "123456";
    s.fileList[0].fields[8] = "20261213_150000_1_cam.mp4";
    s.fileList[1].fields[8] = "x";
    s.fileCount = 2;
    s.tracks[2].videoInfo[3] = 40;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        QRPROTO_PopulateNames();
        logger.classMask = 0;
        logger.outputs = 0;
        char dir[] = "/tmp/qpfuzzweb.XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        copyField(logger.logPath, dir);
        const std::string web = std::string(dir) + "/web";
        mkdir(web.c_str(), 0700);
        std::ofstream(web + "/row.html") << "[$tw{INDEX}:$tw{FEED_NAMEX}$tw{CAMERA_NAMEX}$tw{VIDEO_FILEX}]";
        std::ofstream(web + "/self.html") << "<i>$tw{INCLUDE self.html}</i><!--";
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const TemplateEscape how = data[0] % 3 == 0   ? TemplateEscape::Html
                               : data[0] % 3 == 1 ? TemplateEscape::Js
                                                  : TemplateEscape::None;
    config.packSpaces = data[0] & 4;
    FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1 ? size - 1 : 1, "rb");
    if (!f) return 0;
    Session s;
    fill(s);
    std::string out;
    s.HTMLReadExpandData(out, f, size - 1, data[0] >> 4, how);
    std::fclose(f);
    return 0;
}
