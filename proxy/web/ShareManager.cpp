/*
 * Keeps share records as small files under two names: one by token, one by owner and stream.
 * CreatePermissions writes both, FindPermissions reads the first, FindMagic the second, and
 * DeletePermissions removes them. Serialize and Parse convert between a ShareToken and the fixed
 * record layout. Init must run first, as it sets the folder paths that the other calls build on.
 * No lock is used; creation relies on link() and rename() acting atomically.
 */
#include "web/ShareManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/WindowsIndependent.h"
#include "web/base64.h"

ShareManager shareMgr;

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr size_t FIELD = 20;
constexpr int CREATE_TRIES = 8;

// A text that must fit a 20-byte field whole (with its terminator).
bool fits(const char* s)
{
    // Nineteen characters pass and twenty do not, since the terminator needs a byte; null is
    // refused.
    return s && strnlen(s, FIELD) < FIELD;
}

// Writes the record to a fresh temporary name beside path; that name on success.
bool writeTemp(const char* path, const unsigned char* data, size_t len, char (&tmp)[300])
{
    unsigned char salt[6];
    if (getrandom(salt, sizeof salt, 0) != ssize_t(sizeof salt)) return false;
    std::snprintf(tmp, sizeof tmp, "%s.tmp%02x%02x%02x%02x%02x%02x", path, salt[0], salt[1], salt[2], salt[3],
                  salt[4], salt[5]);
    // O_EXCL fails on an existing name, so two writers cannot share a temporary file. Staying in
    // the target's folder matters because link() and rename() work only within one file system.
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (fd < 0) return false;
    // The data is flushed before the caller gives the file its final name, and a short write
    // counts as failure.
    const bool ok = ::write(fd, data, len) == ssize_t(len) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(tmp);
    return ok;
}

// 11 characters from 8 random bytes: Base64 without "=", "+" as "P" and "/" as "S".
bool newTokenText(char (&out)[FIELD])
{
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return false;
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // Eight bytes encode to 12 characters, the last being "=", which the cut removes. The
    // replacements below leave only letters and digits, as TokenNameOk demands.
    text.resize(ShareManager::TOKEN_LENGTH);
    for (char& c : text) {
        if (c == '+') c = 'P';
        if (c == '/') c = 'S';
    }
    copyField(out, text);
    return true;
}

}  // namespace

std::string MaskedToken(std::string_view token)
{
    constexpr size_t SHOWN = 3;
    std::string out(token.substr(0, SHOWN));
    // An 11-character token shows 3 characters and 8 stars; the length stays visible.
    if (token.size() > SHOWN) out.append(token.size() - SHOWN, '*');
    return out;
}

