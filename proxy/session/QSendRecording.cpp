// Recording requests carried by ENCODER_MESSAGE: download, playback, file list.
#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/QrMessages.h"

namespace {
void logRefused(const char* what)
{
    logger.lprintf(LogUnit::LOG_ERR, "%s request too long, not sent.\r\n", what);
}
}  // namespace

// An oversized request is only logged here; QSendFrame then turns the length of 0 into false, so
// nothing reaches the server.
bool Session::QSendDownloadRequest(const char* stream, const char* file)
{
    uint8_t msg[qr::REQUEST_BUFFER];
    size_t len = qr::BuildDownloadRequest(msg, sizeof msg, stream, file);
    if (len == 0) logRefused("Download");
    return QSendFrame(msg, len);
}

bool Session::QSendPlaybackRequest(const char* stream, const char* file)
{
    uint8_t msg[qr::REQUEST_BUFFER];
    size_t len = qr::BuildPlaybackRequest(msg, sizeof msg, stream, file);
    if (len == 0) logRefused("Playback");
    return QSendFrame(msg, len);
}

// Callers get the same false for a request that did not fit and for a failed send; the log line
// from logRefused marks the first case.
bool Session::QSendFileListRequest(const char* stream, const char* range)
{
    uint8_t msg[qr::REQUEST_BUFFER];
    size_t len = qr::BuildFileListRequest(msg, sizeof msg, stream, range);
    if (len == 0) logRefused("FileList");
    return QSendFrame(msg, len);
}
