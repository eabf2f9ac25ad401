#include <cstring>
#include <string>

#include "core/FieldCopy.h"
#include "parse/HeaderLines.h"
#include "parse/ParseDetail.h"

namespace parse_detail {

namespace {

// The query with its '?' turned into '&', so that every parameter is found as "&name=".
class QueryScan {
public:
    QueryScan(std::string_view url, size_t qpos) : text_("&")
    {
        text_.append(url.substr(qpos + 1));
        // A '/' after the '?' ends the part searched for the stream parameters.
        streamPart_ = std::string_view(text_).substr(0, text_.find('/'));
    }

    // Value of "&name=" up to the next '&'; searched in the whole query or the stream part.
    std::optional<std::string_view> value(std::string_view name, bool streamPart) const
    {
        const std::string_view hay = streamPart ? streamPart_ : std::string_view(text_);
        const std::string key = "&" + std::string(name) + "=";
        const size_t at = hay.find(key);
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view v = hay.substr(at + key.size());
        return v.substr(0, v.find('&'));
    }

    bool contains(std::string_view s) const { return text_.find(s) != std::string::npos; }

    // Position of a value inside the query field (the scan text has one leading '&' more);
    // null when the field was cut before it.
    const char* inQueryField(std::string_view value, const RTSPHeader& h) const
    {
        const size_t offset = static_cast<size_t>(value.data() - text_.data()) - 1;
        return offset <= std::strlen(h.query) ? h.query + offset : nullptr;
    }

private:
    std::string text_;
    std::string_view streamPart_;
};

void splitHostPort(std::string_view v, char (&host)[40], int32_t& port)
{
    const size_t colon = v.find(':');
    copyField(host, v.substr(0, colon));
    if (colon != std::string_view::npos) port = parseLeadingInt(v.substr(colon + 1));
}

int8_t lowByte(int32_t n)
{
    return static_cast<int8_t>(static_cast<uint8_t>(n & 0xff));
}

// "&intra=" and "/intra": 1..99 are seconds, 0 means none, anything else is milliseconds.
int32_t intraValue(std::string_view v)
{
    const int32_t n = parseLeadingInt(v);
    if (n >= 1 && n <= 99) return n * 1000;
    return n == 0 ? -1 : n;
}

}  // namespace

void applyQuery(std::string_view url, size_t qpos, RTSPHeader& h, bool& fromPath)
{
    const QueryScan q(url, qpos);
    h.logout = q.contains("&logout=1");
    copyField(h.query, url.substr(qpos + 1));

    if (const auto v = q.value("ses", false)) useWebSession(*v, h);
    if (const auto v = q.value("publicauth", false)) {
        const size_t colon = v->find(':');
        copyField(h.user, v->substr(0, colon));
        if (colon != std::string_view::npos) copyField(h.password, v->substr(colon + 1));
        h.publicAuth = 1;
    }
    if (const auto v = q.value("ffmpegurl", false)) {
        // The converter URL runs to the end of the query and may hold its own parameters.
        if (const char* p = q.inQueryField(*v, h)) h.ffmpegUrl = p;
        return;
    }
    if (const auto v = q.value("svr", true)) {
        splitHostPort(*v, h.server, h.serverPort);
        fromPath = false;
    }
    if (const auto v = q.value("src", true)) {
        copyField(h.source, *v);
        fromPath = false;
    }
    if (const auto v = q.value("intro", true)) copyField(h.intro, *v);
    if (const auto v = q.value("interleave", true); v && !v->empty()) {
        if ((*v)[0] == '1') h.interleave = 1;
        if ((*v)[0] == '0') h.interleave = -1;
    }
    if (const auto v = q.value("cam", true)) h.cam = lowByte(parseLeadingInt(*v));
    if (const auto v = q.value("prof", true)) h.profile = lowByte(parseLeadingInt(*v));
    if (const auto v = q.value("intra", true)) h.intraMs = intraValue(*v);
    if (const auto v = q.value("drange", true)) {
        h.drange = q.inQueryField(*v, h);
    } else if (const auto d = q.value("download", true)) {
        h.download = q.inQueryField(*d, h);
    } else if (const auto p = q.value("playfile", true)) {
        h.playfile = q.inQueryField(*p, h);
    }
}

void applyPathElements(std::string_view url, RTSPHeader& h)
{
    const size_t first = url.find('/');
    if (first == std::string_view::npos) return;
    const size_t second = url.find('/', first + 1);
    if (second == std::string_view::npos) return;
    for (size_t slash = url.find('/', second + 1); slash != std::string_view::npos;
         slash = url.find('/', slash + 1)) {
        std::string_view e = url.substr(slash + 1);
        e = e.substr(0, e.find('/'));
        if (e.starts_with("intra")) {
            h.intraMs = intraValue(e.substr(5));
        } else if (e == "il0") {
            h.interleave = -1;
        } else if (e == "il1") {
            h.interleave = 1;
        } else if (e.starts_with("s")) {
            useWebSession(e.substr(1), h);
        }
    }
}

}  // namespace parse_detail
