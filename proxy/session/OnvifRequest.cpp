/*
 * Pulls out of a SOAP text what decides how the request is served. ONVIF_CommandName gives the
 * name as sent; ONVIF_FindCommand maps it to a table entry with its group, while the sent spelling
 * goes into the element paths that ONVIF_ProfileToken builds. The token found there is split by
 * ONVIF_ApplyToken into the header's server and source. ONVIF_ReadCredentials fills the same kind
 * of header, and the nonce and Created of a digest are what the replay cache checks. That cache is
 * the only state kept between calls and has its own lock.
 */
#include "session/OnvifRequest.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "parse/XmlReader.h"
#include "parse/rtsp_parser.h"

WsSecurityReplayCache wsSecurityReplays;

namespace {

// Searched from the top for a whole-name match, so the order carries no meaning as long as no name
// appears twice.
constexpr OnvifCommand kCommands[] = {
    {"GetSystemDateAndTime", OnvifGroup::Time},
    {"GetDNS", OnvifGroup::Static},
    {"GetNetworkInterfaces", OnvifGroup::Static},
    {"GetHostname", OnvifGroup::Static},
    {"GetDiscoveryMode", OnvifGroup::Static},
    {"GetNTP", OnvifGroup::Static},
    {"GetNetworkProtocols", OnvifGroup::Static},
    {"GetNetworkDefaultGateway", OnvifGroup::Static},
    {"GetScopes", OnvifGroup::Static},
    {"GetOptions", OnvifGroup::Static},
    {"GetImagingSettings", OnvifGroup::Static},
    {"SetImagingSettings", OnvifGroup::Static},
    {"Subscribe", OnvifGroup::Static},
    {"GetServices", OnvifGroup::Static},
    {"GetServiceCapabilities", OnvifGroup::Static},
    {"GetAudioSources", OnvifGroup::Static},
    {"GetAudioOutputs", OnvifGroup::Static},
    {"GetVideoSourceConfiguration", OnvifGroup::Static},
    {"GetVideoSourceConfigurationOptions", OnvifGroup::Static},
    {"GetVideoEncoderConfigurationOptions", OnvifGroup::Static},
    {"GetAudioEncoderConfigurationOptions", OnvifGroup::Static},
    {"GetVideoEncoderConfiguration", OnvifGroup::Static},
    {"SetVideoEncoderConfiguration", OnvifGroup::Static},
    {"GetAudioDecoderConfigurationOptions", OnvifGroup::Static},
    {"GetAudioSourceConfigurations", OnvifGroup::Static},
    {"GetDeviceInformation", OnvifGroup::Static},
    {"GetConfiguration", OnvifGroup::Static},
    {"GetConfigurationOptions", OnvifGroup::Static},
    {"GetNode", OnvifGroup::Static},
    {"GetMoveOptions", OnvifGroup::Static},
    {"GetStatus", OnvifGroup::Status},
    {"GetStreamUri", OnvifGroup::StreamUri},
    {"GetProfiles", OnvifGroup::StreamList},
    {"GetVideoEncoderConfigurations", OnvifGroup::StreamList},
    {"GetGuaranteedNumberOfVideoEncoderInstances", OnvifGroup::StreamList},
    {"GetConfigurations", OnvifGroup::StreamList},
    {"GetVideoSourceConfigurations", OnvifGroup::StreamList},
    {"GetAudioEncoderConfigurations", OnvifGroup::StreamList},
    {"GetVideoSources", OnvifGroup::StreamList},
    {"GetNodes", OnvifGroup::StreamList},
    {"GetCapabilities", OnvifGroup::Capabilities},
    {"GetProfile", OnvifGroup::OneProfile},
    {"GetPresets", OnvifGroup::OneProfile},
    {"GetSnapshotUri", OnvifGroup::Snapshot},
    {"ContinuousMove", OnvifGroup::Ptz},
    {"Stop", OnvifGroup::Ptz},
    {"Move", OnvifGroup::Ptz},
    {"GotoHomePosition", OnvifGroup::Ptz},
    {"SetHomePosition", OnvifGroup::Ptz},
    {"GotoPreset", OnvifGroup::Ptz},
    {"RemovePreset", OnvifGroup::Ptz},
    {"SetSynchronizationPoint", OnvifGroup::Sync},
};

constexpr size_t kNameMax = 64;
constexpr size_t kTokenMax = 99;

bool validName(std::string_view name)
{
    if (name.empty() || name.size() > kNameMax) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// The start tag of the first child named name among the children that begin at content.
const char* childTag(const char* content, const char* name)
{
    char found[32];
    for (const char* p = content; p;) {
        p = std::strchr(p, '<');
        // Finished children are skipped whole, so an end tag met here is the parent's own and the
        // search is over.
        if (!p || p[1] == '/') return nullptr;
        // A length that fills found means a longer name, which must not match by its cut
        // beginning.
        if (XML_GetElementName(p, found, sizeof found) < static_cast<int>(sizeof found) &&
            std::strcmp(found, name) == 0)
            return p;
        p = XML_SkipElement(p);
    }
    return nullptr;
}

// Reads exactly n digits from position at, or gives -1 when the text is too short or holds another
// character. ONVIF_ParseCreated relies on this length check before it indexes the text itself.
int digits(std::string_view s, size_t at, size_t n)
{
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

const OnvifCommand* ONVIF_FindCommand(std::string_view name)
{
    if (!validName(name)) return nullptr;
    // Lengths are compared first because name need not end in NUL, and so that GetProfile does not
    // match the start of GetProfiles.
    for (const OnvifCommand& c : kCommands)
        if (std::strlen(c.name) == name.size() && strncasecmp(c.name, name.data(), name.size()) == 0)
            return &c;
    return nullptr;
}

void ONVIF_CommandName(const char* soap, char* out, size_t size)
{
    if (size == 0) return;
    out[0] = 0;
    const char* body = XML_GetElementDataStart(soap, "Envelope.Body");
    if (!body) return;
    const char* first = std::strchr(body, '<');
    if (!first || first[1] == '/') return;
    // A cut name could pass for another command: with size 11, GetProfiles would shrink to
    // GetProfile. It is dropped instead.
    if (XML_GetElementName(first, out, static_cast<int>(size)) >= static_cast<int>(size)) out[0] = 0;
}

OnvifPassword ONVIF_ReadCredentials(const char* soap, RTSPHeader& h)
{
    // Cleared ahead of the first return, so a result of None leaves no credentials from an earlier
    // request in h.
    h.user[0] = h.password[0] = h.authNonce[0] = h.authCreated[0] = 0;
    const char* token = XML_GetElementDataStart(soap, "Envelope.Header.Security.UsernameToken");
    if (!token) return OnvifPassword::None;
    char username[80];
    const int n = XML_GetElementData(token, "Username", username, sizeof username);
    if (n <= 0 || n >= static_cast<int>(sizeof username)) return OnvifPassword::None;
    const std::string_view u(username);
    // The first colon splits, so later ones belong to the password: "admin:a:b" is user admin with
    // password "a:b".
    const size_t colon = u.find(':');
    if (colon != std::string_view::npos) {
        copyField(h.user, u.substr(0, colon));
        copyField(h.password, u.substr(colon + 1));
        return OnvifPassword::Text;
    }
    copyField(h.user, u);
    char value[100];
    if (XML_GetElementData(token, "Password", value, sizeof value) > 0) copyField(h.password, value);
    if (XML_GetElementData(token, "Nonce", value, sizeof value) > 0) copyField(h.authNonce, value);
    if (XML_GetElementData(token, "Created", value, sizeof value) > 0) copyField(h.authCreated, value);
    char type[200];
    // The element's data does not include its attributes, so the start tag is looked up again to
    // read Type. Only the end of Type is compared, whatever URI stands before it.
    const char* password = childTag(token, "Password");
    if (password && XML_GetElementAttribute(password, "Type", type, sizeof type) > 0 &&
        std::string_view(type).ends_with("#PasswordDigest"))
        return OnvifPassword::Digest;
    // A plain password travels without the digest's nonce and time.
    h.authNonce[0] = h.authCreated[0] = 0;
    return OnvifPassword::Text;
}

bool ONVIF_ProfileToken(const char* soap, const char* command, char (&token)[100])
{
    token[0] = 0;
    // The first field present decides, even when it is empty or too long: an empty ProfileToken
    // gives false although a ConfigurationToken follows. Only a negative length, meaning no such
    // element, moves on to the next name.
    for (const char* field : {"ProfileToken", "ConfigurationToken", "VideoSourceToken", "NodeToken"}) {
        char path[120];
        const int w = std::snprintf(path, sizeof path, "Envelope.Body.%s.%s", command, field);
        if (w < 0 || static_cast<size_t>(w) >= sizeof path) return false;
        const int n = XML_GetElementData(soap, path, token, sizeof token);
        if (n < 0) continue;
        if (static_cast<size_t>(n) > kTokenMax) token[0] = 0;
        return token[0] != 0;
    }
    return false;
}

void ONVIF_ApplyToken(const char* token, RTSPHeader& h)
{
    const std::string_view t(token);
    // "cam1:main" sets server cam1 and source main; "main" alone keeps the server given on entry.
    // Further colons stay in the source.
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
        copyField(h.source, t);
        return;
    }
    copyField(h.server, t.substr(0, colon));
    copyField(h.source, t.substr(colon + 1));
    // Works on h.server, so it has to follow the copy above.
    RTSP_FinishServerName(h);
}

bool ONVIF_ParseCreated(std::string_view s, time_t& out)
{
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // The range tests come first on purpose: digits gives -1 for text that ends early, so short
    // input returns before s[4] to s[16] are read. Second 60 admits a leap second, which timegm
    // carries into the next minute.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60 || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return false;
    size_t at = 19;
    // Fractions are passed over, not rounded: 48.9 counts as 48.
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    long offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
        // A valid om proves that the text reaches past at + 3, so the colon is tested last.
        if (oh < 0 || om < 0 || oh > 23 || om > 59 || s[at + 3] != ':') return false;
        // The zone's lead over UTC, subtracted at the end: 18:44:48+02:00 gives 7200 and becomes
        // 16:44:48 UTC.
        offset = (s[at] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
        at += 6;
    }
    if (at != s.size()) return false;
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm takes the fields as UTC; mktime would apply the time zone of the process.
    out = timegm(&t) - offset;
    return true;
}

// Entries are kept for twice the window because Created may lie ahead of the clock. One stamped
// T+300 and accepted at T stays acceptable until T+600, so its record must last as long.
WsSecurityReplayCache::Verdict WsSecurityReplayCache::check(std::string_view nonce, std::string_view created,
                                                            time_t now)
{
    time_t when;
    if (!ONVIF_ParseCreated(created, when) || when > now + WINDOW_S || when < now - WINDOW_S)
        return Verdict::Stale;
    std::lock_guard<std::mutex> guard(lock_);
    // Entries older than the window can no longer be replayed: their Created is stale.
    while (!byTime_.empty() && (byTime_.begin()->first < now - 2 * WINDOW_S || seen_.size() >= MAX_ENTRIES)) {
        // The key is read from the byTime_ entry, so seen_ has to be erased first. Both containers
        // hold the same keys and must change together.
        seen_.erase(byTime_.begin()->second);
        byTime_.erase(byTime_.begin());
    }
    std::string key(nonce);
    // Created has been parsed by now and holds no newline, so two different pairs cannot join into
    // the same key.
    key += '\n';
    key += created;
    if (seen_.count(key)) return Verdict::Replayed;
    // seen_ takes a copy; the move into byTime_ empties key and has to come last.
    seen_.emplace(key, now);
    byTime_.emplace(now, std::move(key));
    return Verdict::Fresh;
}

void WsSecurityReplayCache::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    seen_.clear();
    byTime_.clear();
}
