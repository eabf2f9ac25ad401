/*
 * Computes a SHA-1 digest in one call. SHA1 passes whole 64-byte blocks straight from the input to
 * compress, then builds the padded end in a local buffer and compresses that too. The five words
 * of h carry the state from block to block, so the blocks must be taken in order.
 */
#include "websocket/sha1.h"

#include <cstring>

namespace {

uint32_t rotl(uint32_t v, int n)
{
    // n must stay within 1 to 31, since shifting by 32 is undefined; the calls here use 1, 5 and
    // 30.
    return (v << n) | (v >> (32 - n));
}

void compress(uint32_t h[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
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
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Added to the old state, not stored over it: this chains the block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void SHA1(const void* data, unsigned long len, unsigned char out[SHA1_DIGEST_SIZE])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* p = static_cast<const uint8_t*>(data);
    unsigned long left = len;
    for (; left >= 64; left -= 64, p += 64) compress(h, p);

    // Last block(s): the rest, 0x80, zeros, the bit length big-endian.
    uint8_t tail[128] = {};
    if (left) std::memcpy(tail, p, left);
    tail[left] = 0x80;
    // The 0x80 and the length take 9 bytes. A rest of 55 just fills one block; 56 needs a second.
    const size_t tailLen = left < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = uint8_t(bits >> (8 * i));
    compress(h, tail);
    if (tailLen == 128) compress(h, tail + 64);

    for (int i = 0; i < 5; ++i) {
        out[4 * i] = uint8_t(h[i] >> 24);
        out[4 * i + 1] = uint8_t(h[i] >> 16);
        out[4 * i + 2] = uint8_t(h[i] >> 8);
        out[4 * i + 3] = uint8_t(h[i]);
    }
}
