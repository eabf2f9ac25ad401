// Text helpers of the portability layer, the same in the Linux and the Windows build.
#include "core/WindowsIndependent.h"

#include <algorithm>

char* myStrtok(char** cursor, char sep)
{
    char* piece = *cursor;
    if (!piece) return nullptr;
    char* end = std::strchr(piece, sep);
    if (end) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return piece;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // Walk the longer text in full so the time depends only on the lengths.
    const size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}
