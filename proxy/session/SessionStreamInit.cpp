// Stream description from the streaming server: STREAM_INFO and SI_INIT into the
// session's tracks and SDP, and the intro clip played before the live stream.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/Sdp.h"
#include "session/Session.h"
#include "upstream/QrFrame.h"
#include "web/base64.h"

namespace {

// Intro headers are small frames; the data file holds frames up to the receive buffer.
constexpr size_t INTRO_HEADER_MAX = 100;
// Together with the 4-byte length field a frame takes at most 20000 bytes.
constexpr uint32_t INTRO_FRAME_MAX = 19996;
constexpr size_t INTRO_HEADROOM = 16;
// Bytes of a parameter set shown in the log line.
constexpr size_t NAL_LOG_MAX = 128;
constexpr size_t PARAM_SET_SPARE = 16;

// Intro names come from the URL: only plain names are used, so that a name can
// never reach outside the intro folder.
bool introPath(const char* intro, const char* ext, char (&path)[64])
{
    // The path is written before the name is checked because openIntro puts it in its log line for
    // refused names too.
    std::snprintf(path, sizeof path, "intro/%s.%s", intro, ext);
    if (intro[0] == 0) return false;
    for (const char* c = intro; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '_'))
            return false;
    return true;
}

// Lets each early return close the file; unique_ptr does not call the deleter for a null pointer,
// so fclose is never given one.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openIntro(const char* intro, const char* ext, char (&path)[64])
{
    File f(introPath(intro, ext, path) ? std::fopen(path, "rbe") : nullptr);
    if (!f) logger.lprintf(LogUnit::LOG_ERR, "Intro file \"%s\" does not exist\r\n", path);
    return f;
}

}  // namespace

// Puts every field of the track back to its default, including stream ids, parameter sets and
// timestamps. The index is not checked here.
void Session::ResetTrack(int index)
{
    tracks[index] = Track{};
}

// Keeps the server's message in saved, length field included, and loads the intro's counterpart
// into replacement. The result is the number of bytes loaded. With 0 the caller goes on with the
// server's message, and request.intro has been emptied so that no later step tries the intro
// again.
size_t Session::IntroHeader(const char* ext, uint8_t (&saved)[256], const char* msg, uint32_t n,
                            uint8_t (&replacement)[INTRO_HEADER_BUFFER])
{
    // The sum is made in size_t because n near the top of 32 bits would wrap to a small value.
    // With 256 bytes in saved, n may be 252 at most.
    if (size_t(n) + 4 > sizeof saved) {
        logger.lprintf(LogUnit::LOG_ERR, "Intro skipped: stream message of %u bytes too long to keep\r\n", n);
        request.intro[0] = 0;
        return 0;
    }
    std::memcpy(saved, msg, size_t(n) + 4);
    char path[64];
    File f = openIntro(request.intro, ext, path);
    if (!f) {
        request.intro[0] = 0;
        return 0;
    }
    size_t got = std::fread(replacement, 1, INTRO_HEADER_MAX, f.get());
    // A usable file holds at least the 4-byte length field and the type byte.
    if (got < 5) {
        logger.lprintf(LogUnit::LOG_ERR, "Intro file \"%s\" does not exist\r\n", path);
        request.intro[0] = 0;
        return 0;
    }
    return got;
}

