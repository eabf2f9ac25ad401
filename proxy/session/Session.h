#pragma once
// The object every client connection lives in. Its receive thread creates, owns and
// deletes it; the upstream receive thread and the shared keep-alive timer borrow it and
// signal their end (ThreadEnding) before the owner destroys it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/mySoc.h"
#include "core/pevents.h"
#include "metrics/ProxyMetrics.h"
#include "parse/RTSPHeader.h"
#include "session/WebReply.h"
#include "web/HtmlEscape.h"

struct MultiRef;
class WebFile;
struct TemplateText;
struct SyncUnit;

// One media track of a session: index 1 audio, 2 video, 3 metadata (KLV).
struct Track {
    char spropParameterSets[300] = {};  // video: base64 parameter sets joined by ","
    char profileLevelId[10] = {};       // video: six hex digits from the SPS, or "H.265"
    uint8_t videoCodec = 0;             // 0 unknown, 1 H.264, 2 H.265
    // Video: copies of the parameter-set NAL units, each buffer with 16 spare bytes in front
    // of the unit for an interleave prefix and an RTP header (size = NAL length + 16).
    std::vector<std::vector<unsigned char>> paramSets;
    uint8_t videoKind = 0;  // 2 once a video stream was described
    uint8_t videoStreamId = 0;
    int32_t videoInfo[4] = {};
    uint8_t audioKind = 0;  // 1 once an audio stream was described
    uint8_t audioStreamId = 0;
    int32_t audioCodec = 0;
    int32_t clockKHz = 0;
    int32_t clientPort = 0;  // 0 not set up, -1 interleaved, else the client's UDP port
    uint8_t channel = 0;     // interleaved RTP channel (RTCP would be channel + 1)
    // The player's UDP address, resolved for clientPort udpToPort (0: not resolved).
    sockaddr_in udpTo{};
    int32_t udpToPort = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t timestampOffset = 0;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
};

// The camera's answer to the capabilities request, as the web pages show it.
struct Capabilities {
    uint8_t header[4];  // sub-type and the three capability bytes (snapshot support is [2])
    int32_t ptzMask;
    uint8_t profileCount;
    uint8_t currentProfile;
    char profileNames[41][50];
    uint8_t cameraCount;
    uint8_t currentCamera;
    uint8_t cameraIds[21];
    char cameraNames[21][50];
};

