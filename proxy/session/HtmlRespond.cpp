// HTMLRespond: every web answer of the proxy: files of the web folder (whole, chunked,
// through the template engine), the control pages that steer the camera, 404, the
// redirect to TLS, and the hand-over of converter names.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "convert/HLSControl.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/HttpRules.h"
#include "session/Session.h"
#include "upstream/qrproto.h"
#include "web/PageClass.h"
#include "web/TemplateFiles.h"
#include "web/WebFile.h"

namespace {

constexpr size_t WHOLE_IN_ONE_SEND = 1u << 20;  // larger files go out in pieces
constexpr size_t PIECE = 64 * 1024;
constexpr size_t CHUNK = 16 * 1024;
constexpr int EMPTY_READS_MAX = 50;
constexpr uint32_t EMPTY_READ_PAUSE_MS = 200;
constexpr size_t REQUEST_BUFFER = 20000;
constexpr uint64_t TEMPLATE_MAX = 16u << 20;  // template text read at most

const char* slotPort(const char (*ports)[6], int portIndex)
{
    const int slot = portIndex < 0 || portIndex >= MAX_PORT_SLOTS ? 0 : portIndex;
    return ports[slot];
}

std::string cacheLine(int maxAge)
{
    if (maxAge < 0) return {};
    if (maxAge == 0) return "Cache-Control: no-cache, no-store, max-age=0\r\n";
    return "Cache-Control: max-age=" + std::to_string(maxAge) + "\r\n";
}

// "c.s.p": up to three decimal numbers separated by dots, each taken as one byte.
void ptzNumbers(std::string_view q, uint8_t (&out)[3])
{
    size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        int v = 0;
        while (i < q.size() && q[i] >= '0' && q[i] <= '9') v = v * 10 + (q[i++] - '0') % 256;
        out[k] = static_cast<uint8_t>(v);
        if (i >= q.size() || q[i] != '.') break;
        ++i;
    }
}

// The decimal number after key in the query (0 when absent).
int numberAfter(std::string_view q, std::string_view key)
{
    const size_t at = q.find(key);
    return at == std::string_view::npos ? 0 : std::atoi(std::string(q.substr(at + key.size(), 12)).c_str());
}

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

}  // namespace

const char* Session::SafeHost() const
{
    if (!request.host[0]) return config.ourAddress;
    for (const char* p = request.host; *p; ++p)
        if (!isHostChar(*p)) return config.ourAddress;
    return request.host;
}

// Sends a whole answer; a send that fails or is cut ends the connection.
static bool sendAnswer(Session& s, const char* data, size_t len, bool quiet = false)
{
    while (len > 0) {
        const int part = len > size_t(INT_MAX) ? INT_MAX : int(len);
        if (SafeSend(&s.clientSoc, data, part, quiet) != part) {
            CloseAfterReply(s.request);
            SafeShutdown(&s.clientSoc, SD_BOTH);
            return false;
        }
        data += part;
        len -= size_t(part);
        quiet = true;
    }
    return true;
}