// Starts the SDP text and records stream ids and codecs in the tracks. The media sections are
// appended by QProcessStreamInit, so this message has to be handled before SI_INIT.
void Session::QProcessStreamInfo(char* buf, uint32_t n)
{
    const uint8_t* msg = reinterpret_cast<const uint8_t*>(buf);
    size_t held = size_t(n) + 4;
    uint8_t intro[INTRO_HEADER_BUFFER];
    // Only the first STREAM_INFO is exchanged. When QInsertIntro replays the saved one, infoSeen
    // is already true and the server's own data is parsed.
    if (request.intro[0] && !infoSeen) {
        logger.lprintf(LogUnit::LOG_INFO, "Replacing Stream Info for Intro\r\n");
        if (size_t got = IntroHeader("info", savedInfo, buf, n, intro)) {
            msg = intro;
            held = got;
        }
    }
    infoSeen = true;
    sdp::WriteSessionPart(sdp, sizeof sdp, clientSoc.sock, qssSoc.sock, sdp::VersionNow(), request.host);

    qr::FrameReader r(msg, held);
    uint8_t count = 0, kind = 0;
    // Offset 5 is past the length field and the type byte. The kind of the first entry follows the
    // count; each later kind stands behind the entry before it.
    if (!r.seek(5) || !r.u8(count) || !r.u8(kind)) return;
    for (int i = 0; i < count; ++i) {
        // A video entry is an id and four 32-bit values, 17 bytes; an audio entry is an id and a
        // codec, 5 bytes.
        if (kind == 2) {
            uint8_t id;
            uint32_t v[4];
            if (!r.u8(id) || !r.be32(v[0]) || !r.be32(v[1]) || !r.be32(v[2]) || !r.be32(v[3])) return;
            Track& video = tracks[2];
            video.videoStreamId = id;
            video.videoKind = 2;
            for (int k = 0; k < 4; ++k) video.videoInfo[k] = int32_t(v[k]);
        } else if (kind == 1) {
            uint8_t id;
            uint32_t codec;
            if (!r.u8(id) || !r.be32(codec)) return;
            Track& audio = tracks[1];
            audio.audioStreamId = id;
            audio.audioKind = 1;
            audio.audioCodec = int32_t(codec);
        }
        // Also runs after the last entry. If the message ends there the function returns, with all
        // entries already stored.
        if (!r.u8(kind)) return;
    }
}

void Session::QProcessStreamInit(char* buf, uint32_t n)
{
    const uint8_t* msg = reinterpret_cast<const uint8_t*>(buf);
    size_t held = size_t(n) + 4;
    uint8_t intro[INTRO_HEADER_BUFFER];
    if (request.intro[0] && !initSeen) {
        logger.lprintf(LogUnit::LOG_INFO, "Replacing Stream init for Intro\r\n");
        if (size_t got = IntroHeader("init", savedInit, buf, n, intro)) {
            msg = intro;
            held = got;
        } else if (uint32_t info = qr::getBE32(savedInfo);
                   info != 0 && size_t(info) + 4 <= sizeof savedInfo) {
            // The intro is abandoned after its STREAM_INFO took the server's place: the server's
            // own description counts again (stream ids, audio), as it would have without an intro.
            char copy[sizeof savedInfo + 1];
            // request.intro is empty and infoSeen is true by now, so this call parses the copy as
            // it stands. It has to come before the media sections are added below, because it
            // writes the session part of the SDP.
            std::memcpy(copy, savedInfo, size_t(info) + 4);
            QProcessStreamInfo(copy, info);
        }
    }
    initSeen = true;

    Track& video = tracks[2];
    // This function runs a second time when the saved message is replayed after an intro, and the
    // clip's parameter sets must not mix with those of the live stream.
    video.paramSets.clear();
    video.videoCodec = 0;
    video.spropParameterSets[0] = 0;

    qr::FrameReader r(msg, held);
    uint8_t count = 0;
    if (r.seek(5)) r.u8(count);
    // Counting down tells how many units remain, which the three-unit test and the comma below
    // depend on.
    for (int left = count; left > 0; --left) {
        uint32_t len;
        const uint8_t* unit;
        if (!r.be32(len) || !r.bytes(len, unit)) break;

        // The unit is stored behind 16 zero bytes, so users of paramSets must skip PARAM_SET_SPARE
        // to reach its first byte.
        std::vector<unsigned char>& copy = video.paramSets.emplace_back(PARAM_SET_SPARE + len);
        std::memcpy(copy.data() + PARAM_SET_SPARE, unit, len);

        char hex[NAL_LOG_MAX * 3 + 1] = "";
        // Each byte prints as two digits and a blank, and the next one overwrites the terminator:
        // 128 bytes need 384 characters and one zero.
        for (size_t i = 0; i < len && i < NAL_LOG_MAX; ++i) std::snprintf(hex + 3 * i, 4, "%02X ", unit[i]);
        logger.lprintf(LogUnit::LOG_INFO, "NAL received HEX %s\r\n", hex);

        if (video.videoCodec == 0 && len > 0) {
            // In H.264 the low five bits of the first byte are the unit type, and 7 is a sequence
            // parameter set. The bytes 67 42 00 1F give 0x67 & 0x1F = 7 and the profile text
            // "42001F".
            if ((unit[0] & 0x1F) == 7 && len >= 4) {
                std::snprintf(video.profileLevelId, sizeof video.profileLevelId, "%02X%02X%02X", unit[1],
                              unit[2], unit[3]);
                video.videoCodec = 1;
            } else if (left == 3) {
                // A VPS, SPS, PPS triple.
                video.videoCodec = 2;
                copyField(video.profileLevelId, "H.265");
            }
        }

        // A parameter set whose text does not fit is left out whole.
        std::string piece = base64_encode(std::string_view(reinterpret_cast<const char*>(unit), len));
        if (left > 1) piece += ',';
        size_t used = std::strlen(video.spropParameterSets);
        // The strict comparison leaves room for the terminating zero.
        if (used + piece.size() < sizeof video.spropParameterSets)
            appendField(video.spropParameterSets, piece);
    }
    logger.lprintf(LogUnit::LOG_INFO, "Profile '%s' NAL recoded base64 %s\r\n", video.profileLevelId,
                   video.spropParameterSets);

    // On the replay after an intro this is one past the clip's last RTP timestamp.
    video.timestampOffset = video.rtpTimestamp + 1;
    AddVideoToSDP();
    Track& audio = tracks[1];
    if (audio.audioStreamId != 0) {
        audio.timestampOffset = audio.rtpTimestamp + 1;
        AddAudioToSDP();
    }
    if (config.gpsMode) AddDataToSDP();
    // Set by the client thread when its DESCRIBE went upstream.
    if (__atomic_load_n(&describePending, __ATOMIC_ACQUIRE)) SendDESCRIBE();
}

