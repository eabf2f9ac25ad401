#pragma once
// A Session whose client connection and upstream link are socket pairs: the test
// reads what the session sends the client and the frames it sends upstream.
#include <cstring>
#include <string>
#include <vector>

#include "SocketPair.h"
#include "core/FieldCopy.h"
#include "session/Session.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

class SessionPeers {
public:
    SessionPeers()
    {
        QRPROTO_PopulateNames();
        int c[2], u[2];
        makeSocketPair(c);
        makeSocketPair(u);
        s.clientSoc.sock = c[0];
        clientPeer = c[1];
        s.qssSoc.sock = u[0];
        upstreamPeer = u[1];
    }
    ~SessionPeers()
    {
        for (int sock : {int(s.clientSoc.sock), int(s.qssSoc.sock), clientPeer, upstreamPeer})
            if (sock >= 0) closeSocketOnly(SOCKET(sock));
    }

    // Everything that arrives within ms (stops early at peer close).
    static std::string drain(int fd, int ms = 50)
    {
        std::string out;
        char buf[4096];
        while (true) {
            if (!readableWithin(fd, ms)) break;
            const auto got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    std::string clientReceived(int ms = 50) { return drain(clientPeer, ms); }
    std::string upstreamReceived(int ms = 50) { return drain(upstreamPeer, ms); }

    // True when the session shut its client connection down.
    bool clientShutDown()
    {
        if (!readableWithin(clientPeer, 200)) return false;
        char c;
        return ::recv(clientPeer, &c, 1, 0) == 0;
    }

    // Hands one frame (type byte first, no length field) to the dispatcher the way the
    // upstream receiver does: in a buffer with room for a zero after the body.
    void deliver(const std::vector<uint8_t>& body)
    {
        std::vector<char> buf(16 + 4 + body.size() + 1 + 64);
        char* frame = buf.data() + 16;
        qr::putBE32(reinterpret_cast<uint8_t*>(frame), uint32_t(body.size()));
        std::memcpy(frame + 4, body.data(), body.size());
        s.ProcessQRPLAY(frame, uint32_t(body.size()));
    }

    Session s;
    int clientPeer = -1;
    int upstreamPeer = -1;
};

// Body builder: type byte, then big-endian fields.
struct Body {
    std::vector<uint8_t> b;
    explicit Body(uint8_t type) { b.push_back(type); }
    Body& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Body& be32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
        return *this;
    }
    Body& raw(const std::vector<uint8_t>& v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Body& str(const std::string& s)
    {
        be32(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Body& unit(const std::vector<uint8_t>& v) { return be32(uint32_t(v.size())).raw(v); }
    operator const std::vector<uint8_t>&() const { return b; }
};
