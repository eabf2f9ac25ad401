// Stream and camera requests: STREAM_REQUEST with the camera and profile
// selections, one-byte commands, PTZ, snapshot and capabilities, keep-alive.
#include <cstring>

#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/QrMessages.h"
#include "upstream/qrproto.h"

// The result speaks for the stream request alone; a failed camera or profile selection is not
// reported.
bool Session::QSendStreamRequest(const char* name)
{
    uint8_t msg[qr::REQUEST_BUFFER];
    size_t len = qr::BuildStreamRequest(msg, sizeof msg, name);
    // Leaving here keeps the selections below from going out without the stream request they
    // belong to.
    if (len == 0) {
        logger.lprintf(LogUnit::LOG_ERR, "Stream name to request is too long.\r\n");
        return false;
    }
    bool sent = QSendFrame(msg, len);
    // Camera 0 sends no selection, whereas profile 0 is a real choice and only a negative profile
    // means none.
    if (request.cam > 0) QSendCameraSelect(uint8_t(request.cam));
    if (request.profile >= 0) QSendProfileSelect(uint8_t(request.profile));
    return sent;
}

// PLAY, TEARDOWN and the stream list pass their type byte through here.
bool Session::QSendCommand(uint8_t type)
{
    uint8_t msg[8];
    return QSendFrame(msg, qr::BuildCommand(msg, sizeof msg, type));
}

bool Session::QSendStreamsDescribeMsg()
{
    // Share-token viewers may not list the server's streams.
    if (std::strcmp(request.user, request.upstreamUser) != 0) return false;
    return QSendCommand(qr::STREAMS_DESCRIBE);
}

bool Session::QSendCameraSelect(uint8_t camera)
{
    uint8_t msg[8];
    return QSendFrame(msg, qr::BuildCameraSelect(msg, sizeof msg, camera));
}

bool Session::QSendProfileSelect(uint8_t profile)
{
    uint8_t msg[8];
    return QSendFrame(msg, qr::BuildProfileSelect(msg, sizeof msg, profile));
}

bool Session::QSendPTZ(uint8_t p1, uint8_t p2, uint8_t p3)
{
    uint8_t msg[10];
    bool sent = QSendFrame(msg, qr::BuildPtzCommand(msg, sizeof msg, p1, p2, p3));
    // Set only once the whole frame went out, so a failed PTZ send leaves the flag as it was.
    if (sent) commandSent = true;
    return sent;
}

bool Session::QSendSnapshotRequest()
{
    uint8_t msg[8];
    return QSendFrame(msg, qr::BuildSnapshotRequest(msg, sizeof msg));
}

bool Session::QSendCapabilitiesRequest()
{
    uint8_t msg[8];
    return QSendFrame(msg, qr::BuildCapabilitiesRequest(msg, sizeof msg));
}

bool Session::QSendEmptyFrame()
{
    uint8_t msg[4];
    return QSendFrame(msg, qr::BuildEmptyFrame(msg, sizeof msg));
}
