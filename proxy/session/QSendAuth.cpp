// AUTHENTICATE with the version handshake that follows it, VIEWER_TYPE_MSG and PLAYER_INFO.
#include <cstdio>
#include <cstring>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/MultiPort.h"
#include "upstream/QrMessages.h"
#include "upstream/ServerVers.h"
#include "upstream/qrproto.h"

namespace {
constexpr int VERSION_POLLS = 10;
constexpr uint32_t VERSION_POLL_MS = 10;
}  // namespace

bool Session::QSendFrame(const uint8_t* frame, size_t len)
{
    // The message builders return 0 when the message does not fit, so their result can be passed
    // straight in. Sending fewer bytes than len counts as failure.
    if (len == 0) return false;
    return SafeSend(&qssSoc, reinterpret_cast<const char*>(frame), int(len), false) == int(len);
}

// Null arguments fall back to the credentials stored in the request, and a null third becomes an
// empty string.
bool Session::QSendAuth(const char* user, const char* password, const char* third, const char* created,
                        const char* nonce)
{
    // Discovered servers are told apart by their address, not by "qvp".
    const bool discovered = multiRef && std::strcmp(request.server, "qvp") == 0;
    std::snprintf(serverKey, sizeof serverKey, "%s:%d",
                  discovered ? multiPort.Snapshot(multiRef).serverAddr : request.server, request.serverPort);
    // Zero means the version is not known yet. One found under this host:port key in serverVers
    // makes the wait below unnecessary.
    int64_t version = __atomic_load_n(&qssver, __ATOMIC_ACQUIRE);
    if (version == 0) {
        version = serverVers.getVer(serverKey);
        if (version != 0) __atomic_store_n(&qssver, version, __ATOMIC_RELEASE);
    }

    uint8_t msg[qr::REQUEST_BUFFER];
    size_t len = qr::BuildAuthenticate(
        msg, sizeof msg, user ? user : request.upstreamUser, password ? password : request.upstreamPassword,
        third ? third : "", created ? created : request.authCreated, nonce ? nonce : request.authNonce);
    if (len == 0) logger.lprintf(LogUnit::LOG_ERR, "Credentials too long to authenticate.\r\n");
    bool sent = QSendFrame(msg, len);

    // The upstream thread fills the table when the server's QSS_VERSION arrives.
    int polls = 0;
    // Each round looks at the session first and the shared table second, then sleeps, so a server
    // that stays silent costs about 10 * 10 = 100 ms before the method goes on with version 0.
    while (version == 0 && polls < VERSION_POLLS) {
        version = __atomic_load_n(&qssver, __ATOMIC_ACQUIRE);
        if (version == 0) version = serverVers.getVer(serverKey);
        ++polls;
        Sleep(VERSION_POLL_MS);
    }
    if (version != 0) {
        // The exchange stores only over 0, so a version published meanwhile by another thread is
        // kept.
        int64_t expected = 0;
        __atomic_compare_exchange_n(&qssver, &expected, version, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    // One byte per part: 0x020511 is logged as 2.5.17, and an unknown version as 0.0.0.
    uint8_t bytes[3] = {uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
    std::memcpy(qssverBytes, bytes, 3);
    logger.lprintf(LogUnit::LOG_INFO, "QSS VERSION: %d.%d.%d after %d loops\r\n", bytes[0], bytes[1],
                   bytes[2], polls);

    len = qr::BuildViewerType(msg, sizeof msg, qr::AnnouncedViewerType(viewerType, version));
    // The send stands left of && so that it is made even when authentication could not be sent.
    return QSendFrame(msg, len) && sent;
}

bool Session::QSendPlayerInfo(const char* userAgent)
{
    uint8_t msg[qr::REQUEST_BUFFER];
    return QSendFrame(msg, qr::BuildPlayerInfo(msg, sizeof msg, PROGRAM_VERSION, userAgent));
}
