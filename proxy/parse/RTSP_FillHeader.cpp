/*
 * Fills a connection's long-lived RTSPHeader from one request text. RTSP_FillHeader reads the
 * method, then the header lines, then the URL, so that what the URL says about server and
 * credentials replaces what the headers said. It returns -1 for a rejected request, 1 when a new
 * URL was parsed and 0 when the URL is empty or already known. Since the record persists, each
 * step either clears its field first or leaves the earlier value standing on purpose.
 */
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "parse/ParseDetail.h"
#include "parse/rtsp_parser.h"

using namespace parse_detail;

namespace {

// These maxima leave room for the ending NUL, as 299 does in cookies[300]. A longer header line is
// treated as absent, not cut.
constexpr size_t COOKIE_MAX = 299;
constexpr size_t XQUORVEL_MAX = 99;
constexpr size_t CONTENT_TYPE_MAX = 49;
constexpr size_t TUNNEL_COOKIE_MAX = 63;
constexpr size_t HOST_MAX = 39;
constexpr size_t WSKEY_MAX = 254;
constexpr size_t CRED_MAX = 39;
// Used when the URL path names a server without a port.
constexpr int DEFAULT_SERVER_PORT = 4444;

void defaultsFromPort(RTSPHeader& h, int portIndex)
{
    // The slot's server is only a default: once a server is stored, from any source, it stays. The
    // range test guards the two array reads below.
    if (h.server[0] || portIndex < 0 || portIndex >= MAX_PORT_SLOTS) return;
    copyField(h.server, config.slotServerHosts[portIndex]);
    h.serverPort = parseLeadingInt(config.slotServerPorts[portIndex]);
}

void storeMethod(std::string_view m, RTSPHeader& h)
{
    copyField(h.method, m);
    size_t backslashes = 0;
    for (char c : m) backslashes += c == '\\';
    // A method with exactly two backslashes that does not end in one gets a third: A\B\C becomes
    // A\B\C\. The count is tested first, so back() is not called on an empty method.
    if (backslashes == 2 && m.back() != '\\') appendField(h.method, "\\");
}

void cookiesLine(std::string_view text, RTSPHeader& h)
{
    h.cookies[0] = 0;
    if (const auto v = findHeaderValue(text, "Cookie:", COOKIE_MAX)) copyField(h.cookies, *v);
    // The configured cookies are added even when the request has no Cookie line.
    appendField(h.cookies, config.staticCookies);
}

void quorvelLine(std::string_view text, RTSPHeader& h)
{
    h.xQuorvel[0] = 0;
    const auto v = findHeaderValue(text, "x-quorvel: ", XQUORVEL_MAX);
    if (!v) return;
    copyField(h.xQuorvel, *v);
    const size_t svr = v->find("svr=");
    if (svr == std::string_view::npos) return;
    const size_t comma = v->find(',', svr + 4);
    // The server counts only when a comma closes it within 39 characters: "svr=cam1:5000," gives
    // cam1 and port 5000. Without a port, the stored one stays.
    if (comma == std::string_view::npos || comma - (svr + 4) > CRED_MAX) return;
    const std::string_view s = v->substr(svr + 4, comma - (svr + 4));
    const size_t colon = s.find(':');
    copyField(h.server, s.substr(0, colon));
    if (colon != std::string_view::npos) h.serverPort = parseLeadingInt(s.substr(colon + 1));
}

void tunnelLine(std::string_view text, RTSPHeader& h)
{
    h.tunnelCookie[0] = 0;
    std::optional<std::string_view> type;
    // Only the first letter is tested, so PLAY is also checked for a Content-Type line, like POST.
    if (h.method[0] == 'G') type = findHeaderValue(text, "Accept: ", CONTENT_TYPE_MAX);
    if (h.method[0] == 'P') type = findHeaderValue(text, "Content-Type: ", CONTENT_TYPE_MAX);
    if (!type || *type != "application/x-rtsp-tunnelled") return;
    // The name here has no blank after its colon, so one extra character is allowed for it: a
    // blank plus 63 characters passes, while 64 characters without a blank fail the size test
    // below.
    auto c = findHeaderValue(text, "x-sessioncookie:", TUNNEL_COOKIE_MAX + 1);
    if (!c) return;
    if (!c->empty() && c->front() == ' ') c->remove_prefix(1);
    if (c->size() <= TUNNEL_COOKIE_MAX) copyField(h.tunnelCookie, *c);
}

// Step 10 for GET and POST; false rejects the request.
bool httpUrl(const char* text, RTSPHeader& h, char (&url)[URL_SIZE])
{
    h.kind = h.method[0] == 'G' ? 1 : 2;
    if (!HTTP_GetURL(text, url, sizeof url)) return false;
    if (findHeaderRest(text, "X-ARR-SSL: ")) h.viaTls = true;
    const auto host = findHeaderValue(text, "Host: ", HOST_MAX);
    // A missing or overlong Host line empties the field, replacing the configured address set
    // earlier. This must come before checkReferer, which compares against h.host.
    copyField(h.host, host ? *host : std::string_view());
    checkReferer(text, h);
    if (h.kind == 1) {
        h.wsKey[0] = 0;
        if (const auto k = findHeaderValue(text, "Sec-WebSocket-Key: ", WSKEY_MAX)) copyField(h.wsKey, *k);
    }
    return true;
}

// Step 10 for RTSP methods; false rejects the request.
bool rtspRequestUrl(std::string_view text, RTSPHeader& h, char (&url)[URL_SIZE])
{
    h.kind = 0;
    const auto u = rtspUrl(text);
    if (!u) return false;
    copyField(url, *u);
    const size_t slash = u->find('/');
    // Without a slash the URL is accepted and h.host keeps the configured address.
    if (slash == std::string_view::npos) return true;
    std::string_view hostPart = u->substr(0, slash);
    // The last '@' ends the user information, leaving host[:port] to be measured and stored.
    if (const size_t at = hostPart.rfind('@'); at != std::string_view::npos) hostPart.remove_prefix(at + 1);
    if (hostPart.size() > HOST_MAX) return false;
    copyField(h.host, hostPart);
    return true;
}

void splitHostPort(RTSPHeader& h)
{
    if (char* colon = std::strchr(h.host, ':')) {
        // The port is copied with its colon, as ":554", and must be copied before the colon is
        // overwritten.
        copyField(h.hostPort, colon);
        *colon = 0;
    }
}

// Percent-decoding, '+' to blank and '\' to '/'; the result ends at a decoded NUL.
std::string decodeUrl(std::string_view raw)
{
    std::string u = percentDecode(raw);
    // Without this cut the string could hold text behind a NUL that std::string searches see but
    // C-string fields do not.
    u.resize(std::strlen(u.c_str()));
    for (char& c : u) {
        if (c == '+') c = ' ';
        if (c == '\\') c = '/';
    }
    return u;
}

bool isNewUrl(const std::string& url, const RTSPHeader& h)
{
    if (url.empty()) return false;
    if (url != h.url) return true;
    // A repeated publicauth URL is parsed again because RTSP_GetAuthorization has just cleared
    // publicAuth, and only applyQuery sets it from the URL.
    return std::string_view(h.query).starts_with("publicauth=") &&
           url.find("publicauth=") != std::string::npos;
}

void resetUrlFields(RTSPHeader& h)
{
    h.source[0] = 0;
    h.intro[0] = 0;
    h.ffmpegUrl = "";
    // These point into h.query, which applyQuery overwrites, so they must not outlive the old URL.
    h.drange = h.download = h.playfile = nullptr;
    h.cam = h.profile = -1;
    h.intraMs = -1;
}

// "user[:password]@" in front of the host; false when either part is too long.
bool urlCredentials(std::string_view url, RTSPHeader& h)
{
    const size_t at = url.find('@');
    if (at == std::string_view::npos || url.front() == '/') return true;
    const std::string_view cred = url.substr(0, at);
    const size_t colon = cred.find(':');
    const std::string_view user = cred.substr(0, colon);
    const std::string_view pass =
        colon == std::string_view::npos ? std::string_view() : cred.substr(colon + 1);
    // Overlong credentials reject the request; they are not shortened to fit.
    if (user.size() > CRED_MAX || pass.size() > CRED_MAX) return false;
    copyField(h.user, user);
    if (colon != std::string_view::npos) copyField(h.password, pass);
    return true;
}

// Step 14: parses a URL that differs from the one before. Returns 1, or the early
// result (-1, or 1 for an 'O' method without a path) through early.
int parseNewUrl(const std::string& url, RTSPHeader& h, bool& early)
{
    copyField(h.url, url);
    resetUrlFields(h);
    // True when server and source are to be read from the path: for RTSP and POST, and for a GET
    // of a "/livestr." page. applyQuery clears it when the query has svr or src.
    bool fromPath = url.find("/livestr.") != std::string::npos || h.kind != 1;
    h.webSession = 0;

    const size_t qpos = url.find('?');
    if (qpos != std::string::npos) {
        applyQuery(url, qpos, h, fromPath);
    } else if (h.kind == 0) {
        applyPathElements(url, h);
    }
    // A live web session has already supplied its values, so credentials in the URL are then
    // ignored. The test must follow the query and path steps, which set webSession.
    if (!h.webSession && !urlCredentials(url, h)) {
        early = true;
        return -1;
    }

    size_t pathStart;
    if (fromPath) {
        const size_t first = url.find('/');
        if (first == std::string::npos) {
            early = true;
            // A URL without any slash, such as "*", is accepted only for methods beginning with
            // 'O', like OPTIONS.
            return h.method[0] == 'O' ? 1 : -1;
        }
        const size_t second = url.find('/', first + 1);
        if (second == std::string::npos) {
            early = true;
            return -1;
        }
        // For "host/srv:5000/cam1/x" the slashes at 4 and 13 enclose srv:5000; source becomes cam1
        // and path x.
        const std::string_view server = std::string_view(url).substr(first + 1, second - first - 1);
        const size_t colon = server.find(':');
        copyField(h.server, server.substr(0, colon));
        h.serverPort =
            colon == std::string_view::npos ? DEFAULT_SERVER_PORT : parseLeadingInt(server.substr(colon + 1));
        pathStart = url.find_first_of("?/", second + 1);
        // If no '?' or '/' follows, pathStart is npos and the huge count simply takes the rest of
        // the URL.
        copyField(h.source, std::string_view(url).substr(second + 1, pathStart - (second + 1)));
    } else {
        pathStart = url.find('/');
    }
    h.path[0] = 0;
    // A '?' straight after the source means there is no path, only a query.
    if (pathStart != std::string::npos && url[pathStart] != '?') {
        const std::string_view rest = std::string_view(url).substr(pathStart + 1);
        copyField(h.path, rest.substr(0, rest.find('?')));
    }
    return 1;
}

}  // namespace

