/*
 * Handles the server side of WebSocket: the handshake key, incoming client messages and outgoing
 * frames. getFrame reads exactly the bytes each header announces, joins fragments in the caller's
 * buffer and answers pings and closes on its own. Its pongs go through makeFrame, which holds the
 * socket's lock for a complete frame, so they cannot land inside a frame that another thread sends
 * that way. After an error the read position may be inside a frame, so reading cannot resume
 * there.
 */
#include "websocket/webSocket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/WindowsIndependent.h"
#include "web/base64.h"
#include "websocket/sha1.h"

namespace ws {

namespace {

constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t KEY_BYTES = 16;

}  // namespace

std::string acceptKey(std::string_view key)
{
    if (key.size() > KEY_MAX) return {};
    char joined[80];
    // The precision is needed because a string_view has no closing zero. 43 key characters, 36 of
    // GUID and the zero fill joined exactly.
    const int n = std::snprintf(joined, sizeof joined, "%.*s%s", int(key.size()), key.data(), GUID);
    unsigned char digest[SHA1_DIGEST_SIZE];
    SHA1(joined, static_cast<unsigned long>(n), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool keyIsValid(std::string_view key)
{
    const auto bytes = base64_decode(key);
    // Sixteen bytes encode to 24 characters, so a valid key also passes the KEY_MAX test of
    // acceptKey.
    return bytes && bytes->size() == KEY_BYTES;
}

}  // namespace ws

namespace {

// Reads exactly len bytes (a frame split by TCP is normal). 1 when all came, 0 when the
// peer closed or the read failed first.
bool recvAll(int sock, void* out, size_t len)
{
    auto* p = static_cast<char*>(out);
    for (size_t got = 0; got < len;) {
        const ssize_t r = ::recv(sock, p + got, len - got, 0);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool sendControl(mySoc& s, int opcode, const unsigned char* payload, int len)
{
    // 0x80 sets FIN: control frames may not be fragmented.
    return makeFrame(0x80 | opcode, payload, len, s) >= 0;
}

bool isControl(int opcode)
{
    return opcode & 0x8;
}

bool isKnownOpcode(int opcode)
{
    return opcode <= ws::OP_BINARY || (opcode >= ws::OP_CLOSE && opcode <= ws::OP_PONG);
}

void unmask(unsigned char* p, uint64_t n, const unsigned char mask[4])
{
    // The mask starts over with each frame, so p must be the first payload byte of a frame, not of
    // the joined message.
    for (uint64_t i = 0; i < n; ++i) p[i] ^= mask[i & 3];
}

}  // namespace

int getFrame(char* buf, int& len, mySoc& s, int capacity)
{
    len = 0;
    const int sock = s.sock;
    // One byte is kept back for the NUL.
    const uint64_t room = capacity > 0 ? uint64_t(capacity) - 1 : 0;
    int first = -1;  // opcode of the message being joined
    if (capacity > 0) buf[0] = 0;
    for (;;) {
        unsigned char head[2];
        if (!recvAll(sock, head, 2)) return ws::ERR_FRAME;
        const bool fin = head[0] & 0x80;
        const int opcode = head[0] & 0x0F;
        const bool masked = head[1] & 0x80;
        uint64_t n = head[1] & 0x7F;

        // Handled before the mask and length checks, so a close is answered whatever its other
        // header bits say. Its payload is not read, and the reply carries none.
        if (opcode == ws::OP_CLOSE) {
            static const unsigned char closeFrame[2] = {0x88, 0x00};
            SafeSend(&s, reinterpret_cast<const char*>(closeFrame), 2, true);
            SafeShutdownclosesocket(&s, SD_BOTH);
            return ws::OP_CLOSE;
        }
        if (!masked || (head[0] & 0x70) || !isKnownOpcode(opcode)) return ws::ERR_FRAME;
        // Lengths 126 and 127 are refused here too, so a control frame never reaches the extended
        // length and always fits payload below.
        if (isControl(opcode) && (!fin || n > ws::CONTROL_MAX)) return ws::ERR_FRAME;
        // A continuation needs an open message, and a text or binary frame may only come when none
        // is open. Both legal cases make the two sides equal.
        if (!isControl(opcode) && (opcode == ws::OP_CONTINUATION) != (first >= 0)) return ws::ERR_FRAME;

        if (n == 126) {
            unsigned char ext[2];
            if (!recvAll(sock, ext, 2)) return ws::ERR_SHORT;
            // Big-endian: the bytes 0x01 0x2C mean 300.
            n = uint64_t(ext[0]) << 8 | ext[1];
        } else if (n == 127) {
            unsigned char ext[8];
            if (!recvAll(sock, ext, 8)) return ws::ERR_SHORT;
            if (ext[0] & 0x80) return ws::ERR_FRAME;
            n = 0;
            for (unsigned char b : ext) n = n << 8 | b;
        }
        unsigned char mask[4];
        // Must come before the payload is read into buf. len never exceeds room, so the
        // subtraction cannot wrap: with capacity 20000 and 15000 bytes joined, 4999 more are
        // accepted.
        if (!isControl(opcode) && n > room - uint64_t(len)) return ws::ERR_FRAME;
        if (!recvAll(sock, mask, 4)) return ws::ERR_SHORT;

        if (isControl(opcode)) {
            unsigned char payload[ws::CONTROL_MAX];
            if (!recvAll(sock, payload, size_t(n))) return ws::ERR_SHORT;
            unmask(payload, n, mask);
            if (opcode == ws::OP_PING && !sendControl(s, ws::OP_PONG, payload, int(n))) return ws::ERR_SHORT;
            if (first < 0) return opcode;
            continue;  // a control frame between the fragments of a message
        }

        auto* at = reinterpret_cast<unsigned char*>(buf) + len;
        if (!recvAll(sock, at, size_t(n))) {
            // Ends the text before the broken fragment, whose bytes are still masked and not
            // counted in len.
            buf[len] = 0;
            return ws::ERR_SHORT;
        }
        unmask(at, n, mask);
        len += int(n);
        buf[len] = 0;
        // Continuations carry opcode 0, so the message type has to be kept from the first frame.
        if (first < 0) first = opcode;
        if (fin) return first;
    }
}

int makeFrame(int firstByte, const unsigned char* data, int len, mySoc& s)
{
    if (len < 0) return -1;
    unsigned char head[10];
    size_t headLen;
    head[0] = uint8_t(firstByte);
    if (len <= 125) {
        head[1] = uint8_t(len);
        headLen = 2;
    } else if (len <= 65535) {
        head[1] = 126;
        head[2] = uint8_t(len >> 8);
        head[3] = uint8_t(len);
        headLen = 4;
    } else {
        head[1] = 127;
        const uint64_t n = uint64_t(len);
        for (int i = 0; i < 8; ++i) head[2 + i] = uint8_t(n >> (8 * (7 - i)));
        headLen = 10;
    }

    iovec parts[2] = {{head, headLen}, {const_cast<unsigned char*>(data), size_t(len)}};
    const size_t total = headLen + size_t(len);
    bool whole = true;
    {
        CriticalSectionGuard guard(s.lock);
        if (s.sock < 0) return -1;
        msghdr m{};
        m.msg_iov = parts;
        // Without data the empty second entry is left out.
        m.msg_iovlen = len > 0 ? 2 : 1;
        for (size_t sent = 0; sent < total;) {
            const ssize_t r = ::sendmsg(s.sock, &m, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                whole = false;
                break;
            }
            sent += size_t(r);
            // Step the vector past what went out.
            size_t done = size_t(r);
            while (done && m.msg_iovlen) {
                // A send may take only part. With a 4-byte header, 300 data bytes and r = 104, the
                // header entry is used up and the data entry moves on by 100, leaving 200.
                iovec& v = m.msg_iov[0];
                const size_t step = done < v.iov_len ? done : v.iov_len;
                v.iov_base = static_cast<char*>(v.iov_base) + step;
                v.iov_len -= step;
                done -= step;
                if (v.iov_len == 0) {
                    ++m.msg_iov;
                    --m.msg_iovlen;
                }
            }
        }
        // Shuts down without closing: a thread waiting in recv wakes up, and the descriptor stays
        // valid for whoever closes it.
        if (!whole) ::shutdown(s.sock, SHUT_RDWR);
    }
    return whole ? int(total) : -1;
}
