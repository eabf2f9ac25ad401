#pragma once
// Base64 with the standard alphabet of RFC 4648 and "=" padding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Encodes len bytes into 4 characters per started group of 3, followed by a zero.
// The text goes into out when outSize holds it (4 * groups + 1 bytes); otherwise a
// buffer is allocated with new[] and returned, and the caller delete[]s it.
// outLen (when given) receives the text length without the zero.
char* base64_encode(const unsigned char* src, size_t len, size_t* outLen, char* out = nullptr,
                    size_t outSize = 0);

// Decodes len characters. Only whole groups of four characters of the alphabet are
// accepted, with at most two "=" at the very end; anything else yields null and length 0.
// A zero byte follows the output. Buffer policy as for base64_encode (decoded length + 1).
unsigned char* base64_decode(const char* src, size_t len, size_t* outLen, unsigned char* out = nullptr,
                             size_t outSize = 0);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
