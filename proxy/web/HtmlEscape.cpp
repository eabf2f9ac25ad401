/*
 * Rewrites text for the place where it will be printed, appending to the caller's string in a
 * single pass. AppendEscaped selects the HTML or JavaScript form, or a plain copy, by mode;
 * PercentEncode stands apart and returns a new string.
 */
#include "web/HtmlEscape.h"

#include <cstdio>

void AppendHtmlEscaped(std::string& out, std::string_view text)
{
    // Output is not scanned again, so "<" becomes "&lt;" and its ampersand is not escaped a second
    // time.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
}

void AppendJsEscaped(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // As a signed char, bytes from 0x80 up would be negative and pass the control-character
        // test below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 end a line inside older script parsers.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // The loop's own increment steps over the third byte.
            i += 2;
            continue;
        }
        if (c < 0x20 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '`' ||
            c == 0x7F) {
            char esc[8];
            // "<" becomes \x3c, four characters plus the terminator.
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void AppendEscaped(std::string& out, std::string_view text, TemplateEscape how)
{
    switch (how) {
    case TemplateEscape::Html:
        AppendHtmlEscaped(out, text);
        break;
    case TemplateEscape::Js:
        AppendJsEscaped(out, text);
        break;
    case TemplateEscape::None:
        out.append(text);
        break;
    }
}

std::string PercentEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            // Works on bytes, not characters: a space gives %20, and the UTF-8 pair C3 A9 gives
            // %C3%A9.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
