/*
 * Filters characters taken from requests and decodes percent escapes leniently, without reporting
 * malformed input.
 */
#include "parse/CharRules.h"

#include <cstring>

bool isAllowedChar(char c)
{
    // Remainder by 32 with the sign of c (so bytes of 128 and above are never allowed).
    const signed char s = static_cast<signed char>(c);
    // 'Z' (90) leaves 26 and passes, '[' (91) leaves 27 and fails; the second test drops ',' and
    // everything below it.
    return s % 32 <= 26 && s > ',';
}

void SafetyCheck(char* text, const char* extra)
{
    if (!text) return;
    for (char* p = text; *p; ++p) {
        if (!isAllowedChar(*p) && !(extra && std::strchr(extra, *p))) {
            *p = 0;
            return;
        }
    }
}

int lenientHexDigit(char c)
{
    // 'A' gives 17, and (17 & 7) + 9 is 10; 'a' gives 49 and also ends at 10.
    const int d = static_cast<signed char>(static_cast<signed char>(c) - '0');
    return d <= 16 ? d : (d & 7) + 9;
}

std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) break;
        const signed char hi = static_cast<signed char>(text[i + 1]);
        const signed char lo = static_cast<signed char>(text[i + 2]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>(lenientHexDigit(hi) * 16 + lenientHexDigit(lo)));
        i += 2;
    }
    // After a break, i is still at the '%', so the rest is copied undecoded, later escapes
    // included.
    if (i < text.size()) out.append(text.substr(i));
    return out;
}