// Feeds the clip through QProcessData as if it had arrived from the server, then replays the saved
// STREAM_INFO and SI_INIT so that tracks and SDP describe the live stream again.
void Session::QInsertIntro()
{
    logger.lprintf(LogUnit::LOG_INFO, ">>> Inserting Intro Data \r\n");
    char path[64];
    File f = openIntro(request.intro, "data", path);
    if (!f) {
        request.intro[0] = 0;
        logger.lprintf(LogUnit::LOG_INFO, "<<< Done Inserting Intro \r\n");
        return;
    }
    std::unique_ptr<char[]> store(new char[INTRO_HEADROOM + 4 + INTRO_FRAME_MAX + 1]);
    char* frame = store.get() + INTRO_HEADROOM;
    for (;;) {
        // The file is a row of frames, each a 4-byte big-endian length and its body. A short read,
        // a zero length or one above the limit simply ends the clip.
        if (std::fread(frame, 1, 4, f.get()) != 4) break;
        uint32_t len = qr::getBE32(reinterpret_cast<uint8_t*>(frame));
        if (len == 0 || len > INTRO_FRAME_MAX) break;
        if (std::fread(frame + 4, 1, len, f.get()) != len) break;
        QProcessData(frame, len, true);
        // The video clock runs at 90 kHz, so dividing by 90 gives milliseconds: 450000 is 5000 ms.
        // The frame that passes the limit has already been sent.
        if (tracks[2].rtpTimestamp / 90 > uint32_t(config.introDurationMs)) break;
    }
    f.reset();
    logger.lprintf(LogUnit::LOG_INFO, ">>> Resending original INFO & INIT \r\n");

    // Replayed from copies: handlers may write a zero after the body.
    char copy[sizeof savedInfo + 1];
    for (auto [saved, isInfo] : {std::pair{savedInfo, true}, std::pair{savedInit, false}}) {
        uint32_t n = qr::getBE32(saved);
        // A zero length means that no message was kept. saved is a plain pointer here, so the
        // limit is taken from savedInfo; IntroHeader accepts only 256-byte arrays, hence savedInit
        // has the same size.
        if (n == 0 || size_t(n) + 4 > sizeof savedInfo) continue;
        std::memcpy(copy, saved, size_t(n) + 4);
        if (isInfo)
            QProcessStreamInfo(copy, n);
        else
            QProcessStreamInit(copy, n);
    }
    logger.lprintf(LogUnit::LOG_INFO, "<<< Done Inserting Intro \r\n");
}