// Step 15: the streaming-server name as it will be used.
void RTSP_FinishServerName(RTSPHeader& h)
{
    if (!config.allowDots) {
        if (char* dot = std::strchr(h.server, '.')) *dot = 0;
    }
    // With dots allowed the suffix stays from an earlier parse; add it only once.
    if (!std::string_view(h.server).ends_with(config.serverSuffix))
        appendField(h.server, config.serverSuffix);
    // Runs after the suffix is added, so the suffix is held to the same character rule as the
    // name.
    for (char* p = h.server; *p; ++p) {
        if (!isAllowedChar(*p)) {
            *p = 0;
            break;
        }
    }
}

int RTSP_FillHeader(const char* text, RTSPHeader* h, int portIndex)
{
    if (!text || !h) return -1;
    const std::string_view t(text);
    defaultsFromPort(*h, portIndex);
    h->method[0] = 0;
    h->refererState = 0;

    const auto method = requestMethod(t);
    if (!method) return -1;
    storeMethod(*method, *h);

    // With no CSeq line the number of the previous request stays.
    if (const int32_t cseq = RTSP_GetParamInt(text, "CSeq:"); cseq != -1)
        h->cseq = static_cast<uint32_t>(cseq);
    cookiesLine(t, *h);
    quorvelLine(t, *h);
    tunnelLine(t, *h);
    RTSP_GetAuthorization(text, h);

    // A default that the URL step below may replace, so it has to be set first.
    copyField(h->host, config.ourAddress);
    h->hostPort[0] = 0;

    char rawUrl[URL_SIZE] = {};
    const bool http = std::strcmp(h->method, "GET") == 0 || std::strcmp(h->method, "POST") == 0;
    if (!(http ? httpUrl(text, *h, rawUrl) : rtspRequestUrl(t, *h, rawUrl))) return -1;
    splitHostPort(*h);

    const std::string url = decodeUrl(rawUrl);
    // Checked on the decoded text, so "%2e%2e%2f" and "..\" are rejected as well as the plain
    // form.
    if (url.find("../") != std::string::npos) return -1;

    int result = 0;
    if (isNewUrl(url, *h)) {
        bool early = false;
        result = parseNewUrl(url, *h, early);
        // A rejected URL is not remembered, so that sending it again is rejected again.
        if (result < 0) h->url[0] = 0;
        // An early result skips the server-name step, including the accepted 'O' request without a
        // slash.
        if (early) return result;
    }
    // Needed for a known URL too, because the port default or an x-quorvel line may have just
    // stored a raw server name.
    RTSP_FinishServerName(*h);
    return result;
}
