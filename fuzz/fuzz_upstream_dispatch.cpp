// Feeds arbitrary QRPLAY frames to the upstream dispatcher of a session in RTSP mode.
// Input: one set-up byte, then frames (4-byte big-endian length, cut to what is left,
// and that many body bytes). The session's sockets are not open, so replies and media
// are built in full and then fail to send.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Config.h"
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
    const uint8_t setup = data[0];
    // Tracks set up interleaved or not, a DESCRIBE waiting or not, GPS mode on or off.
    for (int t = 1; t <= 3; ++t) s.tracks[t].clientPort = (setup & (1 << t)) ? -1 : 0;
    s.describePending = setup & 1;
    config.gpsMode = setup & 0x10;
    std::memcpy(s.request.source, "cam7", 5);
    std::memcpy(s.request.url, "127.0.0.1/qss/cam7", 19);
    s.request.intraMs = (setup & 0x20) ? 0 : -1;

    std::vector<char> buf;
    size_t pos = 1;
    while (pos + 4 <= size) {
        uint32_t n = qr::getBE32(data + pos);
        pos += 4;
        if (n > size - pos) n = uint32_t(size - pos);
        if (n == 0) continue;
        // Spare bytes in front and a zero after the body, as the upstream receiver keeps them.
        buf.assign(16 + 4 + n + 1, 0);
        char* frame = buf.data() + 16;
        qr::putBE32(reinterpret_cast<uint8_t*>(frame), n);
        std::memcpy(frame + 4, data + pos, n);
        s.ProcessQRPLAY(frame, n);
        pos += n;
    }
    return 0;
}
