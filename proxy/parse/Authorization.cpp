/*
 * Takes the user name and password of a request from its Authorization line or, when that line is
 * absent or too long, from its x-quorvel line. The first form is Base64, the second plain text
 * after "auth=". RTSP_GetAuthorization clears publicAuth on each call and the helpers set it
 * again; user and password keep their earlier values unless a line replaces them.
 */
#include <string>

#include "core/FieldCopy.h"
#include "parse/rtsp_parser.h"
#include "web/base64.h"

namespace {

constexpr size_t AUTH_LINE_MAX = 999;
constexpr size_t BASIC_DECODED_MAX = 260;

// Cuts a C-style text at its first NUL (decoded bytes may hold one).
std::string_view asCText(std::string_view s)
{
    return s.substr(0, s.find('\0'));
}

void basicCredentials(std::string_view encoded, RTSPHeader& h)
{
    // Set before decoding, so a Basic line that cannot be decoded still counts as present.
    h.publicAuth = 1;
    auto decoded = base64_decode(encoded);
    if (!decoded || decoded->size() > BASIC_DECODED_MAX) return;
    const std::string_view text = asCText(*decoded);
    if (text.empty()) return;
    const size_t colon = text.find(':');
    copyField(h.user, text.substr(0, colon));
    if (colon == std::string_view::npos) return;
    const std::string_view pass = text.substr(colon + 1);
    copyField(h.password, pass.substr(0, pass.find(':')));
}

void quorvelCredentials(std::string_view line, RTSPHeader& h)
{
    const size_t at = line.find("auth=");
    if (at == std::string_view::npos) return;
    h.publicAuth = 1;
    std::string_view v = line.substr(at + 5);
    if (!v.empty() && v.front() == '"') v.remove_prefix(1);
    // With auth="ann:pw"; the opening quote is already gone, this cut leaves ann:pw", and the
    // closing quote is dropped from the password below.
    v = v.substr(0, v.find_first_of("; "));
    const size_t colon = v.find(':');
    // A value without a colon is a request to log out, not a user name.
    if (colon == std::string_view::npos) {
        h.logout = true;
        return;
    }
    copyField(h.user, v.substr(0, colon));
    std::string_view pass = v.substr(colon + 1);
    if (!pass.empty() && pass.back() == '"') pass.remove_suffix(1);
    copyField(h.password, pass);
}

}  // namespace

void RTSP_GetAuthorization(const char* text, RTSPHeader* h)
{
    if (!text || !h) return;
    h->publicAuth = 0;
    if (const auto auth = findHeaderValue(text, "Authorization: ", AUTH_LINE_MAX)) {
        // The flag comes from an earlier request, because RTSP_FillHeader calls this before it
        // parses the URL.
        if (h->logout) {
            h->user[0] = 0;
            copyField(h->password, "null");
        } else if (startsWithNoCase(*auth, "Basic ")) {
            basicCredentials(auth->substr(6), *h);
        }
        // Once an Authorization line is found, whatever its scheme, x-quorvel is not consulted.
        return;
    }
    if (const auto xq = findHeaderValue(text, "x-quorvel: ", AUTH_LINE_MAX)) quorvelCredentials(*xq, *h);
}
