/*
 * Computes a SHA-1 digest in one call. sha1 runs the full 64-byte blocks straight from the input,
 * then a padded copy of the remainder, through compress, which updates the five-word state in
 * place; blocks must go in order because each starts from the state the last one left.
 */
#include "Sha1.h"

#include <string>

namespace qsim {
namespace {

// n must be 1 to 31; 0 would shift by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

// Reads exactly 64 bytes from block. Additions rely on unsigned wraparound modulo 2^32.
void compress(std::array<uint32_t, 5>& h, const uint8_t* block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
               (uint32_t{block[4 * i + 2]} << 8) | block[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        // The shift runs from e back to a so that each variable takes its neighbour's old value.
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view data)
{
    std::array<uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Holds the 0 to 63 bytes left after the last full block; it is empty when the size is a
    // multiple of 64.
    std::string tail(data.substr(data.size() - data.size() % 64));
    const size_t whole = data.size() - tail.size();
    for (size_t i = 0; i < whole; i += 64) compress(h, reinterpret_cast<const uint8_t*>(data.data()) + i);
    // The length is that of the message in bits, taken from data because tail is about to grow.
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // Padding leaves 8 bytes for the length. A 3-byte remainder fills one block; a 60-byte one
    // becomes 61, passes 56 and is padded to 120, giving two blocks.
    tail.push_back(static_cast<char>(0x80));
    while (tail.size() % 64 != 56) tail.push_back('\0');
    for (int i = 7; i >= 0; --i) tail.push_back(static_cast<char>(bits >> (8 * i)));
    for (size_t i = 0; i < tail.size(); i += 64)
        compress(h, reinterpret_cast<const uint8_t*>(tail.data()) + i);
    std::array<uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
    return out;
}

}  // namespace qsim
