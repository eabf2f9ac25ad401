// PACKET_DATA messages to RTP: interleaved on the RTSP connection or datagrams
// from the shared UDP socket, headers written in place in front of each piece.
#include <cstdio>
#include <cstring>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "session/MediaRoute.h"
#include "upstream/IntraSync.h"
#include "upstream/QrFrame.h"
#include "upstream/QrMessages.h"
#include "upstream/qrproto.h"

namespace {

constexpr size_t kDataHeader = 14;  // length, type, stream id, timestamp, payload length

constexpr int kAudioTrack = 1;
constexpr int kVideoTrack = 2;

void sendParameterSets(Session& s, MediaRoute& route, uint32_t timestamp)
{
    Track& t = s.tracks[kVideoTrack];
    for (std::vector<unsigned char>& set : t.paramSets) {
        if (set.size() <= rtp::kPayloadHeadroom) continue;
        uint8_t* nal = set.data() + rtp::kPayloadHeadroom;
        const rtp::Packet p =
            rtp::frameInPlace(route.stream, nal, set.size() - rtp::kPayloadHeadroom, false, timestamp);
        if (!p.empty()) route.send(p);
    }
}

void requestIntraWhenDue(Session& s)
{
    const RTSPHeader& r = s.request;
    // The key only matters until the session holds its unit.
    char key[sizeof r.source + sizeof r.server + 16] = {};
    if (!s.intraSync) {
        snprintf(key, sizeof key, "%s%s%d", r.source, r.server, int(r.serverPort));
        _strlwr(key);
    }
    if (!intraSyncNow(key, s.intraSync, uint32_t(r.intraMs))) return;
    uint8_t frame[8];
    const size_t n = qr::BuildCommand(frame, sizeof frame, qr::INTRA_REQUEST_MSG);
    if (n) s.QSendFrame(frame, n);
}

void sendAudio(Session& s, uint8_t* m, size_t payload, uint32_t timestampMs)
{
    Track& t = s.tracks[kAudioTrack];
    t.rtpTimestamp = timestampMs * uint32_t(t.clockKHz) + t.timestampOffset;
    MediaRoute route(s, t, config.basePayloadType + 1);
    // Prefix and header go over the message header and the 2 spare bytes before it.
    const rtp::Packet p = rtp::frameInPlace(route.stream, m + kDataHeader, payload, true, t.rtpTimestamp);
    if (!p.empty()) route.send(p);
}

void sendVideo(Session& s, uint8_t* m, size_t payload, uint32_t timestampMs)
{
    Track& t = s.tracks[kVideoTrack];
    const uint32_t ts90 = timestampMs * 90u;
    if (ts90 == 0)
        logger.lprintf(LogUnit::LOG_INFO, "Timestamp %d + %d = %d\r\n", 0, int(t.timestampOffset),
                       int(t.timestampOffset));
    t.rtpTimestamp = ts90 + t.timestampOffset;
    s.sdp[0] = 0;

    MediaRoute route(s, t, config.basePayloadType + 2);
    const auto codec = static_cast<rtp::VideoCodec>(t.videoCodec);
    rtp::NalOptions opt;
    opt.codec = codec;
    opt.fragSize = size_t(config.fragSize > 0 ? config.fragSize : 1);
    opt.timestamp = t.rtpTimestamp;
    const auto send = [&route](rtp::Packet p) { route.send(p); };

    const size_t end = kDataHeader + payload;
    size_t pos = kDataHeader;
    bool intra = false;
    bool firstUnit = true;
    while (!opt.lastOfAccessUnit && pos + qr::LENGTH_FIELD <= end) {
        const size_t left = end - pos;  // this unit's length field included
        size_t len = qr::getBE32(m + pos);
        if (left - qr::LENGTH_FIELD <= len) {
            opt.lastOfAccessUnit = true;
            len = left - qr::LENGTH_FIELD;  // a unit never reaches past the payload
        }
        uint8_t* nal = m + pos + qr::LENGTH_FIELD;
        if (len > 0 && rtp::isIntraNal(codec, nal[0]) && !intra) {
            intra = true;
            if (config.prefixSpsPps) sendParameterSets(s, route, t.rtpTimestamp);
        }
        if (firstUnit) {
            firstUnit = false;
            requestIntraWhenDue(s);
        }
        rtp::packetizeNal(route.stream, nal, len, opt, send);
        pos += qr::LENGTH_FIELD + len;
    }
    route.flush();

    if (intra && strstr(s.request.query, "snapshot")) {
        // A snapshot stream ends after its first intra frame. Only shut the connection down:
        // its receive thread owns the descriptor and closes it, so no other thread can ever
        // read through a descriptor number that has been closed and reused meanwhile.
        SafeShutdown(&s.clientSoc, SD_BOTH);
    }
    s.lastDataTime = timeGetTime();
}

}  // namespace

void Session::QProcessData(char* message, uint32_t bodyLength, bool introFrame)
{
    if (request.intro[0] && !dataSeen) {
        dataSeen = true;
        QInsertIntro();
    } else {
        dataSeen = true;
    }
    auto* m = reinterpret_cast<uint8_t*>(message);
    const size_t end = qr::LENGTH_FIELD + size_t(bodyLength);
    if (end < kDataHeader) return;
    // The announced payload never reaches past the message.
    const size_t payload = std::min<size_t>(qr::getBE32(m + 10), end - kDataHeader);
    if (payload == 0) return;
    const uint8_t streamId = m[5];
    const uint32_t timestampMs = qr::getBE32(m + 6);

    if (introFrame || streamId == tracks[kVideoTrack].videoStreamId)
        sendVideo(*this, m, payload, timestampMs);
    else if (streamId == tracks[kAudioTrack].audioStreamId)
        sendAudio(*this, m, payload, timestampMs);
}

bool Session::LinkMayBePolled() const
{
    // Not a snapshot: it shuts the connection down after its first intra frame.
    return protocolMode == 0 && !onvifRequest && dataSeen && !clientSendBroken &&
           tracks[kVideoTrack].clientPort != 0 && !strstr(request.query, "snapshot");
}

// Packets that did not all go out whole (the send timed out on a player that stopped
// reading, or failed) leave the player's RTP framing broken for good: the connection is
// shut down, not closed, since its receive thread owns the descriptor; that thread then
// sees the connection end and ends the session.
void Session::ClientSendFailed(long long sent, size_t bytes, int err)
{
    clientSendBroken = true;
    viewer.ending(metrics::End::SendFailure);
    int sock;
    {
        CriticalSectionGuard guard(clientSoc.lock);
        sock = clientSoc.sock;
    }
    SafeShutdown(&clientSoc, SD_BOTH);
    logger.lprintf(LogUnit::LOG_INFO,
                   "s%5d RTP send incomplete (%lld of %zu bytes, error %d), connection shut down\r\n", sock,
                   sent, bytes, err);
}

void Session::SendHeldMedia()
{
    size_t sent = 0, left = 0;
    int err = 0;
    if (SafeSendPending(&clientSoc, &sent, &left, &err) || clientSendBroken) return;
    ClientSendFailed(sent > 0 ? (long long)sent : -1, sent + left, err);
}
