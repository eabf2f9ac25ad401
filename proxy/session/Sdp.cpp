/*
 * Builds SDP text line by line in the caller's buffer. WriteSessionPart empties the text and must
 * run first; the Append functions then add media sections behind what is there, through line(),
 * which finds the end by the terminator. No position or error is kept between calls, so the caller
 * is not told when a line is dropped.
 */
#include "session/Sdp.h"

#include "core/WindowsIndependent.h"

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sdp {

namespace {

// Appends one CRLF-terminated line, or nothing when it would not fit.
void line(char* sdp, size_t cap, const char* fmt, ...) PRINTF_FORMAT(3, 4);
void line(char* sdp, size_t cap, const char* fmt, ...)
{
    if (cap == 0) return;
    size_t used = strnlen(sdp, cap);
    // Without a terminator inside cap there is no end to append to.
    if (used >= cap) return;
    char tmp[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(tmp, sizeof tmp - 2, fmt, ap);
    va_end(ap);
    // Up to 1021 characters pass, which leaves room in tmp for the CRLF; longer text is dropped,
    // not cut.
    if (n < 0 || size_t(n) >= sizeof tmp - 2) return;
    tmp[n++] = '\r';
    tmp[n++] = '\n';
    // Equality is refused too, because the terminator needs one more byte.
    if (used + size_t(n) >= cap) return;
    std::memcpy(sdp + used, tmp, size_t(n));
    sdp[used + size_t(n)] = 0;
}

const char* videoEncodingName(int videoCodec)
{
    switch (videoCodec) {
    case 1:
        return "H264";
    case 2:
        return "H265";
    case 0:
        return "WTF!";
    default:
        return "";
    }
}

}  // namespace

uint64_t VersionNow()
{
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr uint64_t EPOCH_1601 = 11644473600ULL;
    auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    // One second is 1000000 / 100 = 10000 units, the same factor that scales the epoch offset
    // below.
    uint64_t units = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(sinceUnix).count()) / 100;
    return units + EPOCH_1601 * 10000;
}

void WriteSessionPart(char* sdp, size_t cap, int clientSock, int qssSock, uint64_t version, const char* host)
{
    if (cap == 0) return;
    sdp[0] = 0;
    line(sdp, cap, "v=0");
    // The two socket numbers run together into one id: 12 and 34 give 1234.
    line(sdp, cap, "o=QProxy %d%d %" PRIu64 " IN IP4 %s", clientSock, qssSock, version, host);
    line(sdp, cap, "s=Quorvel Proxy");
    line(sdp, cap, "c=IN IP4 0.0.0.0");
    line(sdp, cap, "t=0 0");
    line(sdp, cap, "a=control:*");
}

void AppendVideo(char* sdp, size_t cap, int pt, int videoCodec, const char* profileLevelId,
                 const char* spropParameterSets)
{
    line(sdp, cap, "m=video 0 RTP/AVP %d", pt);
    line(sdp, cap, "a=control:video");
    line(sdp, cap, "a=rtpmap:%d %s/90000", pt, videoEncodingName(videoCodec));
    if (videoCodec == 1)
        line(sdp, cap, "a=fmtp:%d profile-level-id=%s;packetization-mode=1;sprop-parameter-sets=%s", pt,
             profileLevelId, spropParameterSets);
}

void AppendAudio(char* sdp, size_t cap, int pt, int32_t audioCodec, int32_t& clockKHz)
{
    line(sdp, cap, "m=audio 0 RTP/AVP %d", pt);
    // Values below 8, negative ones included, are announced as AMR. Values above 11 get no rtpmap
    // line and leave clockKHz as the caller set it.
    if (audioCodec < 8) {
        line(sdp, cap, "a=rtpmap:%d AMR/8000/12.1", pt);
        clockKHz = 8;
    } else if (audioCodec == 8 || audioCodec == 9) {
        line(sdp, cap, "a=rtpmap:%d PCM%c/8000", pt, audioCodec == 8 ? 'A' : 'U');
        clockKHz = 8;
    } else if (audioCodec == 10 || audioCodec == 11) {
        line(sdp, cap, "a=rtpmap:%d opus/48000/2", pt);
        if (audioCodec == 11) line(sdp, cap, "a=fmtp:%d sprop-stereo=1", pt);
        clockKHz = 48;
    }
    line(sdp, cap, "a=control:audio");
}

void AppendData(char* sdp, size_t cap, int pt)
{
    line(sdp, cap, "m=application 0 RTP/AVP %d", pt);
    line(sdp, cap, "a=rtpmap:%d smpte336m/1000", pt);
    line(sdp, cap, "a=control:mdata");
}

}  // namespace sdp
