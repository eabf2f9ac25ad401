// Feeds arbitrary QRPLAY frames to the upstream dispatcher of a session in RTSP mode.
// Input: one set-up byte, then frames (4-byte big-endian length, cut to what is left,
// and that many body bytes). The session's sockets are not open, so replies and media
// are built in full and then fail to send.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QrFrameFeed.h"
#include "core/Config.h"
#include "session/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzfeed::prepareOnce();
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

    fuzzfeed::forEachFrame(data, size, 1, [&](char* frame, uint32_t n) { s.ProcessQRPLAY(frame, n); });
    return 0;
}
