/*
 * Converts between bytes and padded Base64 text. The pointer and string overloads share the same
 * steps: work out the exact length, get room for it plus a zero, then let encodeInto or decodeInto
 * fill it. decodedLength validates the whole text before a byte is written, and decodeInto relies
 * on that without checking again.
 */
#include "web/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

// Inverts kAlphabet at compile time. '=' stays kInvalid, so padding has to be handled apart from
// the table.
constexpr std::array<uint8_t, 256> makeDecodeTable()
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = makeDecodeTable();

size_t encodedLength(size_t len)
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    return (len + 2) / 3 * 4;
}

void encodeInto(const unsigned char* src, size_t len, char* out)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        // Missing bytes of a short last group count as zero bits. The single byte 0x4D yields the
        // values 19 and 16, then two pads: "TQ==".
        const uint32_t b0 = src[i];
        const uint32_t b1 = i + 1 < len ? src[i + 1] : 0;
        const uint32_t b2 = i + 2 < len ? src[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = 0;
}

// Decoded length of a well-formed text, or nothing when the text is not Base64.
std::optional<size_t> decodedLength(const char* src, size_t len)
{
    if (len % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (len >= 1 && src[len - 1] == '=') ++pad;
    if (len >= 2 && src[len - 2] == '=') ++pad;
    if (pad == 1 && src[len - 1] != '=') return std::nullopt;  // "x=y" is no padding
    // Skips only the counted padding, so an '=' further forward, as in "a===", is caught as
    // invalid.
    for (size_t i = 0; i < len - pad; ++i)
        if (kDecode[static_cast<unsigned char>(src[i])] == kInvalid) return std::nullopt;
    // Eight characters with one '=' carry 8 / 4 * 3 - 1 = 5 bytes.
    return len / 4 * 3 - pad;
}

void decodeInto(const char* src, size_t len, size_t outLen, unsigned char* out)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = src[i + k];
            v = (v << 6) | (c == '=' ? 0u : kDecode[static_cast<unsigned char>(c)]);
        }
        const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        // outLen cuts off the zero bytes that padding adds to the last group.
        for (size_t k = 0; k < 3 && o < outLen; ++k) out[o++] = bytes[k];
    }
    out[o] = 0;
}

}  // namespace

char* base64_encode(const unsigned char* src, size_t len, size_t* outLen, char* out, size_t outSize)
{
    const size_t need = encodedLength(len);
    // The extra byte is for the closing zero. A caller that passed a buffer must compare the
    // returned pointer with it to know whether there is something to delete[].
    if (out == nullptr || outSize < need + 1) out = new char[need + 1];
    encodeInto(src, len, out);
    if (outLen) *outLen = need;
    return out;
}

unsigned char* base64_decode(const char* src, size_t len, size_t* outLen, unsigned char* out, size_t outSize)
{
    if (outLen) *outLen = 0;
    if (src == nullptr) return nullptr;
    const auto n = decodedLength(src, len);
    if (!n) return nullptr;
    if (out == nullptr || outSize < *n + 1) out = new unsigned char[*n + 1];
    decodeInto(src, len, *n, out);
    if (outLen) *outLen = *n;
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    const size_t n = encodedLength(bytes.size());
    std::string buf(n + 1, '\0');
    encodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), buf.data());
    // Drops the zero that encodeInto wrote at index n.
    buf.resize(n);
    return buf;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    const auto n = decodedLength(text.data(), text.size());
    if (!n) return std::nullopt;
    std::string buf(*n + 1, '\0');
    decodeInto(text.data(), text.size(), *n, reinterpret_cast<unsigned char*>(buf.data()));
    buf.resize(*n);
    return buf;
}
