// The ONVIF SOAP service: POST routing, reading the request, the command groups, the link
// to the streaming server (credentials judged there before any success is reported) and
// the PTZ branches. Every ONVIF answer closes its connection, so each request has a link
// of its own.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/CharRules.h"
#include "parse/XmlReader.h"
#include "session/HttpRules.h"
#include "session/OnvifRequest.h"
#include "session/PtzControl.h"
#include "session/Session.h"
#include "upstream/qrproto.h"
#include "web/WebFile.h"

namespace {

constexpr int BODY_MAX = 65536;
constexpr uint32_t SLOT_WAIT_MS = 1500;
// The server's verdict on the credentials; node-onvif gives up on a request after 3 s.
constexpr uint32_t VERDICT_WAIT_MS = 1500;
constexpr uint32_t VERDICT_POLL_MS = 5;
constexpr size_t QUERY_MAX = 355;

constexpr char NOT_AUTH[] = "BadRequestNotAuth.xml";
constexpr char NO_PROFILE[] = "BadRequestNoProfile.xml";
constexpr char NOT_SUPPORTED[] = "BadRequestActNotSupported.xml";
constexpr char INVALID_ARG[] = "BadRequestInvalidArg.xml";
constexpr char UNAVAILABLE[] = "BadRequestUnavailable.xml";

// Template parameters that would overflow the query are left out.
void appendParameter(RTSPHeader& h, const char* text)
{
    if (std::strlen(h.query) + std::strlen(text) <= QUERY_MAX) appendField(h.query, text);
}

bool webFileExists(const char* name)
{
    const std::string path = WebFilePath(name);
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

bool signalled(neosmart::neosmart_event_t e)
{
    return e && neosmart::WaitForEvent(e, 0) == 0;
}

}  // namespace

int Session::ProcessPOST(char* buf, int len)
{
    commandSent = false;
    // RTSP-over-HTTP: the POST half of a tunnel, whatever its path.
    if (request.tunnelCookie[0]) return TunnelJoin(buf);
    if (std::strstr(request.url, "onvif")) return ProcessOnvif(buf, len);
    // No other POST is served here.
    protocolMode = 1;
    SendRTSPMsg(buf, "405 Method Not Allowed");
    CloseAfterReply(request);
    return 0;
}

int Session::OnvifAnswer(char* buf, const char* file, const char* status)
{
    copyField(request.path, file);
    HTMLRespond(buf, 0, status);
    CloseAfterReply(request);
    return 1;
}

int Session::OnvifOpenLink(char* buf)
{
    if (!OnvifSEM.waitFor(SLOT_WAIT_MS)) {
        logger.lprintf(LogUnit::LOG_ERR, "ONVF no streaming-server slot free for %s\r\n", request.user);
        OnvifAnswer(buf, UNAVAILABLE, "503 Service Unavailable");
        return 0;
    }
    holdsOnvifSlot = true;
    linkVerdict = 0;
    if (!StartQRPLAY("ONVF")) {
        if (holdsOnvifSlot.exchange(false)) OnvifSEM.post();
        OnvifAnswer(buf, UNAVAILABLE, "503 Service Unavailable");
        return 0;
    }
    buf[0] = 0;
    viewerType = qr::VIEWER_ONVIF;
    QSendAuth();
    uint32_t waited = 0;
    while (linkVerdict.load() == 0 && !signalled(upstreamEnded) && waited < VERDICT_WAIT_MS) {
        Sleep(VERDICT_POLL_MS);
        waited += VERDICT_POLL_MS;
    }
    const int verdict = linkVerdict.load();
    if (verdict > 0) return 1;
    if (verdict < 0) {
        logger.lprintf(LogUnit::LOG_ERR, "ONVF credentials of %s refused by the streaming server\r\n",
                       request.user);
        OnvifAnswer(buf, NOT_AUTH, "400 Bad Request");
    } else {
        logger.lprintf(LogUnit::LOG_ERR, "ONVF no answer from the streaming server %s:%d\r\n", request.server,
                       int(request.serverPort));
        OnvifAnswer(buf, UNAVAILABLE, "503 Service Unavailable");
    }
    return 0;
}

int Session::ProcessOnvif(char* buf, int len)
{
    // The streaming-server slot is given back once the answer is out.
    struct SlotRelease {
        Session& s;
        ~SlotRelease()
        {
            if (s.holdsOnvifSlot.exchange(false)) OnvifSEM.post();
        }
    } release{*this};
    protocolMode = 1;
    logger.SetThreadName("ONVF");
    onvifRequest = true;
    const char* service = std::strstr(request.url, "onvif/");
    copyField(request.onvifService, service ? service + 6 : "");
    if (len > BODY_MAX) {
        SendRTSPMsg(buf, "413 Payload Too Large");
        CloseAfterReply(request);
        return 0;
    }

    // Credentials come from the WS-Security header only.
    request.upstreamUser[0] = request.upstreamPassword[0] = 0;
    const OnvifPassword kind = ONVIF_ReadCredentials(buf, request);
    copyField(request.upstreamUser, request.user);
    copyField(request.upstreamPassword, request.password);

    char command[80];
    ONVIF_CommandName(buf, command, sizeof command);
    const OnvifCommand* cmd = ONVIF_FindCommand(command);

    const int slot = portIndex >= 0 && portIndex < MAX_PORT_SLOTS ? portIndex : 0;
    copyField(request.server, config.slotServerHosts[slot]);
    request.serverPort = std::atoi(config.slotServerPorts[slot]);
    request.source[0] = 0;

    bool hasToken = false;
    if (cmd) {
        char file[80];
        std::snprintf(file, sizeof file, "%s.xml", cmd->name);
        if (char* at = std::strstr(request.url, "onvif"))
            copyField(at, sizeof request.url - size_t(at - request.url), file);
        copyField(request.path, file);
        char token[100];
        hasToken = ONVIF_ProfileToken(buf, command, token);
        if (hasToken) ONVIF_ApplyToken(token, request);
    }
    SafetyCheck(request.server, "");
    SafetyCheck(request.source, " !()_");
    logger.lprintf(LogUnit::LOG_CMD, "ONVIF cmd %s/%s %s %d %s\r\n", request.onvifService, command,
                   request.server, request.server[0] ? int(request.serverPort) : 0, request.source);

    if (!cmd) {
        logger.lprintf(LogUnit::LOG_ERR, "Unhandled ONVIF command %s.\r\n", command);
        return OnvifAnswer(buf, NOT_SUPPORTED, "501 Not Implemented");
    }
    if (cmd->group == OnvifGroup::Time) return OnvifAnswer(buf, request.path, "200 OK");
    if (!request.user[0]) return OnvifAnswer(buf, NOT_AUTH, "400 Bad Request");
    if (kind == OnvifPassword::Digest) {
        const auto verdict =
            wsSecurityReplays.check(request.authNonce, request.authCreated, std::time(nullptr));
        if (verdict != WsSecurityReplayCache::Verdict::Fresh) {
            logger.lprintf(LogUnit::LOG_ERR, "ONVF %s digest of %s refused\r\n",
                           verdict == WsSecurityReplayCache::Verdict::Stale ? "stale" : "replayed",
                           request.user);
            return OnvifAnswer(buf, NOT_AUTH, "400 Bad Request");
        }
    }

    // What the command needs, decided before anything goes upstream.
    OnvifPlan prep;
    switch (cmd->group) {
    case OnvifGroup::Status:
        if (strcasecmp(request.onvifService, "imaging_service") == 0)
            copyField(request.path, "GetStatusImaging.xml");
        break;
    case OnvifGroup::StreamUri: {
        char protocol[16];
        const int n = XML_GetElementData(buf, "Envelope.Body.GetStreamUri.StreamSetup.Transport.Protocol",
                                         protocol, sizeof protocol);
        if (n > 0 && n <= 9) {
            char parameter[32];
            std::snprintf(parameter, sizeof parameter, "&Protocol%s=1", protocol);
            appendParameter(request, parameter);
            if (protocol[0] == 'H') copyField(request.path, "GetStreamUri-HTTP.xml");
            if (protocol[0] == 'T') copyField(request.path, "GetStreamUri-TCP.xml");
        }
        if (!webFileExists(request.path)) return OnvifAnswer(buf, NOT_SUPPORTED, "400 not supported");
        if (!hasToken || !request.source[0]) return OnvifAnswer(buf, NO_PROFILE, "400 Missing ProfileToken");
        break;
    }
    case OnvifGroup::Capabilities: {
        char category[180];
        const int n =
            XML_GetElementData(buf, "Envelope.Body.GetCapabilities.Category", category, sizeof category);
        if (n < 0) {
            appendParameter(request, "&CategoryAll=1");
        } else if (n < static_cast<int>(sizeof category)) {
            char parameter[200];
            std::snprintf(parameter, sizeof parameter, "&Category%s=1", category);
            appendParameter(request, parameter);
            // One category has a file of its own; "All" and categories without one get all.
            char file[80];
            const int w = std::snprintf(file, sizeof file, "GetCapabilities-%s.xml", category);
            if (w > 0 && w < static_cast<int>(sizeof file) && WebNameIsSafe(file) && webFileExists(file))
                copyField(request.path, file);
        }
    }
        [[fallthrough]];
    case OnvifGroup::StreamList:
        // Always the whole list of the slot's own server, whatever the token said.
        copyField(request.server, config.slotServerHosts[slot]);
        request.serverPort = std::atoi(config.slotServerPorts[slot]);
        request.source[0] = 0;
        break;
    case OnvifGroup::Snapshot:
        if (!request.source[0]) return OnvifAnswer(buf, NO_PROFILE, "400 Missing ProfileToken");
        break;
    case OnvifGroup::Ptz:
    case OnvifGroup::Sync:
        if (!request.source[0]) return OnvifAnswer(buf, NO_PROFILE, "400 Missing ProfileToken");
        if (cmd->group == OnvifGroup::Sync) {
            prep.intra = true;
        } else if (!std::strcmp(cmd->name, "ContinuousMove")) {
            prep.ptzMove = prep.continuous = true;
            prep.move = PTZ_ContinuousMove(buf);
        } else if (!std::strcmp(cmd->name, "Stop")) {
            prep.ptzMove = prep.zoomStop = true;
        } else if (!std::strcmp(cmd->name, "Move")) {
            if (!PTZ_FocusMove(buf, prep.move)) return OnvifAnswer(buf, NOT_SUPPORTED, "501 Not Implemented");
            prep.ptzMove = true;
        } else if (!std::strcmp(cmd->name, "GotoHomePosition") ||
                   !std::strcmp(cmd->name, "SetHomePosition")) {
            prep.ptzMove = true;
            prep.move = {cmd->name[0] == 'G' ? PTZ_GOTO_HOME : PTZ_SET_PRESET, 0, 0};
        } else {
            const PtzPreset p = PTZ_PresetToken(buf, command);
            if (!p.letter) return OnvifAnswer(buf, INVALID_ARG, "400 Bad Request");
            if (p.letter == 'P') {
                prep.ptzMove = true;
                prep.move = {cmd->name[0] == 'R' ? PTZ_SET_PRESET : PTZ_GOTO_PRESET, p.number, 0};
            } else if (p.letter == 'C') {
                prep.camera = p.number;
            } else {
                prep.profile = p.number;
            }
        }
        break;
    default:
        break;
    }

    // A second request on a connection whose link is up is answered from its template.
    if (signalled(upstreamStarted)) return OnvifAnswer(buf, request.path, "200 OK");
    if (!OnvifOpenLink(buf)) return 0;

    switch (cmd->group) {
    case OnvifGroup::Static:
    case OnvifGroup::Status:
        break;
    case OnvifGroup::StreamUri:
    case OnvifGroup::StreamList:
    case OnvifGroup::Capabilities:
    case OnvifGroup::OneProfile:
    case OnvifGroup::Snapshot:
        BeginWebRequest();
        if (cmd->group != OnvifGroup::Snapshot) QSendStreamsDescribeMsg();
        if (request.source[0]) QSendStreamRequest(request.source);
        AwaitWebReply(buf);
        CloseAfterReply(request);
        return 1;
    default:
        return OnvifPassthrough(buf, prep);
    }
    return OnvifAnswer(buf, request.path, "200 OK");
}

int Session::OnvifPassthrough(char* buf, const OnvifPlan& prep)
{
    char key[90];
    PTZ_Key(key, request.server, request.serverPort, request.source);
    if (prep.continuous && ptz_map.noteMove(key, prep.move, timeGetTime()))
        return OnvifAnswer(buf, request.path, "200 OK");  // a repeat: nothing to send
    commandSent = true;
    QSendStreamRequest(request.source);

    if (prep.zoomStop) {
        const uint32_t hold = ptz_map.beginStop(key, timeGetTime());
        OnvifAnswer(buf, request.path, "200 OK");
        if (hold) {
            Sleep(hold);
            if (!ptz_map.finishStop(key, timeGetTime())) return 1;
        }
        QSendPTZ(PTZ_STOP, 0, 0);
        return 1;
    }
    if (prep.continuous && prep.move.code == PTZ_STOP) {
        // A zero velocity stops; it is answered once the camera's state has come back.
        BeginWebRequest();
        QSendPTZ(PTZ_STOP, 0, 0);
        AwaitWebReply(buf);
        CloseAfterReply(request);
        return 1;
    }
    if (prep.camera >= 0) QSendCameraSelect(uint8_t(prep.camera));
    if (prep.ptzMove) QSendPTZ(uint8_t(prep.move.code), uint8_t(prep.move.speed1), uint8_t(prep.move.speed2));
    if (prep.profile >= 0) QSendProfileSelect(uint8_t(prep.profile));
    if (prep.intra) QSendCommand(qr::INTRA_REQUEST_MSG);
    return OnvifAnswer(buf, request.path, "200 OK");
}
