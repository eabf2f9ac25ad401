// libFuzzer target: any byte string, framed as the receive loop frames requests,
// must parse without leaving the RTSPHeader's fields or the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/Redact.h"
#include "parse/rtsp_parser.h"

namespace {

// The header persists over the requests of a connection; so it does here, for a while.
std::unique_ptr<RTSPHeader> header;
int requests = 0;

void checkTerminated(const char* field, size_t size)
{
    if (strnlen(field, size) >= size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logger.outputs = 0;  // keep the run quiet and file-free
    copyField(config.slotServerHosts[0], "qss0");
    copyField(config.slotServerPorts[0], "4444");
    copyField(config.staticCookies, "; ");
    copyField(config.serverSuffix, ".media");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!header || ++requests % 64 == 0) header = std::make_unique<RTSPHeader>();
    // As the receive loop hands requests over: NUL-terminated, ending in a blank line.
    std::string text(reinterpret_cast<const char*>(data), size);
    text += "\n\n";
    const int portIndex = size > 0 ? static_cast<int>(data[0] % 3) - 1 : 0;
    RTSP_FillHeader(text.c_str(), header.get(), portIndex);
    // The same text as the logs show it.
    if (RedactCredentials(text).size() > text.size() + 4 * text.size()) __builtin_trap();
    RTSPHeader& h = *header;
    checkTerminated(h.method, sizeof h.method);
    checkTerminated(h.url, sizeof h.url);
    checkTerminated(h.user, sizeof h.user);
    checkTerminated(h.password, sizeof h.password);
    checkTerminated(h.server, sizeof h.server);
    checkTerminated(h.source, sizeof h.source);
    checkTerminated(h.path, sizeof h.path);
    checkTerminated(h.query, sizeof h.query);
    checkTerminated(h.cookies, sizeof h.cookies);
    checkTerminated(h.host, sizeof h.host);
    checkTerminated(h.hostPort, sizeof h.hostPort);
    checkTerminated(h.wsKey, sizeof h.wsKey);
    for (const char* p : {h.drange, h.download, h.playfile, h.ffmpegUrl})
        if (p && p != h.ffmpegUrl && (p < h.query || p > h.query + sizeof h.query)) __builtin_trap();
    return 0;
}