bool ShareManager::TokenNameOk(std::string_view token)
{
    // The accepted characters include neither "/" nor ".", so a token is always a single path
    // component.
    if (token.size() != TOKEN_LENGTH) return false;
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool ShareManager::UserOrStreamNameOk(std::string_view name)
{
    // Refusing a leading dot rules out "." and "..", which would lead to another folder when the
    // name is put into a path.
    if (name.empty() || name.size() >= FIELD || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == ' ' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void ShareManager::Serialize(const ShareToken& t, unsigned char (&out)[RECORD_SIZE])
{
    // Without the zero fill, the bytes behind each short text would carry leftover stack contents
    // into the file.
    std::memset(out, 0, sizeof out);
    const char* texts[] = {t.token, t.user, t.stream, t.password, t.server};
    for (size_t i = 0; i < 5; ++i) copyField(reinterpret_cast<char*>(out) + i * FIELD, FIELD, texts[i]);
    const uint32_t port = uint32_t(t.port);
    // Lowest byte first, whatever the host's order: port 554 is hex 22A and is stored as 2A 02 00
    // 00.
    for (int i = 0; i < 4; ++i) out[100 + i] = uint8_t(port >> (8 * i));
}

bool ShareManager::Parse(const unsigned char* data, size_t len, ShareToken* out)
{
    *out = ShareToken{};
    if (len != RECORD_SIZE) return false;
    char* texts[] = {out->token, out->user, out->stream, out->password, out->server};
    for (size_t i = 0; i < 5; ++i) {
        const char* field = reinterpret_cast<const char*>(data) + i * FIELD;
        // A field with no terminator within its 20 bytes makes the whole record invalid.
        if (strnlen(field, FIELD) == FIELD) {
            *out = ShareToken{};
            return false;
        }
        copyField(texts[i], FIELD, field);
    }
    uint32_t port = 0;
    for (int i = 0; i < 4; ++i) port |= uint32_t(data[100 + i]) << (8 * i);
    out->port = int32_t(port);
    return true;
}

void ShareManager::Init(const char* shareDir)
{
    // No separator is added, so shareDir must end in a slash: "/share/" gives "/share/tokens".
    std::snprintf(tokenDir_, sizeof tokenDir_, "%stokens", shareDir);
    std::snprintf(userDir_, sizeof userDir_, "%stokens/user", shareDir);
    // Parents come first, because mkdir creates one level only. An existing folder is fine, and an
    // empty shareDir is skipped.
    for (const char* dir :
         {shareDir, static_cast<const char*>(tokenDir_), static_cast<const char*>(userDir_)})
        if (dir[0] && ::mkdir(dir, FOLDER_MODE) != 0 && errno != EEXIST)
            logger.lprintf(LogUnit::LOG_ERR, "Unable to create share folder %s. Error %d\r\n", dir, errno);
}

bool ShareManager::readRecord(const char* path, ShareToken* out)
{
    *out = ShareToken{};
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // The spare byte reveals a file that grew after fstat: the read then returns more than
    // RECORD_SIZE and is rejected.
    unsigned char data[RECORD_SIZE + 1];
    struct stat st {};
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(RECORD_SIZE))
        got = ::read(fd, data, sizeof data);
    ::close(fd);
    return got == ssize_t(RECORD_SIZE) && Parse(data, RECORD_SIZE, out);
}

int ShareManager::FindMagic(const char* user, const char* stream, ShareToken* out)
{
    *out = ShareToken{};
    if (!user || !stream || !UserOrStreamNameOk(user) || !UserOrStreamNameOk(stream)) return 0;
    char path[600];
    std::snprintf(path, sizeof path, "%s/%s/%s", userDir_, user, stream);
    // A record whose own token is malformed counts as no share, and out is emptied again.
    if (!readRecord(path, out) || !TokenNameOk(out->token)) {
        *out = ShareToken{};
        return 0;
    }
    logger.lprintf(LogUnit::LOG_INFO, "Share found %s/%s & %s\r\n", user, stream,
                   MaskedToken(out->token).c_str());
    return 1;
}

int ShareManager::FindPermissions(const char* token, ShareToken* out)
{
    *out = ShareToken{};
    if (!token || !TokenNameOk(token)) return 0;
    char path[300];
    std::snprintf(path, sizeof path, "%s/%s", tokenDir_, token);
    // The record must name the very token it is filed under, compared with regard to case.
    if (!readRecord(path, out) || std::strcmp(out->token, token) != 0) {
        *out = ShareToken{};
        return 0;
    }
    return 1;
}

ShareToken ShareManager::CreatePermissions(const char* user, const char* password, const char* stream,
                                           const char* server, int port)
{
    ShareToken t;
    // Unfit texts are refused, not shortened, as a cut name would file the share under someone
    // else. A missing server is stored as an empty text, a missing password is refused.
    if (!user || !stream || !UserOrStreamNameOk(user) || !UserOrStreamNameOk(stream) || !fits(password) ||
        !fits(server ? server : "")) {
        logger.lprintf(LogUnit::LOG_ERR, "Share refused: user, stream, password or server unfit\r\n");
        return t;
    }
    copyField(t.password, password);
    copyField(t.user, user);
    copyField(t.stream, stream);
    copyField(t.server, server ? server : "");
    t.port = port;

    char ownerDir[600];
    std::snprintf(ownerDir, sizeof ownerDir, "%s/%s", userDir_, user);
    if (::mkdir(ownerDir, FOLDER_MODE) != 0 && errno != EEXIST) return ShareToken{};

    // The by-token name is taken exclusively: link() fails when a token file exists.
    bool stored = false;
    char tokenPath[300], tmp[300];
    unsigned char data[RECORD_SIZE];
    for (int i = 0; i < CREATE_TRIES && !stored; ++i) {
        if (!newTokenText(t.token)) break;
        Serialize(t, data);
        std::snprintf(tokenPath, sizeof tokenPath, "%s/%s", tokenDir_, t.token);
        if (!writeTemp(tokenPath, data, sizeof data, tmp)) break;
        // link() gives the finished file its token name, so a reader never meets a half-written
        // record there. Only a name already taken leads to another try with a new token.
        stored = ::link(tmp, tokenPath) == 0;
        // Saved at once, because the unlink that follows may change errno.
        const int err = errno;
        ::unlink(tmp);
        if (!stored && err != EEXIST) break;
    }
    char ownerPath[700];
    std::snprintf(ownerPath, sizeof ownerPath, "%s/%s", ownerDir, stream);
    // rename() replaces an earlier share's owner file in one step. If this half fails, the token
    // file is withdrawn, so no token is left without its owner entry.
    if (stored && (!writeTemp(ownerPath, data, sizeof data, tmp) || ::rename(tmp, ownerPath) != 0)) {
        ::unlink(tmp);
        ::unlink(tokenPath);
        stored = false;
    }
    if (!stored) {
        logger.lprintf(LogUnit::LOG_ERR, "Share for %s/%s could not be stored. Error %d\r\n", user, stream,
                       errno);
        return ShareToken{};
    }
    logger.lprintf(LogUnit::LOG_INFO, "Share created %s/%s & %s\r\n", user, stream,
                   MaskedToken(t.token).c_str());
    return t;
}

void ShareManager::DeletePermissions(const ShareToken* t)
{
    if (!t) return;
    char path[700];
    // The two names are checked separately, so a partly filled record removes only what it validly
    // names.
    if (TokenNameOk(t->token)) {
        std::snprintf(path, sizeof path, "%s/%s", tokenDir_, t->token);
        ::unlink(path);
    }
    if (UserOrStreamNameOk(t->user) && UserOrStreamNameOk(t->stream)) {
        // Only when the owner's file still names this token: a newer share stays.
        ShareToken current;
        std::snprintf(path, sizeof path, "%s/%s/%s", userDir_, t->user, t->stream);
        if (readRecord(path, &current) && std::strcmp(current.token, t->token) == 0) ::unlink(path);
    }
    logger.lprintf(LogUnit::LOG_INFO, "Share deleted %s/%s & %s\r\n", t->user, t->stream,
                   MaskedToken(t->token).c_str());
}
