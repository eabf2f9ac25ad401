// The one way to copy text into a fixed-size, NUL-terminated field:
// the copy is cut to the field's width minus one and always terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

inline size_t copyField(char* dst, size_t size, std::string_view src)
{
    if (size == 0) return 0;
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n) std::memmove(dst, src.data(), n);
    dst[n] = 0;
    return n;
}

template <size_t N> inline size_t copyField(char (&dst)[N], std::string_view src)
{
    return copyField(dst, N, src);
}

// Appends src to the NUL-terminated text already in dst, cutting at the field's end.
inline size_t appendField(char* dst, size_t size, std::string_view src)
{
    const size_t used = strnlen(dst, size);
    if (used >= size) return 0;
    return copyField(dst + used, size - used, src);
}

template <size_t N> inline size_t appendField(char (&dst)[N], std::string_view src)
{
    return appendField(dst, N, src);
}
