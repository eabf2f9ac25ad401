// What the RTSP method handlers share: matching the request's method word, and the
// receive time-out of a connection while it speaks RTSP.
#pragma once

#include <cstring>

#include "core/Config.h"
#include "parse/RTSPHeader.h"

// True when the request's method begins with word.
inline bool methodIs(const RTSPHeader& r, const char* word)
{
    return std::strncmp(r.method, word, std::strlen(word)) == 0;
}

// Seconds of silence after which the receive loop drops an RTSP connection: half as long
// again as the session expiry announced to the player.
inline int rtspTimeout()
{
    return config.rtspExpirySeconds * 3 / 2;
}
