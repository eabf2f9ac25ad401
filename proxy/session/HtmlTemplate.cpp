// The page template engine: copies a page file and replaces every "$tw{...}" tag by a
// value of the connection, the request, the configuration or what the streaming server
// sent; drops "<!-- -->" comments and whitespace after tags; includes files and repeats
// row files per list entry. Values are escaped for the page's class; markers ("$tw{",
// "<!--", "-->") are only recognised in the file's own text, never across a value.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/ServerVers.h"
#include "web/CookieManager.h"
#include "web/HtmlEscape.h"
#include "web/ShareManager.h"
#include "web/TemplateFiles.h"
#include "web/WebFile.h"

namespace {

constexpr int DEPTH_MAX = 8;              // INCLUDE and list nesting
constexpr size_t COMMENTS_MAX = 9;        // open comments tracked per call
constexpr uint64_t FILE_MAX = 16u << 20;  // template text read at most
constexpr const char* StreamVTypes[] = {"WTF!", "H264", "H265"};

struct PtzBit {
    std::string_view name;
    uint32_t bit;
};
constexpr PtzBit PTZ_BITS[] = {
    {"PTZ_UP", 0x1},          {"PTZ_DOWN", 0x2},         {"PTZ_LEFT", 0x4},        {"PTZ_RIGHT", 0x8},
    {"PTZ_UPLEFT", 0x10},     {"PTZ_UPRIGHT", 0x20},     {"PTZ_DOWNLEFT", 0x40},   {"PTZ_DOWNRIGHT", 0x80},
    {"PTZ_ZOOMIN", 0x100},    {"PTZ_ZOOMOUT", 0x200},    {"PTZ_FOCUSNEAR", 0x400}, {"PTZ_FOCUSFAR", 0x800},
    {"PTZ_IRISOPEN", 0x1000}, {"PTZ_IRISCLOSE", 0x2000}, {"PTZ_PRESETGO", 0x8000}, {"PTZ_PRESETSET", 0x10000},
    {"PTZ_STOP", 0x20000},    {"PTZ_SPEED", 0x40000},
};

bool endsWith(const std::string& s, std::string_view tail, size_t from)
{
    return s.size() >= tail.size() && s.size() - tail.size() >= from &&
           std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// Reads the whole text (at most remaining bytes) of f from its position.
std::string readText(FILE* f, uint64_t remaining)
{
    std::string text;
    if (!f) return text;
    const uint64_t want = remaining < FILE_MAX ? remaining : FILE_MAX;
    char block[8192];
    while (text.size() < want) {
        const size_t ask = want - text.size() < sizeof block ? size_t(want - text.size()) : sizeof block;
        const size_t got = std::fread(block, 1, ask, f);
        if (got == 0) break;
        text.append(block, got);
    }
    return text;
}

// The parts of a tag: NAME [&MASK] [=...] [?TRUE[:FALSE]].
struct Tag {
    std::string_view name;
    std::string_view mask = "-1";
    std::string_view trueText = "1";
    std::string_view falseText = "0";
    bool question = false;
};

Tag splitTag(std::string_view t)
{
    Tag tag;
    if (const size_t q = t.find('?'); q != std::string_view::npos) {
        tag.question = true;
        std::string_view rest = t.substr(q + 1);
        const size_t colon = rest.find(':');
        tag.trueText = rest.substr(0, colon);
        tag.falseText = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        t = t.substr(0, q);
    }
    t = t.substr(0, t.find('='));
    if (const size_t amp = t.find('&'); amp != std::string_view::npos) {
        tag.mask = t.substr(amp + 1);
        t = t.substr(0, amp);
    }
    tag.name = t;
    return tag;
}

long long leadingNumber(std::string_view v)
{
    size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && n < (1LL << 50); ++i) n = n * 10 + (v[i] - '0');
    return neg ? -n : n;
}

// Parameter "name=" in the query (at the start or after '&'), else in the cookies (after
// ' ' or ';'). The value runs to the next '&', or, when there is none, to the next ';'.
bool findParameter(std::string_view query, std::string_view cookies, std::string_view name,
                   std::string_view& value)
{
    if (name.empty()) return false;
    auto scan = [&](std::string_view hay, std::string_view before) {
        for (size_t at = hay.find(name); at != std::string_view::npos; at = hay.find(name, at + 1)) {
            const bool startOk = at == 0 ? before == "&" : before.find(hay[at - 1]) != std::string_view::npos;
            if (!startOk || at + name.size() >= hay.size() || hay[at + name.size()] != '=') continue;
            std::string_view v = hay.substr(at + name.size() + 1);
            const size_t amp = v.find('&');
            value = amp != std::string_view::npos ? v.substr(0, amp) : v.substr(0, v.find(';'));
            return true;
        }
        return false;
    };
    return scan(query, "&") || scan(cookies, " ;");
}

}  // namespace

