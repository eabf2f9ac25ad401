#pragma once
// Pieces of RTSP_FillHeader kept in their own files; not for use outside the parser.
#include <optional>
#include <string_view>

#include "parse/RTSPHeader.h"

namespace parse_detail {

inline constexpr int URL_SIZE = 260;

std::optional<std::string_view> requestMethod(std::string_view text);
// The RTSP URL (not yet decoded); nothing when the request has none.
std::optional<std::string_view> rtspUrl(std::string_view text);

// Sets refererState from the Referer or Origin line against h.host.
void checkReferer(std::string_view text, RTSPHeader& h);

// Applies the query parameters of a URL that has a '?' at qpos.
void applyQuery(std::string_view url, size_t qpos, RTSPHeader& h, bool& fromPath);
// Applies "/s<id>", "/intra<n>", "/il0", "/il1" elements after the second '/' of an RTSP URL.
void applyPathElements(std::string_view url, RTSPHeader& h);

// Looks a web session identifier up and copies the session's values into h; sets
// h.webSession (0 when no live session has that identifier).
void useWebSession(std::string_view id, RTSPHeader& h);

}  // namespace parse_detail
