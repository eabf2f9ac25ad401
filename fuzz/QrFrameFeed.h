#pragma once
// Input for the fuzzers that feed upstream QRPLAY frames to a session: after the set-up byte,
// frames of a 4-byte big-endian length (cut to what is left) and that many body bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/LogUnit.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

namespace fuzzfeed {

// Frame names filled in and logging silenced, once per process.
inline void prepareOnce()
{
    static const bool ready = [] {
        QRPROTO_PopulateNames();
        logger.classMask = 0;
        logger.outputs = 0;
        return true;
    }();
    (void)ready;
}

// Calls onFrame(frame, bodyLength) for each non-empty frame from data[from] on. Each frame is
// copied with spare bytes in front and a zero after the body, as the upstream receiver keeps them.
template <typename OnFrame> void forEachFrame(const uint8_t* data, size_t size, size_t from, OnFrame onFrame)
{
    std::vector<char> buf;
    size_t pos = from;
    while (pos + 4 <= size) {
        uint32_t n = qr::getBE32(data + pos);
        pos += 4;
        if (n > size - pos) n = uint32_t(size - pos);
        if (n == 0) continue;
        buf.assign(16 + 4 + n + 1, 0);
        char* frame = buf.data() + 16;
        qr::putBE32(reinterpret_cast<uint8_t*>(frame), n);
        std::memcpy(frame + 4, data + pos, n);
        onFrame(frame, n);
        pos += n;
    }
}

}  // namespace fuzzfeed
