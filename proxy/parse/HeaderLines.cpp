/*
 * Finds header lines by name in a request text and hands out their values as views, numbers or
 * copies. findHeaderRest does the search; findHeaderValue cuts its result at the line end, and the
 * RTSP_ functions wrap the two for C strings. The views point into the caller's text and live no
 * longer than it does.
 */
#include "parse/HeaderLines.h"

#include <cctype>
#include <climits>

#include "core/FieldCopy.h"

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::optional<std::string_view> findHeaderRest(std::string_view text, std::string_view name)
{
    // The search starts after a '\n', so the request line itself can never match.
    for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
        const std::string_view line = text.substr(nl + 1);
        if (startsWithNoCase(line, name)) return line.substr(name.size());
    }
    return std::nullopt;
}

std::optional<std::string_view> findHeaderValue(std::string_view text, std::string_view name, size_t maxLen)
{
    const auto rest = findHeaderRest(text, name);
    if (!rest) return std::nullopt;
    const size_t end = rest->find('\n');
    // An unfinished or overlong line counts as absent; it is not shortened.
    if (end == std::string_view::npos || end > maxLen) return std::nullopt;
    return rest->substr(0, end);
}

int32_t parseLeadingInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT32_MAX) {
            // For "-2147483648" v becomes 2147483648 here and is negated to INT32_MIN below.
            // Stopping at once also keeps v far from the int64 limit.
            v = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -v : v);
}

int32_t RTSP_GetParamInt(const char* text, const char* name)
{
    if (!text || !name) return -1;
    const auto rest = findHeaderRest(text, name);
    if (!rest) return -1;
    // The cut matters because parseLeadingInt skips line breaks as blanks: an empty value would
    // otherwise yield a number from the next line.
    return parseLeadingInt(rest->substr(0, rest->find('\n')));
}

char* RTSP_GetParameter(const char* text, const char* name, char* out, size_t size)
{
    if (!text || !name) return nullptr;
    // This pointer leads into text itself, so the value is not ended at its line break.
    if (size == 0) {
        const auto rest = findHeaderRest(text, name);
        return rest ? const_cast<char*>(rest->data()) : nullptr;
    }
    if (!out) return nullptr;
    out[0] = 0;
    // One character is kept back for the ending NUL.
    const auto value = findHeaderValue(text, name, size - 1);
    if (!value) return nullptr;
    copyField(out, size, *value);
    return out;
}

int strcount(const char* text, char c)
{
    int n = 0;
    if (text)
        for (; *text; ++text) n += *text == c;
    return n;
}
