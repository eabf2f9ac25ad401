/*
 * Builds one JSON line per received frame, sent frame or link event and appends it to a file. The
 * lines share the time and link prefix from head(), frames add their type names through
 * typeMembers(), and write() puts the result out. Until open() has succeeded nothing is recorded.
 * The lock is taken in write() alone, so open() has to be called before several threads record.
 */
#include "FrameRecorder.h"

#include <chrono>

#include "BigEndian.h"
#include "Json.h"
#include "Protocol.h"

namespace qsim {
namespace {

// Milliseconds with one truncated decimal: 1234567 us gives 1234.5.
std::string nowMs()
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100);
}

std::string head(int link)
{
    return "{\"t\":" + nowMs() + ",\"link\":" + std::to_string(link);
}

std::string typeMembers(std::string_view body)
{
    if (body.empty()) return {};
    const uint8_t type = getU8(body, 0);
    std::string out = ",\"type\":" + std::to_string(type) + ",\"name\":" + jsonString(messageName(type));
    if ((type == msg::PassThroughV2 || type == msg::PassThrough || type == msg::EncoderMessage) &&
        body.size() > 1) {
        const uint8_t sub = getU8(body, 1);
        out += ",\"sub\":" + std::to_string(sub) + ",\"subname\":" +
               jsonString(type == msg::EncoderMessage ? encoderName(sub) : passthruName(sub));
    }
    return out;
}

}  // namespace

FrameRecorder::~FrameRecorder()
{
    if (file_) std::fclose(file_);
}

bool FrameRecorder::open(const std::string& path, bool keepSecrets, std::string& error)
{
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) {
        error = "cannot open record file " + path;
        return false;
    }
    keepSecrets_ = keepSecrets;
    return true;
}

void FrameRecorder::received(int link, std::string_view frame, const ClientRequest& req)
{
    if (!file_ || frame.size() < 4) return;
    const std::string_view body = frame.substr(4);
    std::string shown(frame);
    std::string line =
        head(link) + ",\"dir\":\"in\",\"len\":" + std::to_string(body.size()) + typeMembers(body);
    line += ",\"fields\":{";
    bool first = true;
    // Values arrive JSON-encoded and are appended as they are; the key is quoted here.
    for (const auto& [key, value] : req.fields) {
        std::string v = value;
        if (key == "password" && !keepSecrets_) {
            // The password is masked byte for byte, so lengths and the rest of the layout stay checkable.
            v = jsonString(std::string(req.password.size(), '*'));
            // Offset of the password in the frame: length field, type, user length, user, password
            // length. For the user admin it is 4 + 1 + 4 + 5 + 4 = 18.
            const size_t at = 4 + 1 + 4 + req.user.size() + 4;
            if (at + req.password.size() <= shown.size())
                shown.replace(at, req.password.size(), req.password.size(), '*');
        }
        line += (first ? "" : ",") + jsonString(key) + ":" + v;
        first = false;
    }
    line += "}";
    if (!req.error.empty()) line += ",\"error\":" + jsonString(req.error);
    line += ",\"hex\":\"" + hexBytes(shown) + "\"}";
    write(line);
}

void FrameRecorder::sent(int link, std::string_view frame)
{
    if (!file_ || frame.size() < 5) return;
    const std::string_view body = frame.substr(4);
    std::string line =
        head(link) + ",\"dir\":\"out\",\"len\":" + std::to_string(body.size()) + typeMembers(body);
    // Larger frames go without hex; len still gives their size.
    if (frame.size() <= 512) line += ",\"hex\":\"" + hexBytes(frame) + "\"";
    write(line + "}");
}

void FrameRecorder::event(int link, std::string_view what, std::string_view extraJson)
{
    if (!file_) return;
    write(head(link) + ",\"event\":" + jsonString(what) + std::string(extraJson) + "}");
}

void FrameRecorder::write(const std::string& line)
{
    // A link sends from two threads; the lock keeps each line whole, and the flush hands it to the
    // file at once.
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace qsim
