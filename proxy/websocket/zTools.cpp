/*
 * Unpacks gzip data of unknown unpacked size into a buffer that doubles whenever it fills. An
 * error or the size limit ends the loop, and the output of the rounds completed before is still
 * returned.
 */
#include "websocket/zTools.h"

#include <zlib.h>

#include <cstring>
#include <new>

namespace {

constexpr unsigned FIRST_ROOM = 65536;
// 15 is the largest window; adding 16 makes zlib expect a gzip header.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
// A reply larger than this is not a file list any more: stop growing.
constexpr unsigned MAX_ROOM = 1u << 30;

}  // namespace

char* FullInflate(const char* in, unsigned int inLen, unsigned int& outLen)
{
    outLen = 0;
    unsigned room = FIRST_ROOM;
    char* out = new (std::nothrow) char[room];
    if (!out) return nullptr;

    z_stream z{};
    if (inflateInit2(&z, GZIP_WINDOW_BITS) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = inLen;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out + outLen);
        z.avail_out = room - outLen;
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) break;
        outLen = room - z.avail_out;
        // Spare room means inflate ran out of input; a full buffer may have more waiting.
        if (z.avail_out > 0 || r == Z_STREAM_END) break;
        if (room >= MAX_ROOM) break;
        char* bigger = new (std::nothrow) char[room * 2];
        if (!bigger) break;
        // z keeps its own state, so only next_out must follow the move.
        std::memcpy(bigger, out, outLen);
        delete[] out;
        out = bigger;
        room *= 2;
    }
    inflateEnd(&z);
    return out;
}
