/*
 * Serializes each outgoing request into the caller's buffer through a FrameWriter, which remembers
 * the first write that does not fit and makes finish() return 0. Length limits are checked before
 * anything is written. The encoder requests share one head from encoderHead and append their own
 * mode or action byte and date or file data.
 */
#include "upstream/QrMessages.h"

#include "upstream/QrDateRange.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

namespace qr {

namespace {

// Leading decimal number of text at pos (0 when none or pos is past the end).
int numberAt(std::string_view text, size_t pos)
{
    // The bound on n stops before a tenth digit, so the int cannot overflow.
    int n = 0;
    for (size_t i = pos; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 100000000; ++i)
        n = n * 10 + (text[i] - '0');
    return n;
}

// Bytes 6 to 8 of every encoder request.
constexpr uint8_t ENCODER_HEAD[3] = {2, 18, 117};

FrameWriter encoderHead(uint8_t* out, size_t cap, uint8_t subType, std::string_view stream)
{
    // The writer is returned by value: the copy keeps the buffer pointer, position and failure
    // state, so the caller simply goes on appending.
    FrameWriter w(out, cap, ENCODER_MESSAGE);
    w.u8(subType).raw(ENCODER_HEAD, sizeof ENCODER_HEAD).str(stream);
    return w;
}

}  // namespace

size_t BuildAuthenticate(uint8_t* out, size_t cap, std::string_view user, std::string_view password,
                         std::string_view third, std::string_view created, std::string_view nonce)
{
    // A larger caller buffer does not raise the limit; an oversized login fails instead of being
    // cut.
    FrameWriter w(out, cap < REQUEST_BUFFER ? cap : REQUEST_BUFFER, AUTHENTICATE);
    w.str(user).str(password).str(third);
    if (!created.empty() && !nonce.empty()) w.str(created).str(nonce);
    return w.finish();
}

size_t BuildViewerType(uint8_t* out, size_t cap, uint8_t viewerType)
{
    return FrameWriter(out, cap, VIEWER_TYPE_MSG).u8(viewerType).finish();
}

uint8_t AnnouncedViewerType(uint8_t sessionViewerType, int64_t serverVersion)
{
    // The version must be strictly greater than the minimum; an equal one still gets the default.
    if (sessionViewerType != 0 && serverVersion > VIEWER_TYPE_MIN_VERSION) return sessionViewerType;
    return VIEWER_DEFAULT;
}

size_t BuildPlayerInfo(uint8_t* out, size_t cap, std::string_view version, std::string_view userAgent)
{
    constexpr std::string_view prefix = "QProxy.";
    // The 1 is the dot after the version. Version "1.2" gives 7 + 3 + 1 = 11, leaving 180
    // characters for the user agent.
    size_t fixed = prefix.size() + version.size() + 1;
    if (fixed > PLAYER_INFO_TEXT_MAX) return 0;
    userAgent = userAgent.substr(0, PLAYER_INFO_TEXT_MAX - fixed);
    FrameWriter w(out, cap, PLAYER_INFO);
    // The length is written by hand because the text is joined from four pieces; it must equal
    // their sum.
    w.be32(uint32_t(fixed + userAgent.size())).raw(prefix).raw(version).raw(".").raw(userAgent);
    return w.finish();
}

size_t BuildStreamRequest(uint8_t* out, size_t cap, std::string_view name)
{
    if (name.size() > STREAM_NAME_MAX) return 0;
    return FrameWriter(out, cap, STREAM_REQUEST).u8(1).str(name).finish();
}

size_t BuildCameraSelect(uint8_t* out, size_t cap, uint8_t camera)
{
    return FrameWriter(out, cap, PASS_THROUGH_V2).u8(PT_CAMERA).u8(1).u8(camera).finish();
}

size_t BuildProfileSelect(uint8_t* out, size_t cap, uint8_t profile)
{
    return FrameWriter(out, cap, PASS_THROUGH_V2).u8(PT_PROFILE).u8(1).u8(profile).finish();
}

size_t BuildPtzCommand(uint8_t* out, size_t cap, uint8_t p1, uint8_t p2, uint8_t p3)
{
    return FrameWriter(out, cap, PASS_THROUGH_V2).u8(PT_PTZ).u8(1).u8(p1).u8(p2).u8(p3).finish();
}

size_t BuildSnapshotRequest(uint8_t* out, size_t cap)
{
    return FrameWriter(out, cap, PASS_THROUGH_V2).u8(PT_SNAPSHOT).u8(1).finish();
}

size_t BuildCapabilitiesRequest(uint8_t* out, size_t cap)
{
    return FrameWriter(out, cap, PASS_THROUGH_V2).u8(PT_CAPABILITIES).u8(1).finish();
}

size_t BuildCommand(uint8_t* out, size_t cap, uint8_t type)
{
    return FrameWriter(out, cap, type).finish();
}

size_t BuildKeepAlive(uint8_t* out, size_t cap)
{
    return FrameWriter(out, cap, PLAYER_REPORT).zeros(8).finish();
}

size_t BuildEmptyFrame(uint8_t* out, size_t cap)
{
    // FrameWriter would add a type byte, so the bare length field is written directly.
    if (cap < LENGTH_FIELD) return 0;
    putBE32(out, 0);
    return LENGTH_FIELD;
}

size_t BuildDownloadRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view file)
{
    uint8_t mode = !file.empty() && file[0] == 'G' ? 5 : 3;
    if (!file.empty() && (file[0] == 'G' || file[0] == 'R')) file.remove_prefix(1);
    // Checked after the mode letter is removed, so that letter does not count. The body has 10
    // other bytes, at most 127 in all.
    if (stream.size() + file.size() > ENCODER_TEXT_MAX) return 0;
    FrameWriter w = encoderHead(out, cap, ENC_DOWNLOAD, stream);
    // The file text has no length field of its own; it runs to the end of the frame.
    w.u8(mode).raw(file);
    return w.finish();
}

