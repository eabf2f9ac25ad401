/*
 * Decides whether a login matches a configured user. checkCredentials finds the user by name and
 * compares the plain password when neither created nor nonce was sent. Otherwise it compares the
 * digest that passwordDigest recomputes from the stored password.
 */
#include "Credentials.h"

#include "Base64.h"
#include "Sha1.h"

namespace qsim {
namespace {

// Compares without an early exit, so the time taken does not tell how much of a password matched.
bool sameText(std::string_view a, std::string_view b)
{
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// Returns an empty string when the nonce does not decode. The nonce enters the hash as decoded
// bytes, created and password as text.
std::string passwordDigest(std::string_view nonceBase64, std::string_view created, std::string_view password)
{
    const auto nonce = base64Decode(nonceBase64);
    if (!nonce) return {};
    const auto digest = sha1(*nonce + std::string(created) + std::string(password));
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthResult checkCredentials(const std::vector<User>& users, std::string_view user, std::string_view password,
                            std::string_view created, std::string_view nonceBase64)
{
    for (const auto& u : users) {
        // The first entry with this name decides; later ones are not tried.
        if (u.name != user) continue;
        if (created.empty() && nonceBase64.empty())
            return sameText(u.password, password) ? AuthResult::Accepted : AuthResult::WrongPassword;
        // Tested first because passwordDigest returns an empty string for such a nonce, which
        // would equal an empty password field.
        if (!base64Decode(nonceBase64)) return AuthResult::BadNonce;
        return sameText(passwordDigest(nonceBase64, created, u.password), password)
                   ? AuthResult::Accepted
                   : AuthResult::WrongPassword;
    }
    return AuthResult::UnknownUser;
}

const char* authResultText(AuthResult r)
{
    switch (r) {
    case AuthResult::Accepted:
        return "accepted";
    case AuthResult::UnknownUser:
        return "unknown user";
    case AuthResult::WrongPassword:
        return "wrong password";
    case AuthResult::BadNonce:
        return "nonce is not Base64";
    }
    return "?";
}

}  // namespace qsim