// One expansion call: a file's text onto the shared output.
class TemplateExpander {
public:
    TemplateExpander(Session& s, std::string& out, TemplateEscape esc, unsigned listIndex, int depth)
        : s_(s), r_(s.request), out_(out), esc_(esc), index_(listIndex), depth_(depth), valueEnd_(out.size()),
          callStart_(out.size())
    {
        derive();
    }
    void run(const TemplateText& t);

private:
    void literal(std::string_view text);
    void byte(unsigned char c);
    void derive();
    void value(std::string_view v) { AppendEscaped(out_, v, esc_); }
    void raw(std::string_view v) { out_.append(v); }
    void boolean(const Tag& t, bool b) { raw(b ? t.trueText : t.falseText); }
    void number(long long n) { raw(std::to_string(n)); }
    void expandTag(std::string_view text);
    bool urlTag(std::string_view name);
    bool indexedTag(const Tag& t);
    bool listTag(std::string_view name);
    void include(std::string_view file, unsigned index);
    void repeat(std::string_view file, const std::vector<unsigned>& indexes);
    void session();
    void qssVersion();
    void shareToken(bool renew);
    void clockTag(std::string_view name, bool date);
    unsigned indexOf(std::string_view rest) const;
    void afterByte();

    Session& s_;
    RTSPHeader& r_;
    std::string& out_;
    TemplateEscape esc_;
    unsigned index_;
    int depth_;
    size_t valueEnd_;   // file text resumes here: markers may not start before it
    size_t callStart_;  // comments of this call begin at or after here
    std::vector<size_t> comments_;
    std::string rtspSuffix_, httpSuffix_, httpsSuffix_, scheme_, serverSuffix_;
};

void TemplateExpander::derive()
{
    const int slot = s_.portIndex < 0 || s_.portIndex >= MAX_PORT_SLOTS ? 0 : s_.portIndex;
    auto suffix = [](const char* port, const char* standard) {
        return std::strcmp(port, standard) == 0 ? std::string() : std::string(":") + port;
    };
    rtspSuffix_ = suffix(config.rtspPort, "554");
    httpSuffix_ = suffix(config.webPorts[slot], "80");
    httpsSuffix_ = suffix(config.tlsPorts[slot], "443");
    scheme_ = r_.viaTls ? "https" : "http";
    serverSuffix_ = r_.serverPort == 4444 ? std::string() : ":" + std::to_string(r_.serverPort);
}

void TemplateExpander::run(const TemplateText& t)
{
    for (const TemplateText::Part& p : t.parts) {
        if (p.kind == TemplateText::Part::Literal) {
            literal(t.view(p));
            continue;
        }
        if (p.kind == TemplateText::Part::Tag)
            expandTag(t.view(p));
        else
            logger.lprintf(LogUnit::LOG_ERR, "Template tag of %zu bytes ignored\r\n", size_t(p.length));
        valueEnd_ = out_.size();
    }
}

namespace {
// Bytes that neither pack (whitespace after '>') nor complete a comment marker ("<!--"
// ends in '-', "-->" and "--!>" in '>'): they are copied as they are, whatever came before.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes()
    {
        for (int c = 0x21; c < 256; ++c) plain[c] = c != '-' && c != '>';
    }
};
constexpr PlainBytes PLAIN;
}  // namespace

