// Where a track's RTP packets go: its interleaved channel on the RTSP
// connection, the client's UDP port through the shared UDP socket, or nowhere
// before SETUP. Holds the track's sender state for the packets of one message.
#pragma once

#include <cstdio>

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
            SafeSend(&s_.clientSoc, data, int(p.size()), true);
        else if (t_.clientPort > 0)
            UDPSend(data, udpDest_, int(p.size()));
        // clientPort 0: never set up; dropped rather than sent to a default port.
    }

    rtp::Stream stream;

private:
    Session& s_;
    Track& t_;
    char udpDest_[64] = {};
};
