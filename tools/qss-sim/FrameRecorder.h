// Writes every frame a client sends (and link events) as one JSON object per line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "ClientMessages.h"

namespace qsim {

class FrameRecorder {
public:
    FrameRecorder() = default;
    ~FrameRecorder();
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    bool open(const std::string& path, bool keepSecrets, std::string& error);
    bool active() const { return file_ != nullptr; }

    // A received frame, length field included; "hex" holds all of it.
    void received(int link, std::string_view frame, const ClientRequest& req);
    // A frame this server sent (media frames are not recorded).
    void sent(int link, std::string_view frame);
    // extraJson: more members, already encoded, each starting with ','.
    void event(int link, std::string_view what, std::string_view extraJson = {});

private:
    void write(const std::string& line);

    std::FILE* file_ = nullptr;
    bool keepSecrets_ = false;
    std::mutex mu_;
};

}  // namespace qsim