size_t BuildPlaybackRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view file)
{
    if (stream.size() + file.size() > ENCODER_TEXT_MAX) return 0;
    // Any text other than the two keywords, even an empty one, means action 1.
    uint8_t action = file == "STOP" ? 0 : file == "PAUSE" ? 2 : 1;
    FrameWriter w = encoderHead(out, cap, ENC_PLAYBACK, stream);
    w.u8(action);
    // Action 0 ends the frame here. Pause still carries the date block, all zeros, because "PAUSE"
    // does not parse as a date and d keeps its defaults; an unreadable file name is sent the same
    // way.
    if (action != 0) {
        FileDate d;
        DateFromFileName(file, d);
        int extra = 0;
        // Only names with the underscore at index 8 carry this number: "20240131_123456_7" gives
        // 7. A 'C' at index 16 moves the digits to index 23. Only the low byte is sent.
        if (file.size() > 8 && file[8] == '_')
            extra = numberAt(file, file.size() > 16 && file[16] == 'C' ? 23 : 16);
        w.be16(uint16_t(d.year)).u8(uint8_t(d.month)).u8(uint8_t(d.day));
        w.u8(uint8_t(d.hour)).u8(uint8_t(d.minute)).u8(uint8_t(d.second)).u8(uint8_t(extra));
    }
    return w.finish();
}

size_t BuildFileListRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view range)
{
    // The range text is not counted, since it always becomes exactly 28 characters, sent without
    // the terminating zero.
    if (stream.size() > ENCODER_TEXT_MAX) return 0;
    char dr[DRANGE_LEN + 1];
    int mode = FillDRange(range, dr);
    FrameWriter w = encoderHead(out, cap, ENC_FILELIST, stream);
    w.u8(uint8_t(mode)).raw(dr, DRANGE_LEN);
    return w.finish();
}

}  // namespace qr
