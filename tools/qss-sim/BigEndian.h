// Big-endian integer helpers for QRPLAY frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qsim {

inline void putU8(std::string& out, uint8_t v)
{
    out.push_back(static_cast<char>(v));
}

inline void putU16(std::string& out, uint16_t v)
{
    putU8(out, static_cast<uint8_t>(v >> 8));
    putU8(out, static_cast<uint8_t>(v));
}

inline void putU32(std::string& out, uint32_t v)
{
    putU16(out, static_cast<uint16_t>(v >> 16));
    putU16(out, static_cast<uint16_t>(v));
}

inline uint8_t getU8(std::string_view in, size_t at)
{
    return static_cast<uint8_t>(in[at]);
}

inline uint16_t getU16(std::string_view in, size_t at)
{
    return static_cast<uint16_t>((getU8(in, at) << 8) | getU8(in, at + 1));
}

inline uint32_t getU32(std::string_view in, size_t at)
{
    return (static_cast<uint32_t>(getU16(in, at)) << 16) | getU16(in, at + 2);
}

// Writes a 4-byte length followed by the text: the QRPLAY string field.
inline void putString(std::string& out, std::string_view text)
{
    putU32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

}  // namespace qsim
