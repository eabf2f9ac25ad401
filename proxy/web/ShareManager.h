#pragma once
// Share tokens: a logged-in owner lends one camera to somebody without an account. Each
// share is a small file kept twice, by token and by owner and stream, so that shares
// survive restarts. No lock: every operation reads or writes whole files (a file appears
// under its name only complete, through a rename or a link).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The stored record, 104 bytes on disk: five zero-terminated 20-byte texts (zero after
// the terminator) and the port, signed 32-bit little-endian.
struct ShareToken {
    char token[20] = {};
    char user[20] = {};
    char stream[20] = {};
    char password[20] = {};
    char server[20] = {};  // empty: the default server of the listening port
    int32_t port = 0;
};

class ShareManager {
public:
    static constexpr size_t RECORD_SIZE = 104;
    static constexpr size_t TOKEN_LENGTH = 11;

    ShareManager() = default;
    virtual ~ShareManager() = default;

    // Creates shareDir, its "tokens" folder and "tokens/user" (owner only, 0700).
    void Init(const char* shareDir);

    // 1 and the record when this owner has a share of this stream, else 0 and a zeroed record.
    int FindMagic(const char* user, const char* stream, ShareToken* out);
    // 1 and the record when the token exists, else 0 and a zeroed record.
    int FindPermissions(const char* token, ShareToken* out);
    // Stores a new share under a fresh token. A zeroed record (empty token) when a text
    // does not fit its field or cannot name a file, or the files cannot be written.
    ShareToken CreatePermissions(const char* user, const char* password, const char* stream,
                                 const char* server, int port);
    // Removes both files of the record (withdraws the token).
    void DeletePermissions(const ShareToken* t);

    // Texts that become file names: tokens are 11 letters or digits; users and streams
    // 1 to 19 characters of letters, digits, '.', '_', ' ', '-', not starting with '.'.
    static bool TokenNameOk(std::string_view token);
    static bool UserOrStreamNameOk(std::string_view name);

    // The record as stored, and back (false unless exactly RECORD_SIZE bytes with every
    // text terminated).
    static void Serialize(const ShareToken& t, unsigned char (&out)[RECORD_SIZE]);
    static bool Parse(const unsigned char* data, size_t len, ShareToken* out);

    const char* tokenFolder() const { return tokenDir_; }

private:
    bool readRecord(const char* path, ShareToken* out);
    char tokenDir_[260] = {};
    char userDir_[260] = {};
};

extern ShareManager shareMgr;

// A token as the logs show it: it is a credential, so only its first characters.
std::string MaskedToken(std::string_view token);
