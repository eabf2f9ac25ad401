#pragma once
// One-shot SHA-1 (FIPS 180-4): the WebSocket accept key and the web session ids.
#include <cstdint>

inline constexpr int SHA1_DIGEST_SIZE = 20;

// Digest of len bytes of data into out (H0..H4, each big-endian). State lives on the
// caller's stack: callable from any thread.
void SHA1(const void* data, unsigned long len, unsigned char out[SHA1_DIGEST_SIZE]);
