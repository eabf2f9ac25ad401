#pragma once
// The parsed request of a connection. The record lives as long as its Session and is
// not cleared between requests: credentials, server, stream choice and cseq persist.
#include <cstdint>

struct RTSPHeader {
    char method[20] = {};
    char url[260] = {};
    char user[40] = {};
    char password[40] = {};
    char upstreamUser[40] = {};
    char upstreamPassword[40] = {};
    bool shareTokenUsed = false;
    char authCreated[40] = {};
    char authNonce[100] = {};
    char server[40] = {};
    char source[40] = {};
    int8_t cam = 0;
    int8_t profile = 0;
    int32_t intraMs = 0;
    char path[80] = {};
    char query[356] = {};
    char cookies[300] = {};
    char xQuorvel[100] = {};
    char tunnelCookie[64] = {};
    const char* ffmpegUrl = "";  // into query after "&ffmpegurl=", else an empty text
    char intro[20] = {};
    int32_t serverPort = 0;
    char host[40] = {};
    char hostPort[10] = {};
    int32_t interleave = 0;  // 1 interleaved, -1 UDP, 0 not said
    uint32_t cseq = 0;
    int32_t kind = 0;  // 0 RTSP, 1 HTTP GET, 2 HTTP POST
    char wsKey[256] = {};
    const char* drange = nullptr;    // into query
    const char* download = nullptr;  // into query
    const char* playfile = nullptr;  // into query
    char onvifService[20] = {};
    int32_t errorCode = 0;
    char errorText[100] = {};
    bool logout = false;
    bool viaTls = false;
    int32_t refererState = 0;  // 2 names this host, 0 another, 1 no Referer/Origin
    int32_t publicAuth = 0;
    uint64_t webSession = 0;  // identifier of the web session named by the URL; 0 none

    RTSPHeader() = default;
    // The text pointers point into this record's own query field.
    RTSPHeader(const RTSPHeader&) = delete;
    RTSPHeader& operator=(const RTSPHeader&) = delete;
};
