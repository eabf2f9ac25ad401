/*
 * Builds the bytes a browser would send, with qrMessage() and streamRequestMessage() making the
 * payload and clientFrame() wrapping it in a WebSocket header, which can also be made deliberately
 * wrong.
 */
#pragma once
// Client-side WebSocket frames for tests: masked (or not) with any length encoding.
#include <cstdint>
#include <string>

namespace wstest {

inline std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true,
                               int forceLenBytes = 0)
{
    std::string f(1, char(first));
    const uint64_t n = payload.size();
    const uint8_t m = masked ? 0x80 : 0;
    // Without a forced size the shortest form wins: 20001 bytes, masked, start their length as fe
    // 4e 21. Extended lengths go out high byte first.
    if (forceLenBytes == 8 || (forceLenBytes == 0 && n > 65535)) {
        f += char(m | 127);
        for (int i = 7; i >= 0; --i) f += char(n >> (8 * i));
    } else if (forceLenBytes == 2 || n > 125) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(m | n);
    }
    // A fixed key keeps the frames repeatable; the receiver undoes the XOR with the same four
    // bytes.
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// A QRPLAY message: the length field, then the body.
inline std::string qrMessage(const std::string& body)
{
    std::string m(4, '\0');
    for (int i = 0; i < 4; ++i) m[size_t(i)] = char(uint32_t(body.size()) >> (8 * (3 - i)));
    return m + body;
}

inline std::string streamRequestMessage(const std::string& name)
{
    // The name is a nested message with its own length, so "front" gives a body of 2 + 4 + 5 = 11
    // bytes and 15 in total.
    std::string body = "\x02\x01";
    body += qrMessage(name);
    return qrMessage(body);
}

}  // namespace wstest
