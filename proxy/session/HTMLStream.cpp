// Progressive HTTP streams: a converter reads the stream back from this proxy's RTSP
// service and writes the converted stream to its standard output, which goes out as the
// chunks of one HTTP response.
#include "core/WindowsIndependent.h"
#include <strings.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convert/ConverterUrl.h"
#include "convert/PipeReader.h"
#include "convert/SpawnCmd.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/Redact.h"
#include "session/Session.h"

namespace {

constexpr int RING_BYTES = 20500;
constexpr int CHUNK_MAX = 1000;
constexpr int POLL_MS = 10;
constexpr int PAUSE_POLLS = 100;      // 1 s without data: "pausing"
constexpr int GIVE_UP_POLLS = 10000;  // 100 s without data: the stream ends
// The header waits for the converter's first bytes this long (a transcoder needs the first
// intra frame and its own start-up); a converter that stays silent gets an error instead.
constexpr int FIRST_BYTES_POLLS = 2500;
constexpr uint32_t SNAPSHOT_REPLY_MS = 20000;

// Page names and their converters: a script (run the platform's way, see ScriptCommand), or
// a command file whose first line is the command.
struct Converter {
    const char* page;
    const char* script;
    const char* commandFile;
};
constexpr Converter CONVERTERS[] = {
    {"livestr.txt", "testbat", nullptr},    {"livestr.mpg", "ffmpeg-mpg", nullptr},
    {"livestr.jpg", "ffmpeg-jpg", nullptr}, {"livestr.mp4", "ffmpeg-mp4", nullptr},
    {"livestr.mov", "ffmpeg-mov", nullptr}, {"livestr.f4v", "ffmpeg-f4v", nullptr},
    {"livestr.flv", nullptr, "ffmpeg-flv"}, {"livestr.mjpg", nullptr, "ffmpeg-mjpg"},
    {"livestr.asf", "ffmpeg-asf", nullptr}, {"livestr.WebM", "ffmpeg-WebM", nullptr},
};

const Converter* converterFor(const char* page)
{
    for (const auto& c : CONVERTERS)
        if (strcasecmp(page, c.page) == 0) return &c;
    return nullptr;
}

// The client closed its side (or the connection broke); data it sent is left unread.
bool clientGone(const mySoc& s)
{
    return s.sock < 0 || socketPeerGone(s.sock);
}

}  // namespace

int Session::answerStreamError(char* buf, const char* status)
{
    SendRTSPMsg(buf, status);
    SafeSend(&clientSoc, buf, static_cast<int>(std::strlen(buf)), false);
    buf[0] = 0;
    return 0;
}

