// HTTP GET (web pages, streams) and POST (ONVIF, tunnels) on a client connection, and
// the wait of a web request for the streaming server's reply.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/HttpRules.h"
#include "session/Session.h"
#include "web/PageClass.h"

namespace {

// How long a web request waits for the streaming server (and a streamed answer may stall).
constexpr uint32_t QSS_REPLY_MS = 20000;

bool isSignalled(neosmart::neosmart_event_t e)
{
    return e && neosmart::WaitForEvent(e, 0) == 0;
}

}  // namespace

void Session::BeginWebRequest()
{
    webReply.begin();
}

int Session::AwaitWebReply(char* buf)
{
    std::string status;
    return AnswerWebReply(buf, webReply.wait(QSS_REPLY_MS, status), status);
}

int Session::AnswerWebReply(char* buf, WebReply::Result r, const std::string& status)
{
    switch (r) {
    case WebReply::Result::Page:
        HTMLRespond(buf, 0, status.c_str());
        break;
    case WebReply::Result::Sent:
        buf[0] = 0;
        break;
    case WebReply::Result::Abandoned:
        // The answer is cut: only closing the connection tells the client so.
        buf[0] = 0;
        CloseAfterReply(request);
        SafeShutdown(&clientSoc, SD_BOTH);
        break;
    case WebReply::Result::TimedOut:
    case WebReply::Result::LinkEnded: {
        const bool timedOut = r == WebReply::Result::TimedOut;
        logger.lprintf(LogUnit::LOG_ERR, "No reply from the streaming server for %s (%s)\r\n", request.path,
                       timedOut ? "time-out" : "link ended");
        if (IsLoginPage(request.path)) {
            request.errorCode = -1;
            copyField(request.errorText,
                      timedOut ? "No reply from the streaming server." : "Streaming server not reachable.");
            if (strcasecmp(request.path, "session.html") != 0) copyField(request.path, "auth.html");
            HTMLRespond(buf, 0, "200 OK");
        } else {
            SendRTSPMsg(buf, timedOut ? "504 Gateway Timeout" : "502 Bad Gateway");
            CloseAfterReply(request);
        }
        break;
    }
    }
    {
        CriticalSectionGuard g(webReply.lock);
        fileList.clear();
        fileCount = 0;
    }
    webReply.responded();
    return 1;
}

WebReply::Result Session::AskStreamingServer(std::string& status)
{
    BeginWebRequest();
    if (!isSignalled(upstreamStarted)) {
        if (!StartQRPLAY("HTTP")) return webReply.wait(QSS_REPLY_MS, status);
        QSendAuth();
    }
    QSendStreamsDescribeMsg();
    const std::string playfile = QueryValue(request.playfile);
    const std::string drange = QueryValue(request.drange);
    const std::string download = QueryValue(request.download);
    if (request.playfile) QSendPlaybackRequest(request.source, playfile.c_str());
    if (request.drange)
        QSendFileListRequest(request.source, drange.c_str());
    else if (request.download)
        QSendDownloadRequest(request.source, download.c_str());
    else if (request.source[0])
        QSendStreamRequest(request.source);
    return webReply.wait(QSS_REPLY_MS, status);
}

// A picture of the camera: taken by the camera itself when it can (the snapshot reply
// answers), otherwise by the converter.
int Session::SnapshotPage(char* buf)
{
    std::string status;
    const WebReply::Result r = AskStreamingServer(status);
    if (r != WebReply::Result::Page) return AnswerWebReply(buf, r, status);
    webReply.responded();
    if (capabilities.header[2] && !sourceInactive) {
        BeginWebRequest();
        QSendSnapshotRequest();
        return AwaitWebReply(buf);
    }
    return HTMLRespond(buf, 0, "200 OK");
}

int Session::ProcessGET(char* buf, int)
{
    protocolMode = 1;
    viewerType = 13;
    logger.SetThreadName("HTTP");
    if (request.tunnelCookie[0]) return TunnelSetup(buf);

    if (!request.path[0]) copyField(request.path, config.defaultHtmlFile);
    const std::string_view page(request.path);

    // HLS segments need no credentials.
    if (page.starts_with("livestr.V") && page.ends_with(".ts")) return HTMLRespond(buf, 0, "200 OK");

    if (!IsProtectedPage(page) && !request.wsKey[0]) return HTMLRespond(buf, 0, "200 OK");

    if (!request.user[0]) {
        if (IsLoginPage(page)) {
            request.errorCode = 12;
            copyField(request.errorText, "Authentication required.");
            if (strcasecmp(request.path, "session.html") != 0) copyField(request.path, "auth.html");
            return HTMLRespond(buf, 0, "200 OK");
        }
        std::snprintf(buf, 512,
                      "HTTP/1.0 401 Unauthorized (no user)\r\nServer: QuorvelProxy/%s\r\n"
                      "Connection: Keep-Alive\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                      "WWW-Authenticate: Basic realm=\"QProxy\"\r\nContent-Length: 0\r\n\r\n",
                      PROGRAM_VERSION);
        request.url[0] = 0;  // the next request is parsed afresh
        return 0;
    }

    // Checked before anything goes upstream.
    if (request.download && !PlainFileName(QueryValue(request.download))) {
        logger.lprintf(LogUnit::LOG_ERR, "Download name refused.\r\n");
        SendRTSPMsg(buf, "400 Bad Request");
        CloseAfterReply(request);
        return 1;
    }

    // A client-named converter URL (livestr.jpeg?ffmpegurl=) goes through the streaming
    // server's login like every other picture; only then is it used.
    if (page == "livestr.jpg") {
        // Bounds the streaming-server links that pictures hold.
        OnvifSEM.wait();
        SnapshotPage(buf);
        OnvifSEM.post();
        return 1;
    }
    if (page == "livestr.mjpg") clientSoc.recvTimeout = 0;

    // A control page on a live link only sends its command.
    if (isSignalled(upstreamStarted) && IsControlPage(page)) return HTMLRespond(buf, 0, "200 OK");

    // Every other protected request asks the streaming server, also on a link that is up,
    // and is answered from its reply.
    buf[0] = 0;
    std::string status;
    const WebReply::Result r = AskStreamingServer(status);
    return AnswerWebReply(buf, r, status);
}
