#pragma once
// Request header parser: turns RTSP and HTTP request texts (lines ended by '\n',
// the request ended by "\n\n", NUL-terminated) into the RTSPHeader record.
#include <cstddef>

#include "parse/CharRules.h"
#include "parse/HeaderLines.h"
#include "parse/RTSPHeader.h"

// -1 reject the request; 0 the URL is the one parsed before (URL-derived fields kept);
// 1 a new URL was parsed, or the request has no path and its method begins with 'O'.
int RTSP_FillHeader(const char* text, RTSPHeader* h, int portIndex);

// The streaming-server name as it will be used: dots cut unless allowed, the suffix
// appended once, cut at the first character outside the allowed set.
void RTSP_FinishServerName(RTSPHeader& h);

// Credentials from "Authorization: Basic" or the auth= value of "x-quorvel: ".
void RTSP_GetAuthorization(const char* text, RTSPHeader* h);

// Method word (at most 19 characters) into out; null when there is none or it is too long.
char* RTSP_GetCommand(const char* text, char* out, size_t size);
// RTSP URL (after "//", inner URL of a wrapped "/rtsp://", up to " RTSP"; "*" for
// "OPTIONS * RTSP/1.0") into out; null when there is none or it does not fit.
char* RTSP_GetURL(const char* text, char* out, size_t size);
// HTTP URL from the first '/' up to " HTTP"; a Base64 query of an .html page is decoded.
char* HTTP_GetURL(const char* text, char* out, size_t size);