int Session::HTMLStream(char* buf, const char* page)
{
    clientSoc.recvTimeout = 0;
    setSocketRecvTimeout(clientSoc.sock, 0);

    const Converter* conv = converterFor(page);
    if (!conv) return answerStreamError(buf, "404 Not found");
    const bool snapshot = strcasecmp(page, "livestr.jpg") == 0;
    if (snapshot && capabilities.header[2]) {
        // The camera takes the picture itself; the snapshot reply handler answers with it.
        webReply.begin();
        QSendSnapshotRequest();
        std::string status;
        if (webReply.wait(SNAPSHOT_REPLY_MS, status) == WebReply::Result::Sent) {
            buf[0] = 0;
            return 1;
        }
        logger.lprintf(LogUnit::LOG_ERR, "No snapshot from the camera\r\n");
        return answerStreamError(buf, "502 Bad Gateway");
    }

    const std::string url =
        ConverterSourceUrl(request, "127.5.0.5", config.rtspPort, snapshot ? "snapshot" : "");
    std::vector<std::string> argv;
    if (conv->script) {
        argv = ScriptCommand(conv->script);
        argv.push_back(url);
    } else if (const std::string file = CommandFileName(conv->commandFile);
               !CommandFromFile(file.c_str(), url, argv)) {
        logger.lprintf(LogUnit::LOG_ERR, "Unable to open cmd file %s\r\n", file.c_str());
        return answerStreamError(buf, "503 Service Unavailable");
    }
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    logger.lprintf(LogUnit::LOG_MSG, "Opening stream %s\r\n", RedactCredentials(shown).c_str());

    SpawnPipe child;
    if (SpawnOpen(&child, argv) < 0) {
        metrics::proxy.convertersFailed.add();
        logger.lprintf(LogUnit::LOG_ERR, "Streamed pipe open failed %d\n.", errno);
        return answerStreamError(buf, "503 Service Unavailable");
    }
    logger.lprintf(LogUnit::LOG_INFO, "Streamed pipe open success\r\n");

    auto ring = std::make_unique<char[]>(RING_BYTES);
    auto reader = std::make_unique<PipeReader>(&child, RING_BYTES, ring.get());
    // Stops the converter: the reader first (it lets go of the pipe within one poll), then the
    // whole process group, reaped.
    auto stopConverter = [&] {
        reader.reset();
        SpawnKill(&child, SIGKILL);
    };
    const metrics::Running running(metrics::proxy.convertersRunning, metrics::proxy.convertersStarted);

    char chunk[CHUNK_MAX + 16];
    int n = 0;
    for (int polls = 0; n == 0; ++polls) {
        n = reader->read(CHUNK_MAX, chunk + 8);
        if (n == 0 && (polls >= FIRST_BYTES_POLLS || clientGone(clientSoc))) n = -1;
        if (n == 0) Sleep(POLL_MS);
    }
    if (n < 0) {
        stopConverter();
        logger.lprintf(LogUnit::LOG_ERR, "Converter for %s gave no data\r\n", page);
        return answerStreamError(buf, "502 Bad Gateway");
    }

    streamingResponse = true;  // from here on no status line may go into this response
    appendField(buf, 20000, "Transfer-Encoding: chunked\r\n\r\n");
    if (SafeSend(&clientSoc, buf, static_cast<int>(std::strlen(buf)), false) <= 0)
        logger.lprintf(LogUnit::LOG_ERR, "Send HTTP header failed for stream %d\r\n", clientSoc.sock);

    int empty = 0;
    for (;;) {
        if (n > 0) {
            if (empty >= PAUSE_POLLS) logger.lprintf(LogUnit::LOG_MSG, "HTTP Stream resuming\r\n");
            empty = 0;
            // One chunk, one send: its size line goes in front of the data in the same buffer.
            char head[9];
            const int h = std::snprintf(head, sizeof head, "%x\r\n", static_cast<unsigned>(n));
            char* start = chunk + 8 - h;
            std::memcpy(start, head, static_cast<size_t>(h));
            std::memcpy(chunk + 8 + n, "\r\n", 2);
            const int len = h + n + 2;
            if (SafeSend(&clientSoc, start, len, true) != len) {
                logger.lprintf(LogUnit::LOG_MSG, "No HTTP connection to stream\r\n");
                break;
            }
        } else if (n < 0) {
            if (reader->running())
                logger.lprintf(LogUnit::LOG_INFO, "PipeReader bailed so quite read loop\r\n");
            break;
        } else {
            if (clientGone(clientSoc)) {
                logger.lprintf(LogUnit::LOG_INFO, "Socket gone so stop pipe read\r\n");
                break;
            }
            if (++empty == PAUSE_POLLS) logger.lprintf(LogUnit::LOG_MSG, "HTTP Stream pausing\r\n");
            if (empty >= GIVE_UP_POLLS) {
                logger.lprintf(LogUnit::LOG_MSG, "No bytes after %d sleeps\r\n", empty);
                break;
            }
            Sleep(POLL_MS);
        }
        n = reader->read(CHUNK_MAX, chunk + 8);
    }

    if (!clientGone(clientSoc)) SafeSend(&clientSoc, "0\r\n\r\n", 5, true);
    stopConverter();
    logger.lprintf(LogUnit::LOG_MSG, "Streamed pipe closed\r\n");
    buf[0] = 0;
    return 1;
}