int Session::HTMLRespond(char* buf, unsigned, const char* status)
{
    const std::string page = request.path;
    const PageClass& cls = ClassifyPage(page);

    if (!request.viaTls && config.useTls && config.forceTls &&
        (EndsWithNoCase(page, "htm") || EndsWithNoCase(page, "html"))) {
        char redirect[160];
        std::snprintf(redirect, sizeof redirect, "301 Moved Permanently\r\nLocation: https://%s:%s/",
                      SafeHost(), slotPort(config.tlsPorts, portIndex));
        SendRTSPMsg(buf, redirect);
        CloseAfterReply(request);
        return 1;
    }

    metrics::refusedStatus(std::atoi(status));
    std::string header = "HTTP/1.1 ";
    header += status;
    header += "\r\nServer: QuorvelProxy/";
    header += PROGRAM_VERSION;
    header += "\r\n";
    header += cls.contentType;
    header += cacheLine(cls.maxAge);
    if (!cls.xml) header += "WWW-Authenticate: Basic realm=\"QProxy\"\r\n";
    if (request.viaTls)
        header += "Strict-Transport-Security: max-age=" + std::to_string(config.hstsSeconds) + "\r\n";

    std::string path = WebFilePath(page);
    const bool converted = StartsWithNoCase(page, "livestr");
    if (converted) {
        if (!cls.hls) {
            copyField(buf, REQUEST_BUFFER, header);
            return HTMLStream(buf, page.c_str());
        }
        char converterPath[260] = {};
        if (const int code = HTMLConverterFile(page.c_str(), converterPath, sizeof converterPath);
            code != 0) {
            char st[48];
            std::snprintf(st, sizeof st, "%d %s", code, HLSStatusText(code));
            SendRTSPMsg(buf, st);
            CloseAfterReply(request);
            return 1;
        }
        path = converterPath;
    }

    // Pages and small files of the web folder are kept between requests (a converter's
    // files change all the time and are always read).
    std::shared_ptr<const TemplateText> kept;
    if (!converted && cls.delivery != Delivery::Chunked) kept = webFiles().find(path);
    WebFile file;
    std::string body;
    if (!kept && !file.open(path)) {
        const int err = errno;
        logger.lprintf(LogUnit::LOG_ERR, "File Open failed %d, for: %s\n", err,
                       path.empty() ? page.c_str() : path.c_str());
        // Out of descriptors or memory the page is there but cannot be read now: not a 404.
        const bool exhausted = err == EMFILE || err == ENFILE || err == ENOMEM;
        if (!exhausted) metrics::refusedStatus(404);
        header = exhausted ? "HTTP/1.0 503 Service Unavailable\r\nServer: QuorvelProxy/"
                           : "HTTP/1.0 404 File Not Found\r\nServer: QuorvelProxy/";
        header += PROGRAM_VERSION;
        header += "\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n";
        if (exhausted) header += "Retry-After: 5\r\n";
        body = exhausted ? "503, Page cannot be read now!" : "404, Page not found!";
    } else if (cls.delivery == Delivery::Whole) {
        buf[0] = 0;
        return SendWholeFile(header, converted ? std::string() : path, file, kept.get());
    } else if (cls.delivery == Delivery::Chunked) {
        buf[0] = 0;
        return SendChunkedFile(header, path, file);
    } else {
        // The reply handlers write what the page shows under this lock.
        CriticalSectionGuard g(webReply.lock);
        if (!kept) kept = webFiles().load(path, file, TEMPLATE_MAX);
        if (!kept->text.empty()) HTMLExpandTemplate(body, *kept, 0, cls.escape);
    }
    file.close();

    // Control pages steer the camera, whether or not their page exists.
    const std::string_view query(request.query);
    bool keepAlive = false;
    if (strcasecmp(page.c_str(), "ptz.html") == 0 && !query.empty()) {
        uint8_t p[3] = {};
        ptzNumbers(query, p);
        QSendPTZ(p[0], p[1], p[2]);
        keepAlive = static_cast<int8_t>(p[0]) <= 15;
    } else if (strcasecmp(page.c_str(), "camera.html") == 0 && query.find("cam=") != std::string_view::npos) {
        QSendCameraSelect(static_cast<uint8_t>(numberAfter(query, "cam=")));
    } else if (strcasecmp(page.c_str(), "profile.html") == 0 &&
               query.find("prof=") != std::string_view::npos) {
        QSendProfileSelect(static_cast<uint8_t>(numberAfter(query, "prof=")));
    } else if (strcasecmp(page.c_str(), "intraframe.html") == 0) {
        QSendCommand(qr::INTRA_REQUEST_MSG);
        keepAlive = true;
    }

    // The body is measured up to its first zero byte.
    body.resize(strnlen(body.data(), body.size()));
    header += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    header += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    header += body;
    buf[0] = 0;
    if (sendAnswer(*this, header.data(), header.size()) && !keepAlive) CloseAfterReply(request);
    return 1;
}

