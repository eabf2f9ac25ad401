// One-shot SHA-1 from the system's crypto provider (CNG). The algorithm handle is opened
// once and shared; each call hashes with a hash object of its own, so any thread may call.
#include <windows.h>

#include <bcrypt.h>

#include <cstring>

#include "websocket/sha1.h"

namespace {

BCRYPT_ALG_HANDLE sha1Provider()
{
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
    }();
    return provider;
}

}  // namespace

void SHA1(const void* data, unsigned long len, unsigned char out[SHA1_DIGEST_SIZE])
{
    // A missing provider leaves an all-zero digest: no handshake or session id then matches.
    std::memset(out, 0, SHA1_DIGEST_SIZE);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!sha1Provider() || BCryptCreateHash(sha1Provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) return;
    if (BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), len, 0) < 0 ||
        BCryptFinishHash(hash, out, SHA1_DIGEST_SIZE, 0) < 0)
        std::memset(out, 0, SHA1_DIGEST_SIZE);
    BCryptDestroyHash(hash);
}
