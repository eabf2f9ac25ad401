// Checks AUTHENTICATE credentials: plain passwords, or the WS-Security UsernameToken digest
// Base64(SHA-1(nonce bytes + created + password)) when created and nonce are present.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SimConfig.h"

namespace qsim {

enum class AuthResult { Accepted, UnknownUser, WrongPassword, BadNonce };

AuthResult checkCredentials(const std::vector<User>& users, std::string_view user, std::string_view password,
                            std::string_view created, std::string_view nonceBase64);

// The digest a WS-Security client sends for these values (nonce given as its Base64 text).
std::string passwordDigest(std::string_view nonceBase64, std::string_view created, std::string_view password);

const char* authResultText(AuthResult r);

}  // namespace qsim