void TemplateExpander::literal(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && PLAIN.plain[static_cast<unsigned char>(text[j])]) ++j;
        out_.append(text.data() + i, j - i);
        if (j == text.size()) return;
        byte(static_cast<unsigned char>(text[j]));
        i = j + 1;
    }
}

void TemplateExpander::byte(unsigned char c)
{
    if (config.packSpaces && c <= 0x20 && !out_.empty() && out_.back() == '>' &&
        !(out_.size() >= 2 && out_[out_.size() - 2] == '?'))
        return;
    out_ += static_cast<char>(c);
    afterByte();
}

void TemplateExpander::afterByte()
{
    const size_t from = valueEnd_ > callStart_ ? valueEnd_ : callStart_;
    if (endsWith(out_, "<!--", from)) {
        const size_t at = out_.size() - 4;
        if (comments_.size() >= COMMENTS_MAX) {
            logger.lprintf(LogUnit::LOG_ERR, "Too many nested comments!\r\n");
        } else if (comments_.empty() || comments_.back() != at) {
            comments_.push_back(at);
        }
        return;
    }
    if (comments_.empty()) return;
    if (endsWith(out_, "-->", from)) {
        out_.resize(comments_.back());
        comments_.pop_back();
        valueEnd_ = out_.size();
    } else if (endsWith(out_, "--!>", from)) {
        out_.pop_back();
        out_.back() = '>';
        comments_.pop_back();
    }
}

unsigned TemplateExpander::indexOf(std::string_view rest) const
{
    if (!rest.empty() && rest[0] == 'X') return index_;
    unsigned n = 0;
    for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && n < 100000; ++i)
        n = n * 10 + unsigned(rest[i] - '0');
    return n;
}

bool TemplateExpander::urlTag(std::string_view name)
{
    // Credentials go percent-encoded into URLs; the whole URL is then escaped for the page.
    const std::string user = PercentEncode(r_.user), pass = PercentEncode(r_.password);
    const std::string host = s_.SafeHost();
    auto plusAfterTen = [](std::string u) {
        for (size_t i = 10; i < u.size(); ++i)
            if (u[i] == ' ') u[i] = '+';
        return u;
    };
    const std::string server = r_.server, source = r_.source;
    std::string u;
    bool plus = true;
    if (name == "RTSP_URL_PW")
        u = "rtsp://" + user + ":" + pass + "@" + host + rtspSuffix_ + "/" + server + serverSuffix_ + "/" +
            source;
    else if (name == "RTSP_URL")
        u = "rtsp://" + host + rtspSuffix_ + "/" + server + serverSuffix_ + "/" + source;
    else if (name == "HTTP_URL_SERVER" || name == "HTTPS_URL_SERVER") {
        const bool tls = name[4] == 'S';
        u = std::string(tls ? "https://" : "http://") + host + (tls ? httpsSuffix_ : httpSuffix_) + "/" +
            server + serverSuffix_;
        plus = false;
    } else if (name == "HTTP_URL_PW" || name == "HTTPS_URL_PW") {
        const bool tls = name[4] == 'S';
        u = std::string(tls ? "https://" : "http://") + user + ":" + pass + "@" + host +
            (tls ? httpsSuffix_ : httpSuffix_) + "/" + server + serverSuffix_ + "/" + source;
    } else if (name == "HTTP_URL" || name == "HTTPS_URL") {
        const bool tls = name[4] == 'S';
        u = std::string(tls ? "https://" : "http://") + host + (tls ? httpsSuffix_ : httpSuffix_) + "/" +
            server + serverSuffix_ + "/" + source;
    } else if (name == "WEB_URL_SERVER") {
        u = scheme_ + "://" + host + r_.hostPort + "/" + server + serverSuffix_;
        plus = false;
    } else if (name == "WEB_URL_PW")
        u = scheme_ + "://" + user + ":" + pass + "@" + host + r_.hostPort + "/" + server + serverSuffix_ +
            "/" + source;
    else if (name == "WEB_URL")
        u = scheme_ + "://" + host + r_.hostPort + "/" + server + serverSuffix_ + "/" + source;
    else if (name == "RTC_URL_HOST")
        u = std::string(config.rtcGateScheme) + "://" + (config.rtcGateHost[0] ? config.rtcGateHost : host) +
            ":" + config.rtcGatePort + "/";
    else
        return false;
    value(plus ? plusAfterTen(u) : u);
    return true;
}