int Session::SendWholeFile(std::string& header, const std::string& path, WebFile& file,
                           const TemplateText* kept)
{
    const uint64_t size = kept ? kept->text.size() : file.size();
    header += "Connection: Keep-Alive\r\n";
    header += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    if (size <= WHOLE_IN_ONE_SEND) {
        std::shared_ptr<const TemplateText> read;
        if (!kept && !path.empty()) {
            read = webFiles().load(path, file, size);
            kept = read.get();
        }
        const size_t headerLen = header.size();
        size_t got;
        if (kept) {
            got = kept->text.size();
            header += kept->text;
        } else {
            header.resize(headerLen + size);
            got = size ? std::fread(header.data() + headerLen, 1, size, file.get()) : 0;
        }
        if (got != size) {
            logger.lprintf(LogUnit::LOG_INFO,
                           "ERR Fixed short read problem. Expected %d but read %d. Sending zero length.\r\n",
                           int(size), int(got));
            header.resize(headerLen);
            header.replace(header.rfind("Content-Length: "), std::string::npos, "Content-Length: 0\r\n\r\n");
        }
        sendAnswer(*this, header.data(), header.size());
        return 1;
    }
    // Big files go out in pieces; one that shrinks meanwhile ends the connection.
    if (!sendAnswer(*this, header.data(), header.size())) return 1;
    std::unique_ptr<char[]> piece(new char[PIECE]);
    for (uint64_t left = size; left > 0;) {
        const size_t want = left < PIECE ? size_t(left) : PIECE;
        const size_t got = std::fread(piece.get(), 1, want, file.get());
        if (got == 0) {
            CloseAfterReply(request);
            SafeShutdown(&clientSoc, SD_BOTH);
            return 1;
        }
        if (!sendAnswer(*this, piece.get(), got, true)) return 1;
        left -= got;
    }
    return 1;
}

int Session::SendChunkedFile(std::string& header, const std::string& path, WebFile& file)
{
    header += "Transfer-Encoding: chunked\r\n\r\n";
    if (!sendAnswer(*this, header.data(), header.size())) return 1;
    std::unique_ptr<char[]> chunk(new char[CHUNK + 16]);
    FILE* f = file.get();
    int emptyReads = 0;
    for (;;) {
        const size_t got = f ? std::fread(chunk.get() + 10, 1, CHUNK, f) : 0;
        if (got == 0) {
            // A file that a converter still writes is followed for a while.
            if (emptyReads == 0) logger.lprintf(LogUnit::LOG_MSG, "HTTP Stream pausing\r\n");
            if (++emptyReads >= EMPTY_READS_MAX) {
                logger.lprintf(LogUnit::LOG_MSG, "HTTP file Stream resuming\r\n");
                break;
            }
            const long offset = f ? std::ftell(f) : 0;
            file.close();
            Sleep(EMPTY_READ_PAUSE_MS);
            if (!file.open(path)) break;
            f = file.get();
            std::fseek(f, offset, SEEK_SET);
            continue;
        }
        if (emptyReads > 0) logger.lprintf(LogUnit::LOG_MSG, "HTTP file Stream resuming\r\n");
        emptyReads = 0;
        // Chunk size line in front of the data, CR LF after it.
        char sizeLine[12];
        const int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", got);
        char* start = chunk.get() + 10 - n;
        std::memcpy(start, sizeLine, size_t(n));
        std::memcpy(chunk.get() + 10 + got, "\r\n", 2);
        if (!sendAnswer(*this, start, size_t(n) + got + 2, true)) return 1;
    }
    sendAnswer(*this, "0\r\n\r\n", 5, true);
    return 1;
}
