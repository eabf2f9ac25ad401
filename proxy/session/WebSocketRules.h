#pragma once
// What the WebSocket relay accepts from a browser, as pure checks over the request record
// and the message bytes.
#include <optional>
#include <string_view>

#include "parse/RTSPHeader.h"

inline constexpr unsigned WS_MESSAGE_MAX = 2000;

namespace wsrules {

// The HTTP status an upgrade request is refused with (key not 16 bytes of Base64, version
// not 13, another site's page with only credentials the browser attached by itself), or
// null when it may upgrade.
const char* refusal(const RTSPHeader& r, std::string_view requestText, int refererMode);

// Why a browser message (length field first, size already checked) may not go upstream, or
// null: anything under 5 bytes but the empty frame, a viewer type, and for share viewers
// every type a viewer of one live camera does not need.
const char* checkBrowserMessage(const RTSPHeader& r, const unsigned char* m, unsigned len);

// The name of a STREAM_REQUEST when its length field covers exactly the rest of the
// message and it holds no NUL.
std::optional<std::string_view> streamRequestName(const unsigned char* m, unsigned len);

}  // namespace wsrules