void TemplateExpander::session()
{
    if (!cookieMgr) return;
    if (r_.webSession) {
        // A session that served a logged-in page counts as logged in.
        if (Cookie* c = cookieMgr->Find(r_.webSession)) {
            if (r_.user[0]) c->loggedIn = true;
            c->unlock();
        }
        char id[24];
        std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(r_.webSession));
        value(id);
        return;
    }
    // Anonymous pages get no session: they could otherwise push logged-in users out.
    if (!r_.user[0]) return;
    Cookie* c = cookieMgr->Allocate();
    if (!c) return;
    copyField(c->server, r_.server);
    c->serverPort = r_.serverPort;
    copyField(c->user, r_.user);
    copyField(c->password, r_.password);
    copyField(c->created, r_.authCreated);
    copyField(c->nonce, r_.authNonce);
    c->loggedIn = true;
    r_.webSession = c->id;
    const int slot = c->slot;
    c->unlock();
    logger.lprintf(LogUnit::LOG_INFO, "Issuing session %llx (%d) for %s @ %s\r\n",
                   static_cast<unsigned long long>(r_.webSession), slot, r_.user, r_.server);
    char id[24];
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(r_.webSession));
    value(id);
}

// One standing share token per owner and stream; NEWTOKEN withdraws the old one.
void TemplateExpander::shareToken(bool renew)
{
    // A share viewer may neither make nor withdraw shares.
    if (r_.shareTokenUsed || !r_.upstreamUser[0] || !r_.source[0]) return;
    ShareToken t;
    const bool found = shareMgr.FindMagic(r_.upstreamUser, r_.source, &t) == 1;
    if (found && !renew) return value(t.token);
    if (found) shareMgr.DeletePermissions(&t);
    t = shareMgr.CreatePermissions(r_.upstreamUser, r_.password, r_.source, r_.server, r_.serverPort);
    // Shown by the page's ERRORSTRING, which follows the token.
    if (!t.token[0]) copyField(r_.errorText, "The share could not be stored: the proxy's disk may be full.");
    value(t.token);
}

