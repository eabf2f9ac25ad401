// Replies of the streaming server to web requests (HTTP mode, upstream thread): stream
// list, stream description, capabilities, recording list, download parts, snapshot,
// errors. Handlers store what the pages show; the one waiting request is answered through
// webReply, so that its page is built on the connection's own thread.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/HttpRules.h"
#include "session/Session.h"
#include "upstream/MultiPort.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"
#include "websocket/zTools.h"

namespace {

constexpr uint8_t ENCODER_MAGIC_1 = 18;
constexpr uint8_t ENCODER_MAGIC_2 = 117;

// The encoder reply's stream name (offset 13, length at 12) when its magic bytes are right.
bool encoderStream(qr::FrameReader& r, std::string_view& name)
{
    uint8_t b7, b8, len;
    const uint8_t* p;
    if (!r.seek(7) || !r.u8(b7) || !r.u8(b8) || b7 != ENCODER_MAGIC_1 || b8 != ENCODER_MAGIC_2) return false;
    if (!r.seek(12) || !r.u8(len) || !r.bytes(len, p)) return false;
    name = std::string_view(reinterpret_cast<const char*>(p), len);
    return true;
}

}  // namespace

int Session::HTMLProcessQRPLAY(char* buf, uint32_t n)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf);
    const uint8_t type = b[4];
    const uint8_t sub = n >= 2 ? b[5] : 0;
    switch (type) {
    case qr::ERROR:
        QProcessError(buf, n);
        break;
    case qr::WAITING_FOR_SOURCE: {
        CriticalSectionGuard g(webReply.lock);
        sourceInactive = true;
        if (webReply.awaiting()) webReply.page("200 OK");
        break;
    }
    case qr::AVAILABLE_STREAMS:
        HTMLQPRocessAvailableStreams(buf, n);
        break;
    case qr::STREAM_INFO:
        HTMLProcessStreamInfo(buf, n);
        break;
    case qr::ENCODER_MESSAGE:
        if (sub == qr::ENC_DOWNLOAD) HTMLProcessEncDownload(buf, n);
        if (sub == qr::ENC_FILELIST) HTMLProcessFileList(buf, n);
        break;
    case qr::PASS_THROUGH_V2:
    case qr::PASS_THROUGH:
        if (sub == qr::PT_CAPABILITIES) HTMLPassthroughCapablites(buf, n);
        if (sub == qr::PT_SNAPSHOT && n >= 3 && b[6] == 2) HTMLPassthroughSnapshot(buf, n);
        break;
    default:
        // Media (PACKET_DATA) and everything else have no place in a web answer.
        break;
    }
    return 1;
}

void Session::HTMLQPRocessAvailableStreams(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    uint8_t count = 0;
    CriticalSectionGuard g(webReply.lock);
    if (r.seek(5) && r.u8(count) && count > 0) {
        for (int t = 0; t <= 2; ++t) ResetTrack(t);
        // Each list replaces the one before (the same link may list again).
        streamCount = 0;
        selectedStream = -1;
        for (int i = 0; i < count; ++i) {
            std::string_view title, name;
            if (!r.str(title) || !r.str(name)) break;
            if (streamCount == 255) continue;
            copyField(streamNames[streamCount], name);
            if (multiRef &&
                multiPort.Snapshot(multiRef).camName == std::string_view(streamNames[streamCount]))
                selectedStream = streamCount;
            ++streamCount;
        }
        const uint8_t* flags;
        if (r.ok() && r.remaining() == count && r.bytes(count, flags)) std::memcpy(streamFlags, flags, count);
    }
    if (webReply.awaiting() && request.source[0] == 0) webReply.page("200 OK");
}

void Session::HTMLProcessStreamInfo(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    uint8_t count = 0;
    {
        CriticalSectionGuard g(webReply.lock);
        if (!r.seek(5) || !r.u8(count)) return;
        for (int i = 0; i < count; ++i) {
            uint8_t kind, id;
            if (!r.u8(kind)) break;
            if (kind == 2) {
                Track& v = tracks[2];
                int32_t info[4];
                if (!r.u8(id) || !r.be32(info[0]) || !r.be32(info[1]) || !r.be32(info[2]) || !r.be32(info[3]))
                    break;
                v.videoKind = 2;
                v.videoStreamId = id;
                std::memcpy(v.videoInfo, info, sizeof info);
            } else if (kind == 1) {
                Track& a = tracks[1];
                int32_t codec;
                if (!r.u8(id) || !r.be32(codec)) break;
                a.audioKind = 1;
                a.audioStreamId = id;
                a.audioCodec = codec;
            }
        }
        sourceInactive = false;
    }
    if (clientSoc.sock >= 0) QSendCapabilitiesRequest();
}

void Session::HTMLPassthroughCapablites(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    CriticalSectionGuard g(webReply.lock);
    Capabilities& c = capabilities;
    std::memset(&c, 0, sizeof c);
    const uint8_t* head;
    uint32_t mask;
    if (r.seek(5) && r.bytes(4, head) && r.be32(mask)) {
        std::memcpy(c.header, head, 4);
        c.ptzMask = int32_t(mask);
        uint8_t count = 0, len;
        const uint8_t* text;
        if (r.u8(count) && r.u8(c.currentProfile)) {
            c.profileCount = count;
            for (int i = 0; i < count && r.u8(len) && r.bytes(len, text); ++i)
                if (i < 41)
                    copyField(c.profileNames[i], std::string_view(reinterpret_cast<const char*>(text), len));
            uint8_t id;
            if (r.u8(count) && r.u8(c.currentCamera)) {
                c.cameraCount = count;
                for (int i = 0; i < count && r.u8(id) && r.u8(len) && r.bytes(len, text); ++i) {
                    if (i >= 21) continue;
                    c.cameraIds[i] = id;
                    copyField(c.cameraNames[i], std::string_view(reinterpret_cast<const char*>(text), len));
                }
            }
        }
    }
    if (webReply.awaiting()) webReply.page("200 OK");
}

