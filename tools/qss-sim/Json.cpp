/*
 * Encodes arbitrary bytes as text for the record, as a quoted JSON string or as two lower-case hex
 * digits per byte.
 */
#include "Json.h"

#include <cstdio>

namespace qsim {

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up could be negative and print as more than four hex
        // digits.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c > 0x7E) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string hexBytes(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace qsim