void TemplateExpander::qssVersion()
{
    if (s_.qssverBytes[0] == 0) {
        char key[64];
        std::snprintf(key, sizeof key, "%s:%d", r_.server, r_.serverPort);
        const int64_t v = serverVers.getVer(key);
        if (v != 0) {
            s_.qssverBytes[0] = uint8_t(v >> 16);
            s_.qssverBytes[1] = uint8_t(v >> 8);
            s_.qssverBytes[2] = uint8_t(v);
            s_.qssver = v;
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", s_.qssverBytes[0], s_.qssverBytes[1], s_.qssverBytes[2]);
    raw(text);
}

void TemplateExpander::clockTag(std::string_view name, bool date)
{
    if (name.size() < 6) return;
    const char c = name[5];
    const time_t now = std::time(nullptr);
    std::tm tm{};
    if (c >= 'a' && c <= 'z')
        localtime_r(&now, &tm);
    else
        gmtime_r(&now, &tm);
    char text[16];
    const char k = static_cast<char>(c | 0x20);
    if (!date) {
        const int v = k == 'h' ? tm.tm_hour : k == 'm' ? tm.tm_min : k == 's' ? tm.tm_sec : -1;
        if (v < 0) return;
        std::snprintf(text, sizeof text, "%02d", v);
    } else if (k == 'y') {
        std::snprintf(text, sizeof text, "%04d", tm.tm_year + 1900);
    } else {
        const int v = k == 'd' ? tm.tm_mday : k == 'm' ? tm.tm_mon + 1 : -1;
        if (v < 0) return;
        std::snprintf(text, sizeof text, "%02d", v);
    }
    raw(text);
}

bool TemplateExpander::indexedTag(const Tag& t)
{
    const std::string_view name = t.name;
    const Capabilities& cap = s_.capabilities;
    auto rest = [&](std::string_view prefix) { return indexOf(name.substr(prefix.size())); };
    auto camera = [&](std::string_view p) { return std::min(rest(p), 20u); };
    auto profile = [&](std::string_view p) { return std::min(rest(p), 40u); };
    auto feed = [&](std::string_view p) { return std::min(rest(p), 255u); };

    if (name.starts_with("CAMERA_NAME")) {
        value(cap.cameraNames[camera("CAMERA_NAME")]);
    } else if (name.starts_with("CAMERA_EXIST")) {
        boolean(t, cap.cameraNames[camera("CAMERA_EXIST")][0] != 0);
    } else if (name.starts_with("CAMERA_ID")) {
        number(cap.cameraIds[camera("CAMERA_ID")]);
    } else if (name.starts_with("CAMERA_SELECTED")) {
        boolean(t, cap.cameraIds[camera("CAMERA_SELECTED")] == cap.currentCamera);
    } else if (name.starts_with("PROFILE_NAME")) {
        value(cap.profileNames[profile("PROFILE_NAME")]);
    } else if (name.starts_with("PROFILE_EXIST")) {
        boolean(t, cap.profileNames[profile("PROFILE_EXIST")][0] != 0);
    } else if (name.starts_with("PROFILE_SELECTED")) {
        boolean(t, profile("PROFILE_SELECTED") == cap.currentProfile);
    } else if (name.starts_with("FEED_NAME")) {
        const unsigned n = rest("FEED_NAME");
        value(n >= 255 ? r_.source : s_.streamNames[n]);
    } else if (name.starts_with("FEED_SELECTED")) {
        value(strcmp(s_.streamNames[feed("FEED_SELECTED")], r_.source) == 0 ? "<<" : "    ");
    } else if (name.starts_with("FEED_EXIST")) {
        boolean(t, s_.streamNames[feed("FEED_EXIST")][0] != 0);
    } else if (name.starts_with("FEED_ACTIVE")) {
        boolean(t, s_.streamFlags[feed("FEED_ACTIVE")] != 0);
    } else if (name.starts_with("VIDEO_")) {
        static constexpr std::string_view kinds[] = {"VIDEO_FILE", "VIDEO_SIZEK",  "VIDEO_SIZEM",
                                                     "VIDEO_SIZE", "VIDEO_DATE",   "VIDEO_TIMEF",
                                                     "VIDEO_TIME", "VIDEO_CAMNAME"};
        for (std::string_view k : kinds) {
            if (!name.starts_with(k)) continue;
            const unsigned n = rest(k);
            if (n >= s_.fileList.size() || int(n) >= s_.fileCount) return true;  // no entry past the list
            const std::string& file = s_.fileList[n].fields[8];
            const std::string& size = s_.fileList[n].fields[4];
            const std::string_view f(file);
            if (k == "VIDEO_FILE") {
                value(file);
            } else if (k == "VIDEO_SIZEK") {
                number(leadingNumber(size) / 1000);
            } else if (k == "VIDEO_SIZEM") {
                number(leadingNumber(size) / 1000000);
            } else if (k == "VIDEO_SIZE") {
                value(size);
            } else if (k == "VIDEO_DATE") {
                value(f.substr(0, 8));
            } else if (k == "VIDEO_TIMEF") {
                auto two = [&](size_t at) { return at < f.size() ? f.substr(at, 2) : std::string_view(); };
                value(std::string(two(9)) + ":" + std::string(two(11)) + ":" + std::string(two(13)));
            } else if (k == "VIDEO_TIME") {
                value(f.size() > 9 ? f.substr(9, 6) : std::string_view());
            } else {
                if (f.size() <= 17) return true;
                const std::string_view tail = f.substr(17);
                const size_t us = tail.find('_'), dot = tail.rfind('.');
                if (us != std::string_view::npos && dot != std::string_view::npos && dot > us)
                    value(tail.substr(us + 1, dot - us - 1));
            }
            return true;
        }
        return false;
    } else {
        return false;
    }
    return true;
}

void TemplateExpander::include(std::string_view file, unsigned index)
{
    repeat(file, {index});
}

void TemplateExpander::repeat(std::string_view file, const std::vector<unsigned>& indexes)
{
    if (!comments_.empty()) return;  // nothing is included into a comment that goes away
    if (depth_ >= DEPTH_MAX) {
        logger.lprintf(LogUnit::LOG_ERR, "INCLUDE nesting too deep for %.*s\r\n", int(file.size()),
                       file.data());
        return;
    }
    const std::string path = WebFilePath(file);
    const std::shared_ptr<const TemplateText> text = webFiles().get(path, FILE_MAX);
    if (!text) {
        logger.lprintf(LogUnit::LOG_ERR, "Could not INCLUDE file %s\r\n",
                       path.empty() ? "(refused name)" : path.c_str());
        return;
    }
    for (unsigned i : indexes) {
        TemplateExpander nested(s_, out_, esc_, i, depth_ + 1);
        nested.run(*text);
    }
    valueEnd_ = out_.size();
}

bool TemplateExpander::listTag(std::string_view name)
{
    auto fileAfter = [&](std::string_view key) {
        return name.size() > key.size() + 1 ? name.substr(key.size() + 1) : std::string_view();
    };
    std::vector<unsigned> idx;
    if (name.starts_with("STREAMS_LIST")) {
        if (s_.selectedStream >= 0)
            idx.push_back(unsigned(s_.selectedStream));
        else
            for (unsigned i = 0; i < s_.streamCount; ++i) idx.push_back(i);
        repeat(fileAfter("STREAMS_LIST"), idx);
    } else if (name.starts_with("PROFILES_LIST")) {
        for (unsigned i = 0; i < 41 && s_.capabilities.profileNames[i][0]; ++i) idx.push_back(i);
        repeat(fileAfter("PROFILES_LIST"), idx);
    } else if (name.starts_with("CAMERAS_LIST")) {
        for (unsigned i = 0; i < 20; ++i)
            if (s_.capabilities.cameraNames[i][0]) idx.push_back(i);
        repeat(fileAfter("CAMERAS_LIST"), idx);
    } else if (name.starts_with("VIDEOFILE_LIST")) {
        for (unsigned i = 0; int(i) < s_.fileCount && i < s_.fileList.size(); ++i) idx.push_back(i);
        repeat(fileAfter("VIDEOFILE_LIST"), idx);
    } else if (name.starts_with("INCLUDE")) {
        include(fileAfter("INCLUDE"), index_);
    } else {
        return false;
    }
    return true;
}

void TemplateExpander::expandTag(std::string_view text)
{
    const Tag t = splitTag(text);
    const std::string_view name = t.name;
    const int slot = s_.portIndex < 0 || s_.portIndex >= MAX_PORT_SLOTS ? 0 : s_.portIndex;
    const Track& video = s_.tracks[2];

    if (urlTag(name)) return;
    if (name == "SESSION") return session();
    if (name == "A_MACHINE_ADDR") return value(config.ourAddress);
    if (name == "MACHINE_ADDR") return value(s_.SafeHost());
    if (name == "MACHINE_PORT" || name == "WEB_PORT") return value(r_.hostPort);
    if (name == "GATEWAY_ADDR") return value(config.gatewayAddress);
    if (name == "MAC_ADDR") return value(config.macAddress);
    if (name == "MAC_ADDR_IDX") {
        std::string mac = config.macAddress;
        char idx[8];
        std::snprintf(idx, sizeof idx, "%02X", (s_.portIndex + 1) & 0xFF);
        if (mac.size() >= 2) mac.replace(mac.size() - 2, 2, idx);
        return value(mac);
    }
    if (name == "HTTP_PORT") return value(httpSuffix_);
    if (name == "HTTP_PORT_NUM") return value(config.webPorts[slot]);
    if (name == "HTTPS_PORT") return value(httpsSuffix_);
    if (name == "HTTPS_PORT_NUM") return value(config.tlsPorts[slot]);
    if (name == "WEB_PROTO") return value(scheme_);
    if (name == "RTC_PORT") return value(config.rtcGatePort);
    if (name == "SOC_PROTO") return value(r_.viaTls ? "wss" : "ws");
    if (name == "SSL_ACTIVE") return boolean(t, r_.viaTls);
    if (name == "SSL_AVAILABLE") return boolean(t, config.useTls);
    if (name == "RTSP_PORT") return value(rtspSuffix_);
    if (name == "RTSP_PORT_NUM") return value(config.rtspPort);
    if (name == "REMOTE_ADDR") return value(s_.connectionAddr);
    if (name == "UDP_PORT_NUM") return value(config.udpPort);
    if (name == "SSERVER") return value(r_.server);
    if (name == "SERVER") return value(std::string(r_.server) + serverSuffix_);
    if (name == "SERVER_PORT") return value(serverSuffix_);
    if (name == "STREAM") return value(r_.source);
    if (name == "VCODEC") return value(StreamVTypes[video.videoCodec < 3 ? video.videoCodec : 0]);
    if (name == "STREAMS_COUNT") return number(s_.streamCount);
    if (name == "SOURCE") return value(std::string(r_.server) + serverSuffix_ + "/" + r_.source);
    if (name == "USERNAME") return value(r_.user);
    if (name == "PASSWORD") return value(r_.password);
    if (name == "ERRORCODE") return number(r_.errorCode);
    if (name == "ERRORSTRING") return value(r_.errorText);
    if (name.starts_with("PORTINDEX")) {
        if (s_.portIndex > 0 || name.substr(9).starts_with("0")) number(s_.portIndex + 1);
        return;
    }
    if (name == "VIDEO_WIDTH") return number(video.videoInfo[1] < 2 ? 512 : video.videoInfo[1]);
    if (name == "VIDEO_HEIGHT") return number(video.videoInfo[2] < 2 ? 288 : video.videoInfo[2]);
    if (name == "VIDEO_RATE") {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.2f", video.videoInfo[3] > 0 ? 1000.0 / video.videoInfo[3] : 0.0);
        return raw(rate);
    }
    if (name == "ACTIVE") return boolean(t, !s_.sourceInactive);
    if (name.starts_with("PTZ_")) {
        for (const PtzBit& p : PTZ_BITS)
            if (name == p.name) return boolean(t, (uint32_t(s_.capabilities.ptzMask) & p.bit) != 0);
        return;
    }
    if (indexedTag(t)) return;
    if (name == "VERSION") return raw(PROGRAM_VERSION);
    if (name == "QSSVER") return qssVersion();
    if (name == "CONNECTIONS") return number(connections);
    if (name == "MAXCONNECTIONS") return number(max_connections);
    if (name == "SSCONNECTIONS") return number(ss_connections);
    if (name == "MAXSSCONNECTIONS") return number(max_ss_connections);
    if (name == "PARAMETERS") return value(r_.query);
    if (name == "INDEX") return number(index_);
    if (name.starts_with("TIME_")) return clockTag(name, false);
    if (name.starts_with("DATE_")) return clockTag(name, true);
    if (name.starts_with("AUTHENTICATE")) return;
    if (listTag(name)) return;
    if (name == "TIMESTAMP") return number(timeGetTime());
    if (name == "SHARE_TOKEN" || name == "SHARE_NEWTOKEN") return shareToken(name == "SHARE_NEWTOKEN");
    if (name.starts_with("SHARE_")) return;

    std::string_view v;
    if (findParameter(r_.query, r_.cookies, name, v)) {
        if (!t.question) return value(v);
        return boolean(t, (leadingNumber(v) & leadingNumber(t.mask)) != 0);
    }
    if (t.question) raw(t.falseText);
}

size_t Session::HTMLReadExpandData(std::string& out, FILE* f, uint64_t remaining, unsigned listIndex,
                                   TemplateEscape escape, int depth)
{
    if (remaining == 0) return 0;
    return HTMLExpandTemplate(out, *TemplateText::parse(readText(f, remaining)), listIndex, escape, depth);
}

size_t Session::HTMLExpandTemplate(std::string& out, const TemplateText& text, unsigned listIndex,
                                   TemplateEscape escape, int depth)
{
    const size_t before = out.size();
    TemplateExpander(*this, out, escape, listIndex, depth).run(text);
    return out.size() - before;
}
