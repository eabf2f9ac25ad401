#include <cstring>
#include <string>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/ParseDetail.h"
#include "parse/Redact.h"
#include "parse/rtsp_parser.h"
#include "web/base64.h"

namespace parse_detail {

std::optional<std::string_view> requestMethod(std::string_view text)
{
    const size_t space = text.find(' ');
    if (space == std::string_view::npos || space > 19) return std::nullopt;
    return text.substr(0, space);
}

std::optional<std::string_view> rtspUrl(std::string_view text)
{
    const size_t slashes = text.find("//");
    if (slashes == std::string_view::npos) {
        if (text.find(" * RTSP/1") == std::string_view::npos) return std::nullopt;
        return std::string_view("*");
    }
    size_t start = slashes + 2;
    // A URL that wraps another RTSP URL addresses the inner one.
    const size_t end0 = text.find(" RTSP", start);
    const size_t inner = text.find("/rtsp://", start);
    if (inner != std::string_view::npos && (end0 == std::string_view::npos || inner < end0))
        start = inner + 8;
    const size_t end = text.find(" RTSP", start);
    if (end == std::string_view::npos || end - start >= URL_SIZE) return std::nullopt;
    return text.substr(start, end - start);
}

}  // namespace parse_detail

char* RTSP_GetCommand(const char* text, char* out, size_t size)
{
    if (!text || !out || size == 0) return nullptr;
    const auto m = parse_detail::requestMethod(text);
    if (!m || m->size() >= size) return nullptr;
    copyField(out, size, *m);
    return out;
}

char* RTSP_GetURL(const char* text, char* out, size_t size)
{
    if (!text || !out || size == 0) return nullptr;
    const auto u = parse_detail::rtspUrl(text);
    if (!u || u->size() >= size) return nullptr;
    copyField(out, size, *u);
    return out;
}

namespace {

// A query of a page whose name ends in "html" that holds no '=' (but in its last two
// characters, the Base64 padding) is a Base64-encoded query.
bool looksLikeBase64Query(std::string_view url, size_t qpos)
{
    if (qpos < 4 || url.substr(qpos - 4, 4) != "html") return false;
    const std::string_view q = url.substr(qpos + 1);
    const size_t eq = q.find('=');
    return eq == std::string_view::npos || eq + 2 >= q.size();
}

}  // namespace

char* HTTP_GetURL(const char* text, char* out, size_t size)
{
    if (!text || !out || size == 0) return nullptr;
    const std::string_view t(text);
    const size_t start = t.find('/');
    if (start == std::string_view::npos) return nullptr;
    const size_t end = t.find(" HTTP", start);
    if (end == std::string_view::npos || end - start >= size) return nullptr;
    const std::string_view url = t.substr(start, end - start);
    copyField(out, size, url);

    const size_t qpos = url.find('?');
    if (qpos == std::string_view::npos || !looksLikeBase64Query(url, qpos)) return out;
    const std::string query(url.substr(qpos + 1));
    const auto decoded = base64_decode(query);
    if (!decoded) {
        logger.lprintf(LogUnit::LOG_ERR, "'%s' NOT decoded as anything\r\n", query.c_str());
        return out;
    }
    // Decoded text is shorter than the Base64 it came from, so it fits where that was.
    copyField(out + qpos + 1, size - qpos - 1, *decoded);
    // The query may carry credentials; the log shows neither them nor their Base64 form.
    const std::string shown = RedactCredentials("?" + *decoded).substr(1);
    logger.lprintf(LogUnit::LOG_INFO, "'%s' decoded as '%s' %d bytes\r\n",
                   shown == *decoded ? query.c_str() : "****", shown.c_str(),
                   static_cast<int>(decoded->size()));
    return out;
}
