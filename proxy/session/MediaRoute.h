// Where a track's RTP packets go: its interleaved channel on the RTSP
// connection, the client's UDP port through the shared UDP socket, or nowhere
// before SETUP. Holds the track's sender state and the packets of one message.
#pragma once

#include <cstdio>

#include "core/LogUnit.h"
#include "core/UdpSocket.h"
#include "core/mySoc.h"
#include "session/PacketBatch.h"
#include "session/RtpPacketizer.h"
#include "session/Session.h"

class MediaRoute {
public:
    MediaRoute(Session& s, Track& t, int payloadType) : s_(s), t_(t)
    {
        stream.payloadType = uint8_t(payloadType);
        stream.ssrc = t.ssrc;
        stream.sequence = t.sequence;
        stream.channel = t.clientPort == -1 ? t.channel : -1;
        // Resolved once per port the player set up, not per message.
        if (t.clientPort > 0 && t.udpToPort != t.clientPort) {
            char dest[64];
            snprintf(dest, sizeof dest, "%s:%d", s.connectionAddr, int(t.clientPort));
            t.udpToPort = UDP_Resolve(dest, t.udpTo) ? t.clientPort : 0;
        }
    }
    // The sequence number lives in the track between messages.
    ~MediaRoute()
    {
        flush();
        t_.sequence = stream.sequence;
    }
    MediaRoute(const MediaRoute&) = delete;
    MediaRoute& operator=(const MediaRoute&) = delete;

    // clientPort 0: never set up; packets are dropped rather than sent to a default port.
    bool established() const { return t_.clientPort == -1 || t_.clientPort > 0; }

    // Gathers the packets of one message; they leave together on flush() (or when the
    // batch is full, or when the route ends).
    void send(rtp::Packet p)
    {
        if (!established() || p.empty()) return;
        if (batch_.full()) flush();
        batch_.add(p);
    }

    // One vectored send on the connection, or one sendmmsg on the shared UDP socket.
    void flush()
    {
        if (batch_.empty()) return;
        s_.viewer.sent(batch_.bytes(), batch_.packets());
        if (t_.clientPort == -1)
            sendInterleaved();
        else if (t_.udpToPort == t_.clientPort) {
            const std::span<mmsghdr> d = batch_.datagrams(true);
            UDPSendMany(d.data(), int(d.size()), t_.udpTo);
        }
        batch_.clear();
    }

    rtp::Stream stream;

private:
    // From a link poller thread the send never waits: what does not fit is kept whole for
    // the next sender on the connection. Media that did not go out breaks the connection.
    void sendInterleaved()
    {
        if (s_.clientSendBroken) return;
        int err = 0;
        const std::span<const iovec> iov = batch_.iovecs();
        const ssize_t sent = s_.mediaSendsMayNotWait
                                 ? SafeSendvOrKeep(&s_.clientSoc, iov.data(), int(iov.size()), &err)
                                 : SafeSendv(&s_.clientSoc, iov.data(), int(iov.size()), &err);
        if (sent == ssize_t(batch_.bytes())) return;
        s_.ClientSendFailed(sent, batch_.bytes(), err);
    }

    Session& s_;
    Track& t_;
    PacketBatch batch_;
};
