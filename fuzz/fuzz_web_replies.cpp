// Upstream QRPLAY frames into a session in HTTP mode with a web request waiting: the reply
// handlers (stream list, description, capabilities, recording list plain and gzip,
// download parts, snapshot, errors). Input: one set-up byte, then frames as in
// fuzz_upstream_dispatch. The client socket is not open: answers are built and fail to send.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/Session.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        QRPROTO_PopulateNames();
        logger.classMask = 0;
        logger.outputs = 0;
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;

    Session s;
    s.protocolMode = 1;
    const uint8_t setup = data[0];
    copyField(s.request.source, (setup & 1) ? "cam7" : "");
    copyField(s.request.path, (setup & 2) ? "index.html" : "ptz.html");
    copyField(s.request.query, "drange=x&download=v.mp4");
    if (setup & 4) s.request.drange = s.request.query + 7;
    if (setup & 8) s.request.download = s.request.query + 18;

    std::vector<char> buf;
    std::string status;
    size_t pos = 1;
    while (pos + 4 <= size) {
        uint32_t n = qr::getBE32(data + pos);
        pos += 4;
        if (n > size - pos) n = uint32_t(size - pos);
        if (n == 0) continue;
        buf.assign(16 + 4 + n + 1, 0);
        char* frame = buf.data() + 16;
        qr::putBE32(reinterpret_cast<uint8_t*>(frame), n);
        std::memcpy(frame + 4, data + pos, n);
        if (!s.AwaitingReply() && !s.webReply.streaming()) s.BeginWebRequest();
        s.ProcessQRPLAY(frame, n);
        // What the connection thread would take (without waiting).
        if (!s.AwaitingReply()) {
            s.webReply.wait(0, status);
            s.webReply.responded();
        }
        pos += n;
    }
    return 0;
}