void Session::HTMLPassthroughSnapshot(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    uint8_t m;
    const uint8_t* picture;
    if (!r.seek(10) || !r.u8(m) || !r.skip(m)) return;
    const size_t len = r.remaining();
    if (!r.bytes(len, picture)) return;
    CriticalSectionGuard g(webReply.lock);
    if (!webReply.awaiting()) return;
    char header[400];
    const int h =
        std::snprintf(header, sizeof header,
                      "HTTP/1.1 200\r\nServer: QuorvelProxy/%s\r\nContent-Type: image/jpeg\r\n"
                      "Cache-Control: max-age=100000\r\nWWW-Authenticate: Basic realm=\"QProxy\"\r\n"
                      "Connection: Keep-Alive\r\nContent-Length: %zu\r\n\r\n",
                      PROGRAM_VERSION, len);
    std::string answer(header, size_t(h));
    answer.append(reinterpret_cast<const char*>(picture), len);
    if (SafeSend(&clientSoc, answer.data(), int(answer.size()), false) != int(answer.size())) {
        CloseAfterReply(request);
        SafeShutdown(&clientSoc, SD_BOTH);
    }
    webReply.sent();
}

void Session::HTMLProcessFileList(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    std::string_view name;
    uint8_t format;
    if (!r.seek(6) || !r.u8(format) || !encoderStream(r, name)) return;
    CriticalSectionGuard g(webReply.lock);
    // Only the list the waiting page asked for.
    if (!webReply.awaiting() || !request.drange || name != request.source) return;
    const size_t start = 14 + name.size() + (format == 2 ? 32 : 0);
    const size_t end = size_t(n) + 4;
    std::string text = start < end ? std::string(buf + start, end - start) : std::string();
    if (format == 2) {
        unsigned int produced = 0;
        char* plain = FullInflate(text.data(), unsigned(text.size()), produced);
        text.assign(plain ? plain : "", plain ? produced : 0);
        delete[] plain;
    }

    fileList.clear();
    int lines = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t eol = rest.find_first_of("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        ++lines;
        RecordingEntry e;
        std::string_view l = line;
        int field = 0;
        for (; field < 8; ++field) {
            const size_t sp = l.find(' ');
            if (sp == std::string_view::npos) break;
            e.fields[field] = std::string(l.substr(0, sp));
            l = l.substr(sp + 1);
        }
        const bool complete = field == 8;
        if (complete) e.fields[8] = std::string(l);
        // The run of complete lines from the first one on.
        if (complete)
            fileList.push_back(std::move(e));
        else if (!fileList.empty())
            break;
    }
    logger.lprintf(LogUnit::LOG_ERR, "REMOVE ME, FileListSize %d lines. Actual size %d\r\n", lines,
                   int(fileList.size()));
    fileCount = int32_t(fileList.size());
    webReply.page("200 OK");
}

void Session::HTMLProcessEncDownload(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    std::string_view name;
    uint8_t status;
    if (!encoderStream(r, name) || !r.u8(status)) return;
    const size_t L = name.size();
    CriticalSectionGuard g(webReply.lock);
    const bool first = webReply.awaiting();
    if ((!first && !webReply.streaming()) || !request.download || name != request.source) return;
    const std::string file = QueryValue(request.download);

    if (status != 1) {
        logger.lprintf(LogUnit::LOG_ERR, "Download file %s not found.\r\n", file.c_str());
        if (first) {
            char reply[512];
            SendRTSPMsg(reply, "404 Not found");
            SafeSend(&clientSoc, reply, int(strlen(reply)), false);
        } else {
            // The header went out already: only closing tells the browser.
            SafeShutdown(&clientSoc, SD_BOTH);
        }
        CloseAfterReply(request);
        webReply.sent();
        return;
    }
    uint32_t total, index;
    if (!r.seek(L + 18) || !r.be32(total) || !r.be32(index)) return;
    const size_t dataLen = r.remaining();
    const uint8_t* data;
    r.bytes(dataLen, data);
    // Parts arrive in order; an answer starts with part 0.
    if (first && index != 0) return;

    std::string out;
    if (first) {
        // The request was refused before it went upstream; a reply to another name is not ours.
        if (!PlainFileName(file)) return;
        out = "HTTP/1.1 200\r\nServer: QuorvelProxy/";
        out += PROGRAM_VERSION;
        out += "\r\nContent-Disposition: attachment; filename=\"" + file + "\"\r\n";
        const size_t dot = file.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
        if (strcasecmp(ext.c_str(), "mp4") == 0) out += "Content-Type: video/mp4\r\n";
        if (strcasecmp(ext.c_str(), "avi") == 0) out += "Content-Type: video/x-msvideo\r\n";
        out += "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    }
    // An empty part adds no chunk: a chunk of size 0 would end the body early.
    if (dataLen > 0) {
        char sizeLine[24];
        std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", dataLen);
        out += sizeLine;
        out.append(reinterpret_cast<const char*>(data), dataLen);
        out += "\r\n";
    }
    const bool last = index + 1 >= total;
    if (last) out += "0\r\n\r\n";
    if (SafeSend(&clientSoc, out.data(), int(out.size()), !first) != int(out.size())) {
        SafeShutdown(&clientSoc, SD_BOTH);
        CloseAfterReply(request);
        webReply.sent();
        return;
    }
    if (last) {
        CloseAfterReply(request);
        webReply.finished();
    } else {
        webReply.progress();
    }
}
