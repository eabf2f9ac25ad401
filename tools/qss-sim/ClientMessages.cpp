#include "ClientMessages.h"

#include "BigEndian.h"
#include "Json.h"
#include "Protocol.h"

namespace qsim {
namespace {

// Walks a body with bounds checks; the first failure sticks and is reported once.
class Cursor {
public:
    Cursor(std::string_view body, size_t at) : body_(body), at_(at) {}
    bool ok() const { return ok_; }
    size_t left() const { return at_ <= body_.size() ? body_.size() - at_ : 0; }
    uint8_t u8()
    {
        if (!need(1)) return 0;
        return getU8(body_, at_++);
    }
    uint16_t u16()
    {
        if (!need(2)) return 0;
        at_ += 2;
        return getU16(body_, at_ - 2);
    }
    uint32_t u32()
    {
        if (!need(4)) return 0;
        at_ += 4;
        return getU32(body_, at_ - 4);
    }
    std::string bytes(size_t n)
    {
        if (!need(n)) return {};
        at_ += n;
        return std::string(body_.substr(at_ - n, n));
    }
    std::string str()
    {
        const uint32_t len = u32();
        return bytes(len);
    }

private:
    bool need(size_t n)
    {
        if (ok_ && n <= left()) return true;
        ok_ = false;
        return false;
    }
    std::string_view body_;
    size_t at_;
    bool ok_ = true;
};

void addStr(ClientRequest& r, const char* key, std::string_view value)
{
    r.fields.emplace_back(key, jsonString(value));
}
void addNum(ClientRequest& r, const char* key, long long value)
{
    r.fields.emplace_back(key, std::to_string(value));
}

void expectLength(ClientRequest& r, std::string_view body, size_t n)
{
    if (r.error.empty() && body.size() != n)
        r.error = "body is " + std::to_string(body.size()) + " bytes, layout gives " + std::to_string(n);
}

void decodeAuthenticate(ClientRequest& r, std::string_view body)
{
    Cursor c(body, 1);
    r.user = c.str();
    r.password = c.str();
    r.third = c.str();
    if (c.ok() && c.left() > 0) {
        r.created = c.str();
        r.nonce = c.str();
        r.hasDigestFields = true;
        if (c.ok() && (r.created.empty() || r.nonce.empty()))
            r.error = "created and nonce are sent only when both are non-empty";
    }
    if (!c.ok())
        r.error = "string field runs past the body";
    else if (c.left() != 0)
        r.error = std::to_string(c.left()) + " bytes after the last field";
    addStr(r, "user", r.user);
    addStr(r, "password", r.password);
    addStr(r, "third", r.third);
    if (r.hasDigestFields) {
        addStr(r, "created", r.created);
        addStr(r, "nonce", r.nonce);
    }
}

void decodePassThrough(ClientRequest& r, std::string_view body)
{
    if (body.size() < 3) {
        r.error = "pass-through message shorter than 3 bytes";
        return;
    }
    r.sub = getU8(body, 1);
    const uint8_t b6 = getU8(body, 2);
    addNum(r, "b6", b6);
    if (b6 != 1) r.error = "byte 6 is " + std::to_string(b6) + ", not 1";
    switch (r.sub) {
    case passthru::Snapshot:
    case passthru::Capabilities:
        expectLength(r, body, 3);
        break;
    case passthru::Ptz:
        expectLength(r, body, 6);
        if (body.size() == 6) {
            for (int i = 0; i < 3; ++i) r.ptz[i] = getU8(body, 3 + i);
            r.fields.emplace_back("ptz", "[" + std::to_string(r.ptz[0]) + "," + std::to_string(r.ptz[1]) +
                                             "," + std::to_string(r.ptz[2]) + "]");
        }
        break;
    case passthru::Profile:
    case passthru::Camera:
        expectLength(r, body, 4);
        if (body.size() == 4) {
            r.value = getU8(body, 3);
            addNum(r, r.sub == passthru::Profile ? "profile" : "camera", r.value);
        }
        break;
    default:
        if (r.error.empty()) r.error = "pass-through sub-type " + std::to_string(r.sub) + " is not a request";
    }
}

void decodeEncoder(ClientRequest& r, std::string_view body)
{
    Cursor c(body, 1);
    r.sub = c.u8();
    const uint8_t b6 = c.u8(), b7 = c.u8(), b8 = c.u8();
    r.name = c.str();
    if (!c.ok()) {
        r.error = "encoder request head runs past the body";
        return;
    }
    addNum(r, "b6", b6);
    addNum(r, "b7", b7);
    addNum(r, "b8", b8);
    addStr(r, "name", r.name);
    if (b6 != 2 || b7 != encoder::Magic1 || b8 != encoder::Magic2)
        r.error = "head bytes 6-8 are not 2, 18, 117";
    const size_t head = 9 + r.name.size();
    switch (r.sub) {
    case encoder::Download:
        r.value = c.u8();
        r.text = c.bytes(c.left());
        if (!c.ok()) return void(r.error = "Download request without mode byte");
        addNum(r, "mode", r.value);
        addStr(r, "file", r.text);
        if (r.error.empty() && r.value != 5 && r.value != 3) r.error = "mode byte must be 5 or 3";
        break;
    case encoder::Playback:
        r.value = c.u8();
        if (!c.ok()) return void(r.error = "Playback request without action byte");
        addNum(r, "action", r.value);
        if (r.value == 0 && body.size() == head + 1) break;
        if (r.value == 0) return void(r.error = "STOP carries no start time");
        expectLength(r, body, head + 9);
        r.year = c.u16();
        r.month = c.u8();
        r.day = c.u8();
        r.hour = c.u8();
        r.minute = c.u8();
        r.second = c.u8();
        r.extra = c.u8();
        if (!c.ok()) return;
        addNum(r, "year", r.year);
        addNum(r, "month", r.month);
        addNum(r, "day", r.day);
        addNum(r, "hour", r.hour);
        addNum(r, "minute", r.minute);
        addNum(r, "second", r.second);
        addNum(r, "extra", r.extra);
        if (r.error.empty() && r.value != 1 && r.value != 2) r.error = "action byte must be 0, 1 or 2";
        break;
    case encoder::FileList: {
        expectLength(r, body, head + 29);
        r.value = c.u8();
        const std::string raw = c.bytes(28);
        if (!c.ok()) return;
        r.range = raw.substr(0, raw.find('\0'));
        addNum(r, "mode", r.value);
        addStr(r, "range", r.range);
        if (r.error.empty() && r.value != 5 && r.value != 3) r.error = "mode byte must be 5 or 3";
        if (r.error.empty() && raw.find_first_not_of('\0', r.range.size()) != std::string::npos)
            r.error = "date range padding is not zero bytes";
        break;
    }
    default:
        if (r.error.empty()) r.error = "encoder sub-type " + std::to_string(r.sub) + " is not a request";
    }
}

}  // namespace

ClientRequest decodeClientRequest(std::string_view body)
{
    ClientRequest r;
    if (body.empty()) {
        r.error = "empty body";
        return r;
    }
    r.type = getU8(body, 0);
    switch (r.type) {
    case msg::PlayerInfo: {
        Cursor c(body, 1);
        r.text = c.str();
        if (!c.ok())
            r.error = "text runs past the body";
        else
            expectLength(r, body, 5 + r.text.size());
        addStr(r, "text", r.text);
        break;
    }
    case msg::StreamRequest: {
        Cursor c(body, 1);
        r.value = c.u8();
        r.name = c.str();
        if (!c.ok())
            r.error = "name runs past the body";
        else
            expectLength(r, body, 6 + r.name.size());
        addNum(r, "mode", r.value);
        addStr(r, "name", r.name);
        if (r.error.empty() && r.value != 1) r.error = "byte 5 is " + std::to_string(r.value) + ", not 1";
        break;
    }
    case msg::Authenticate:
        decodeAuthenticate(r, body);
        break;
    case msg::PlayerReport: {
        const std::string_view rest = body.substr(1);
        addNum(r, "length", static_cast<long long>(rest.size()));
        r.fields.emplace_back("zeros",
                              rest.find_first_not_of('\0') == std::string_view::npos ? "true" : "false");
        break;
    }
    case msg::StartStreaming:
    case msg::StopStreaming:
    case msg::StreamsDescribe:
    case msg::IntraRequest:
        expectLength(r, body, 1);
        break;
    case msg::ViewerType:
        expectLength(r, body, 2);
        if (body.size() >= 2) {
            r.value = getU8(body, 1);
            addNum(r, "viewer", r.value);
        }
        break;
    case msg::PassThroughV2:
        decodePassThrough(r, body);
        break;
    case msg::EncoderMessage:
        decodeEncoder(r, body);
        break;
    default:
        r.error = "message type " + std::to_string(r.type) + " is not a client request";
    }
    return r;
}

}  // namespace qsim