// One line of a recording list: nine fields; the fifth is the size, the ninth the file name.
struct RecordingEntry {
    std::string fields[9];
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Last act of each thread of the session: 1 client receive thread (waits for the
    // upstream thread and the keep-alives when they were started, unlisting the latter
    // from the shared timer), 2 upstream receive thread, 3 keep-alive timer (done with
    // this session).
    void ThreadEnding(int kind);
    // After a command went upstream: half-closes the link and lets the upstream thread read
    // the server's replies until the server closes its side (at most ms), so that no reset
    // overtakes the command.
    void FinishCommands(uint32_t ms);
    // Records the client's address; the TLS front end's marker address turns TLS mode on.
    void SetConnectionAddr(const char* addr);

    // ---- RTSP requests (client receive thread) ----
    // Parses and dispatches one request; the reply is left in buf (empty: nothing to send).
    // 0 when the text is no complete request or no answer is wanted.
    int ProcessRTSP(char* buf, int len);
    // Header-only status reply in RTSP or (protocolMode 1-3) HTTP form.
    void SendRTSPMsg(char* buf, const char* status);
    int ProcessOPTIONS(char* buf, int size);
    int ProcessDESCRIBE(char* buf);
    int ProcessSETUP(char* buf);
    int ProcessPLAY(char* buf);
    int ProcessSET_PARMETER(char* buf);
    int ProcessTEARDOWN(char* buf);
    // HTTP GET (web pages, streams, tunnels) and POST (ONVIF, tunnels).
    int ProcessGET(char* buf, int len);
    int ProcessPOST(char* buf, int len);
    // ONVIF SOAP (SessionOnvif.cpp): the request, the link opened under OnvifSEM and
    // judged by the server's verdict on the credentials, the answer from a template or a
    // fault (always closing the connection), and the passthrough messages of PTZ.
    int ProcessOnvif(char* buf, int len);
    int OnvifAnswer(char* buf, const char* file, const char* status);
    int OnvifOpenLink(char* buf);
    int OnvifPassthrough(char* buf, const struct OnvifPlan& plan);
    // WebSocket players (SessionWS.cpp): the upgrade runs the whole WebSocket session;
    // browser messages go upstream checked, upstream messages go to the browser framed.
    int ProcessNewWS(char* buf);
    int WSProcessWS(char* msg, unsigned len);
    int WSProcessQRPLAY(char* buf, unsigned n);
    bool ShareStillValid();  // the share token this session logged in with still exists
    void RefreshWebSession();
    // RTSP over HTTP (SessionTunnel.cpp): each returns when the tunnel is over.
    int TunnelSetup(char* buf);
    int TunnelJoin(char* buf);

    // ---- Web interface (HTTP mode) ----
    // The one builder of web answers, run on the connection's own thread: serves
    // request.path from the web folder (whole, chunked or through the template engine), the
    // four control pages, 404, the TLS redirect. Sends what it builds itself and empties
    // buf, or leaves a short status reply in buf for the receive loop. status follows
    // "HTTP/1.1 ". Returns 1.
    int HTMLRespond(char* buf, unsigned size, const char* status);
    // Template engine: expands at most remaining bytes of f (from its position) onto out.
    // listIndex is what an "X" index stands for; escape says how values are printed
    // (HTML/XML entities, JS string escapes). Returns the bytes appended.
    size_t HTMLReadExpandData(std::string& out, FILE* f, uint64_t remaining, unsigned listIndex,
                              TemplateEscape escape, int depth = 0);
    // The same for a template file already read and split into its parts.
    size_t HTMLExpandTemplate(std::string& out, const TemplateText& text, unsigned listIndex,
                              TemplateEscape escape, int depth = 0);
    // Replies from the streaming server in HTTP mode (upstream thread). Handlers store what
    // the pages show and hand the answer to the waiting connection thread (webReply).
    int HTMLProcessQRPLAY(char* buf, uint32_t n);
    void HTMLQPRocessAvailableStreams(char* buf, uint32_t n);
    void HTMLProcessStreamInfo(char* buf, uint32_t n);
    void HTMLProcessFileList(char* buf, uint32_t n);
    void HTMLProcessEncDownload(char* buf, uint32_t n);
    void HTMLPassthroughCapablites(char* buf, uint32_t n);
    void HTMLPassthroughSnapshot(char* buf, uint32_t n);
    // A request that needs the streaming server: BeginWebRequest before its messages go
    // upstream, then AwaitWebReply on the connection thread. AwaitWebReply returns once a
    // reply handler answered (it runs HTMLRespond itself when the handler asked for a
    // page), or after about 20 s without a reply (auth.html with an error for .html pages,
    // else 504). Exactly one answer per awaited request: a handler answers only while a
    // request is waiting, so anything sent upstream that a reply handler answers (a
    // snapshot request, say) must be framed by BeginWebRequest ... AwaitWebReply.
    void BeginWebRequest();
    int AwaitWebReply(char* buf);
    int AnswerWebReply(char* buf, WebReply::Result r, const std::string& status);
    // Opens the link when needed, sends AUTHENTICATE (new link), STREAMS_DESCRIBE and the
    // request's playback, file-list, download or stream request, and waits for the outcome.
    WebReply::Result AskStreamingServer(std::string& status);
    int SnapshotPage(char* buf);
    bool AwaitingReply() const { return webReply.awaiting(); }
    // Converter names ("livestr.*", HtmlConverterSeam.cpp): a progressive stream answered in
    // full (buf holds the response header up to its last line), and the file of the
    // HLS/JPEG controller for a page (0: serve path; else the HTTP status to answer).
    // HTMLStream returns 1 when the stream ran (or a snapshot went upstream), 0 when no
    // converter ran and an error status was answered instead (answerStreamError).
    int HTMLStream(char* buf, const char* page);
    int answerStreamError(char* buf, const char* status);
    int HTMLConverterFile(const char* page, char* path, size_t size);
    // The Host value when it is a plain host name or address, else our own address.
    const char* SafeHost() const;
    int SendWholeFile(std::string& header, const std::string& path, WebFile& file, const TemplateText* kept);
    int SendChunkedFile(std::string& header, const std::string& path, WebFile& file);

    // ---- Upstream link to the streaming server (QRPLAY) ----
    // Starts the upstream receive thread unless it runs and returns once its connect attempt
    // is over; prefix names the starter in the log ("RTSP", "HTTP", "ONVF"). False when no
    // thread could be started.
    bool StartQRPLAY(const char* prefix);
    // Body of the upstream receive thread; lists the link's keep-alives with the shared timer.
    void RunUpstreamLink();
    // Dispatches one received frame: buf starts at the length field, n is the body length;
    // buf is writable, holds at least n + 5 bytes and has 16 writable bytes in front of it
    // (media handlers build interleave prefixes there).
    int ProcessQRPLAY(char* buf, uint32_t n);
    void QProcessError(char* buf, uint32_t n);
    void QPRocessAvailableStreams(char* buf, uint32_t n);
    void QProcessWaitingForSource();
    void QProcessPlayerReport();
    void QProcessCCUID(const char* buf, uint32_t n);
    // Stream description: tracks, parameter sets, SDP; the deferred DESCRIBE reply.
    void QProcessStreamInfo(char* buf, uint32_t n);
    void QProcessStreamInit(char* buf, uint32_t n);
    // Plays the intro clip named by the request; called before the first media message.
    void QInsertIntro();
    void SendDESCRIBE();
    void AddVideoToSDP();
    void AddAudioToSDP();
    void AddDataToSDP();
    // Back to the initial state, parameter-set buffers freed.
    void ResetTrack(int index);
    // Media (SessionMedia*.cpp): one PACKET_DATA message to RTP (intro: every packet is
    // video); GPS data of an encoder message (a 4-byte name length, the name, the sentence).
    void QProcessData(char* buf, uint32_t n, bool intro);
    // The link is in its steady media phase (RTSP, the intro done, a track set up): its
    // PACKET_DATA frames may be handled on a link poller thread.
    bool LinkMayBePolled() const;
    // Media to the player did not go out whole: its RTP framing is broken for good, and the
    // connection is shut down (sent: bytes that went, or -1; bytes: all there were).
    void ClientSendFailed(long long sent, size_t bytes, int err);
    // After a link poller handed the link back: the media it could not send without waiting.
    void SendHeldMedia();
    void QProcessGPS(char* data, int len);
    // Messages to the streaming server; false when nothing (or not all) was sent.
    bool QSendFrame(const uint8_t* frame, size_t len);
    // Absent arguments take the request's upstream credentials (and WS-Security texts).
    bool QSendAuth(const char* user = nullptr, const char* password = nullptr, const char* third = nullptr,
                   const char* created = nullptr, const char* nonce = nullptr);
    bool QSendPlayerInfo(const char* userAgent);
    // STREAM_REQUEST, then the camera and profile selections the request asks for.
    bool QSendStreamRequest(const char* name);
    // A message of the type byte alone: STARTSTREAMING, STOPSTREAMING, INTRA_REQUEST_MSG.
    bool QSendCommand(uint8_t type);
    bool QSendStreamsDescribeMsg();
    bool QSendCameraSelect(uint8_t camera);
    bool QSendProfileSelect(uint8_t profile);
    bool QSendPTZ(uint8_t p1, uint8_t p2, uint8_t p3);
    bool QSendSnapshotRequest();
    bool QSendCapabilitiesRequest();
    bool QSendDownloadRequest(const char* stream, const char* file);
    bool QSendPlaybackRequest(const char* stream, const char* file);
    bool QSendFileListRequest(const char* stream, const char* range);
    bool QSendEmptyFrame();
    // Intro header file read in place of the server's message (bytes held, 0 = use the server's).
    static constexpr size_t INTRO_HEADER_BUFFER = 104;
    size_t IntroHeader(const char* ext, uint8_t (&saved)[256], const char* msg, uint32_t n,
                       uint8_t (&replacement)[INTRO_HEADER_BUFFER]);

    // Between two requests: plain HTTP, and no other thread of the session runs or starts
    // before the next request (no upstream link, no keep-alive listing, no stream), so the
    // connection may wait for that request on any thread.
    bool IdleBetweenRequests() const;

    // ---- Record ----
    mySoc qssSoc{'V'};                                     // upstream link to the streaming server
    mySoc clientSoc{'R'};                                  // the client's connection
    neosmart::neosmart_event_t upstreamEnded = nullptr;    // upstream receive thread ended
    neosmart::neosmart_event_t receiveEnding = nullptr;    // client receive thread is ending
    neosmart::neosmart_event_t pingEnded = nullptr;        // keep-alive timer done with us
    neosmart::neosmart_event_t upstreamStarted = nullptr;  // upstream connect attempt is over
    neosmart::neosmart_event_t pingStarted = nullptr;      // keep-alives about to be listed
    neosmart::neosmart_event_t stopRequested = nullptr;    // some thread of the session is ending
    RTSPHeader request;
    MultiRef* multiRef = nullptr;  // discovery entry for ports served by "qvp"
    WebReply webReply;             // hand-over of web answers from the upstream thread
    // A streamed HTTP response has begun on clientSoc: status replies must stay out of it.
    std::atomic<bool> streamingResponse{false};
    int32_t portIndex = -1;                   // slot of the listening port; -1 when not listed
    std::atomic<bool> holdsOnvifSlot{false};  // took one OnvifSEM slot (released once)
    bool onvifRequest = false;                // the connection serves ONVIF SOAP
    std::atomic<int> linkVerdict{0};          // 1 QSS_VERSION on this link, -1 ERROR first
    int32_t protocolMode = 0;                 // 0 RTSP, 1 HTTP, 4 WebSocket
    uint32_t lastInboundTime = 0;             // ms clock of the last upstream message
    bool commandSent = false;                 // a command went upstream: close the link gracefully
    bool clientSendBroken = false;            // media to the player was cut short; upstream thread only
    // Media sends are made from a link poller thread: they never wait, what does not fit is
    // kept as the connection's pending tail. Set only with clientSoc.lock held.
    bool mediaSendsMayNotWait = false;
    uint8_t viewerType = 0;    // announced viewer type; 0 = default
    char serverKey[260] = {};  // "host:port" of the streaming server
    uint8_t qssverBytes[3] = {};
    int64_t qssver = 0;  // major * 65536 + minor * 256 + patch; 0 until known
    char sdp[1504] = {};
    Track tracks[4];
    char connectionAddr[30] = {};
    Capabilities capabilities{};
    bool describePending = false;  // DESCRIBE waits for the stream description
    bool dataSeen = false;
    bool infoSeen = false;
    bool initSeen = false;
    bool sourceInactive = false;
    uint8_t savedInfo[256] = {};
    uint8_t savedInit[256] = {};
    char streamNames[256][50] = {};
    uint8_t streamFlags[256] = {};
    uint8_t streamCount = 0;
    int32_t selectedStream = -1;
    SyncUnit* intraSync = nullptr;
    std::vector<RecordingEntry> fileList;  // recording list while one page is expanded
    int32_t fileCount = 0;
    int32_t ccuid = 0;
    uint32_t lastDataTime = 0;  // ms clock of construction, then of the last video frame

    metrics::ConnectionKind connKind;  // what the connection is counted as
    metrics::Viewer viewer;            // counted as a viewer from PLAY (or a stream request) on
};

// Shared counters of live upstream links (interlocked).
extern volatile long ss_connections;
extern volatile long max_ss_connections;

// Thread entry of the upstream link (argument: the Session).
void QRPLAY_Listener(void* session);
// The keep-alive's rule for a link that has gone silent.
bool PingSilenceExpired(uint32_t sinceInboundMs);
