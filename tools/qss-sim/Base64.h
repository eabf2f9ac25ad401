// Base64 (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qsim {

std::string base64Encode(std::string_view bytes);
// Empty optional when the text is not canonical Base64 (length, alphabet, padding).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qsim
