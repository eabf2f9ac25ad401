/*
 * Makes a copy of a text with its credentials replaced by asterisks. RedactCredentials first
 * handles Base64 page queries, then, only if the text shows signs of credentials, masks header
 * lines, user information in URLs and query values. MayCarryCredentials makes that decision and
 * also judges the decoded queries.
 */
#include "parse/Redact.h"

#include "parse/HeaderLines.h"
#include "web/base64.h"

namespace {

// Fixed in length, so the mask does not show how long the hidden value was.
constexpr std::string_view MASK = "****";

// Replaces text[from, end of value) where the value ends at any of stops (or the text end).
size_t maskValue(std::string& text, size_t from, std::string_view stops)
{
    size_t end = text.find_first_of(stops, from);
    if (end == std::string::npos) end = text.size();
    // An empty value stays empty and gets no mask.
    if (end == from) return from;
    text.replace(from, end - from, MASK);
    return from + MASK.size();
}

void maskHeaderLines(std::string& text)
{
    // Works with offsets because each replacement shifts the text and may move its buffer; the
    // line end is therefore searched again after masking.
    for (size_t line = 0; line < text.size();) {
        const std::string_view rest = std::string_view(text).substr(line);
        if (startsWithNoCase(rest, "Authorization:") || startsWithNoCase(rest, "Proxy-Authorization:")) {
            // Keep the scheme word, hide what follows it.
            size_t v = text.find(':', line) + 1;
            while (v < text.size() && text[v] == ' ') ++v;
            // "Authorization: Basic abc" becomes "Authorization: Basic ****"; a value of one word
            // has no scheme to keep and is masked whole.
            const size_t sp = text.find_first_of(" \r\n", v);
            if (sp != std::string::npos && text[sp] == ' ')
                maskValue(text, sp + 1, "\r\n");
            else
                maskValue(text, v, "\r\n");
        } else if (startsWithNoCase(rest, "x-quorvel:")) {
            const size_t eol = text.find('\n', line);
            const size_t at = text.find("auth=", line);
            // The search for "auth=" can run into later lines, so a hit past this line's end is
            // ignored.
            if (at != std::string::npos && (eol == std::string::npos || at < eol))
                maskValue(text, at + 5, "; \r\n");
        }
        const size_t nl = text.find('\n', line);
        if (nl == std::string::npos) break;
        line = nl + 1;
    }
}

void maskUrlUserInfo(std::string& text)
{
    for (size_t p = text.find("//"); p != std::string::npos; p = text.find("//", p + 2)) {
        const size_t start = p + 2;
        const size_t end = text.find_first_of("/ ?\r\n", start);
        const size_t at = text.find('@', start);
        if (at == std::string::npos || (end != std::string::npos && at > end) || at == start) continue;
        text.replace(start, at - start, MASK);
    }
}

void maskQueryValues(std::string& text)
{
    for (std::string_view key : {"publicauth=", "ses="}) {
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
            // The key must begin a parameter, so the "ses=" inside "uses=" does not match.
            if (p == 0 || (text[p - 1] != '?' && text[p - 1] != '&')) continue;
            maskValue(text, p + key.size(), "& \r\n#");
        }
    }
}

// Pages ending in "html" may take their whole query in Base64.
void maskBase64Queries(std::string& text)
{
    for (size_t p = text.find("html?"); p != std::string::npos; p = text.find("html?", p + 1)) {
        const size_t start = p + 5;
        size_t end = text.find_first_of(" \r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view q = std::string_view(text).substr(start, end - start);
        const size_t eq = q.find('=');
        // An '=' in the last two places may be Base64 padding; an earlier one marks a plain
        // name=value query, which maskQueryValues handles.
        if (q.empty() || (eq != std::string_view::npos && eq + 2 < q.size())) continue;
        const auto decoded = base64_decode(q);
        if (decoded && MayCarryCredentials(*decoded)) text.replace(start, q.size(), MASK);
    }
}

}  // namespace

bool MayCarryCredentials(std::string_view text)
{
    // Kept broad: any '@' is enough, since a false hit on plain text only costs the extra scans.
    if (text.find('@') != std::string_view::npos || text.find("ses=") != std::string_view::npos) return true;
    // "auth" in any case covers Authorization lines, auth= and publicauth=.
    for (size_t i = 0; i + 4 <= text.size(); ++i)
        if (startsWithNoCase(text.substr(i, 4), "auth")) return true;
    return false;
}

std::string RedactCredentials(std::string_view text)
{
    std::string out(text);
    // Must come before the test below, because credentials in Base64 do not show the marks it
    // looks for.
    if (text.find("html?") != std::string_view::npos) maskBase64Queries(out);
    if (!MayCarryCredentials(text)) return out;
    maskHeaderLines(out);
    maskUrlUserInfo(out);
    maskQueryValues(out);
    return out;
}
