// Where a track's RTP packets go: its interleaved channel on the RTSP
// connection, the client's UDP port through the shared UDP socket, or nowhere
// before SETUP. Holds the track's sender state for the packets of one message.
#pragma once

#include <cstdio>

#include "core/LogUnit.h"
#include "core/UdpSocket.h"
#include "core/mySoc.h"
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
        if (t.clientPort > 0)
            snprintf(udpDest_, sizeof udpDest_, "%s:%d", s.connectionAddr, int(t.clientPort));
    }
    // The sequence number lives in the track between messages.
    ~MediaRoute() { t_.sequence = stream.sequence; }
    MediaRoute(const MediaRoute&) = delete;
    MediaRoute& operator=(const MediaRoute&) = delete;

    bool established() const { return t_.clientPort == -1 || t_.clientPort > 0; }

    // One send per packet: the socket lock keeps each packet whole between
    // replies that the receive thread writes on the same connection.
    void send(rtp::Packet p)
    {
        const char* data = reinterpret_cast<const char*>(p.data());
        if (t_.clientPort == -1)
            sendInterleaved(data, int(p.size()));
        else if (t_.clientPort > 0)
            UDPSend(data, udpDest_, int(p.size()));
        // clientPort 0: never set up; dropped rather than sent to a default port.
    }

    rtp::Stream stream;

private:
    // A packet that did not go out whole (the send timed out on a player that stopped
    // reading, or failed) leaves the player's RTP framing broken for good: the connection
    // is shut down, not closed, since its receive thread owns the descriptor; that thread
    // then sees the connection end and ends the session.
    void sendInterleaved(const char* data, int len)
    {
        if (s_.clientSendBroken) return;
        int err = 0;
        const int sent = SafeSend(&s_.clientSoc, data, len, true, &err);
        if (sent == len) return;
        s_.clientSendBroken = true;
        int sock;
        {
            CriticalSectionGuard guard(s_.clientSoc.lock);
            sock = s_.clientSoc.sock;
        }
        SafeShutdown(&s_.clientSoc, SD_BOTH);
        logger.lprintf(LogUnit::LOG_INFO,
                       "s%5d RTP send incomplete (%d of %d bytes, error %d), connection shut down\r\n", sock,
                       sent, len, err);
    }

    Session& s_;
    Track& t_;
    char udpDest_[64] = {};
};
