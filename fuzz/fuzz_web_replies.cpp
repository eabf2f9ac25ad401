// Upstream QRPLAY frames into a session in HTTP mode with a web request waiting: the reply
// handlers (stream list, description, capabilities, recording list plain and gzip,
// download parts, snapshot, errors). Input: one set-up byte, then frames as in
// fuzz_upstream_dispatch. The client socket is not open: answers are built and fail to send.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QrFrameFeed.h"
#include "core/Config.h"
#include "core/FieldCopy.h"
#include "session/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzfeed::prepareOnce();
    if (size < 1) return 0;

    Session s;
    s.protocolMode = 1;
    const uint8_t setup = data[0];
    copyField(s.request.source, (setup & 1) ? "cam7" : "");
    copyField(s.request.path, (setup & 2) ? "index.html" : "ptz.html");
    copyField(s.request.query, "drange=x&download=v.mp4");
    if (setup & 4) s.request.drange = s.request.query + 7;
    if (setup & 8) s.request.download = s.request.query + 18;

    std::string status;
    fuzzfeed::forEachFrame(data, size, 1, [&](char* frame, uint32_t n) {
        if (!s.AwaitingReply() && !s.webReply.streaming()) s.BeginWebRequest();
        s.ProcessQRPLAY(frame, n);
        // What the connection thread would take (without waiting).
        if (!s.AwaitingReply()) {
            s.webReply.wait(0, status);
            s.webReply.responded();
        }
    });
    return 0;
}
