#pragma once
// A Session with socket-pair peers and a web folder of its own (beside the log of the
// test), for the template engine, the web responder and the reply handlers.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/Config.h"
#include "session/LogCapture.h"
#include "session/SessionPeers.h"

class WebFixture : public SessionPeers {
public:
    WebFixture()
    {
        web_ = std::string(logger.logPath) + "/web";
        ::mkdir(web_.c_str(), 0700);
        s.protocolMode = 1;
        s.portIndex = 0;
    }
    void file(const std::string& name, const std::string& text) const
    {
        std::ofstream(web_ + "/" + name, std::ios::binary) << text;
    }
    std::string expand(const std::string& text, TemplateEscape how = TemplateEscape::Html)
    {
        file("t.html", text);
        FILE* f = std::fopen((web_ + "/t.html").c_str(), "rb");
        std::string out;
        s.HTMLReadExpandData(out, f, text.size(), 0, how);
        std::fclose(f);
        return out;
    }
    const std::string& web() const { return web_; }

    LogCapture log{LogUnit::LOG_ERR | LogUnit::LOG_INFO};

private:
    std::string web_;
};
