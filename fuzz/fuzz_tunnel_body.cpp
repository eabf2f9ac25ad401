// Feeds an arbitrary POST body of an RTSP-over-HTTP tunnel to its decoder, group by group
// of four characters as the POST side reads it, and checks every request it completes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/Tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TunnelDecoder d;
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const TunnelDecoder::Step step = d.feed(text + at);
        if (step == TunnelDecoder::Step::Broken) break;
        for (std::string r = d.takeRequest(); !r.empty(); r = d.takeRequest()) {
            // A request is whole, bounded, text without NUL or CR, ended by a blank line.
            if (r.size() > TunnelDecoder::REQUEST_MAX || r.size() < 2 ||
                r.compare(r.size() - 2, 2, "\n\n") != 0 || r.find('\0') != std::string::npos ||
                r.find('\r') != std::string::npos)
                __builtin_trap();
        }
    }
    return 0;
}
