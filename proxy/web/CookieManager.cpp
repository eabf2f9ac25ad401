#include "web/CookieManager.h"

#include "core/WindowsIndependent.h"

#include <cstring>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"

namespace {

// 48 unpredictable bits from the system's generator (identifiers are bearer credentials).
uint64_t randomBits()
{
    uint64_t r = 0;
    for (int tries = 0; tries < 8; ++tries) {
        if (getrandom(&r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) break;
    }
    return r;
}

}  // namespace

void Cookie::clearContents()
{
    server[0] = user[0] = password[0] = created[0] = nonce[0] = 0;
    serverPort = 0;
    loggedIn = false;
}

// A negative count becomes 0 and 70000 becomes 65536, so the highest slot number still fits 16
// bits.
CookieManager::CookieManager(int slots, Clock clock)
    : count_(slots < 0 ? 0 : (slots > MAX_SLOTS ? MAX_SLOTS : slots)), clock_(clock)
{
    logger.lprintf(LogUnit::LOG_INFO, "Initialision CookieManager with %d slots.\r\n", count_);
    InitializeCriticalSection(&freeLock_);
    InitializeCriticalSection(&listLock_);
    table_ = std::make_unique<Cookie[]>(static_cast<size_t>(count_));
    freeStack_ = std::make_unique<Cookie*[]>(static_cast<size_t>(count_));
    const uint32_t now = clock_();
    for (int i = 0; i < count_; ++i) {
        table_[i].slot = i;
        table_[i].lastUse = now;
    }
    // Slot 0 at the bottom: the first allocation takes the highest slot.
    for (int i = 0; i < count_; ++i) freeStack_[freeTop_++] = &table_[i];
}

CookieManager::~CookieManager()
{
    DeleteCriticalSection(&listLock_);
    DeleteCriticalSection(&freeLock_);
}

bool CookieManager::ParseId(std::string_view text, uint64_t& id)
{
    // Sixteen hex digits fill 64 bits exactly, so the multiplication below cannot overflow. "1F"
    // gives 1 * 16 + 15 = 31; id is written only on success.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    id = v;
    return true;
}

uint64_t CookieManager::newId(int slot)
{
    uint64_t id;
    do {
        // The shift makes room for the slot, which Find reads back: slot 5 gives an identifier
        // ending in hex 0005. Only slot 0 can produce 0, the mark of a free record, and then the
        // draw is repeated.
        id = (randomBits() << 16) | static_cast<uint64_t>(slot);
    } while (id == 0);
    return id;
}

void CookieManager::unlinkAndFree(Cookie* c, uint32_t now)
{
    {
        CriticalSectionGuard list(listLock_);
        // With A older and B newer than c, A and B are joined to each other. If c was an end of
        // the list, that end moves to its neighbour, or to null when c was alone.
        if (c->older) c->older->newer = c->newer;
        if (c->newer) c->newer->older = c->older;
        if (oldest_ == c) oldest_ = c->newer;
        if (newest_ == c) newest_ = c->older;
        c->newer = c->older = nullptr;
    }
    // The log line needs the identifier, so it comes before the reset. The push onto the stack
    // comes last, because from then on Allocate can hand the record out.
    logger.lprintf(LogUnit::LOG_INFO, "Freed SessionCookie %llx age %u\r\n",
                   static_cast<unsigned long long>(c->id), now - c->lastUse);
    c->inUse = false;
    c->id = 0;
    c->clearContents();
    CriticalSectionGuard freeGuard(freeLock_);
    freeStack_[freeTop_++] = c;
}

void CookieManager::Purge(Cookie* cookie, uint32_t minAgeMs)
{
    if (!cookie) return;
    cookie->lock();
    const uint32_t now = clock_();
    bool oldest;
    {
        CriticalSectionGuard list(listLock_);
        // Callers choose the record before its lock is held, so its state is tested again here.
        // The unsigned difference survives a wrap of the clock: lastUse 0xFFFFFFF0 and now 0x10
        // give an age of 32 ms.
        oldest = cookie->inUse && oldest_ == cookie && now - cookie->lastUse >= minAgeMs;
    }
    if (oldest) unlinkAndFree(cookie, now);
    cookie->unlock();
}

Cookie* CookieManager::expireOldest()
{
    Cookie* oldest;
    {
        CriticalSectionGuard list(listLock_);
        oldest = oldest_;
    }
    // listLock_ is already released here, because Purge takes the record lock first; holding it
    // could deadlock with Find. At most one record is freed per call, and the returned pointer
    // does not tell whether it was.
    if (oldest) Purge(oldest, static_cast<uint32_t>(config.cookieTimeoutMs));
    return oldest;
}

Cookie* CookieManager::Allocate(bool mayEvictLoggedIn)
{
    if (count_ == 0) return nullptr;
    bool empty;
    {
        CriticalSectionGuard freeGuard(freeLock_);
        empty = freeTop_ == 0;
    }
    if (empty) {
        Cookie* oldest;
        {
            CriticalSectionGuard list(listLock_);
            oldest = oldest_;
        }
        if (oldest) {
            // Anonymous logins may take only what nobody logged-in still uses.
            oldest->lock();
            const bool protectedSession = !mayEvictLoggedIn && oldest->inUse && oldest->loggedIn &&
                                          clock_() - oldest->lastUse < uint32_t(config.cookieTimeoutMs);
            oldest->unlock();
            // Age 0 drops the idle-time condition, but Purge still declines if the record is no
            // longer the oldest.
            if (!protectedSession) Purge(oldest, 0);
        }
    }
    Cookie* c;
    {
        CriticalSectionGuard freeGuard(freeLock_);
        // Another thread may have taken the freed record since the first check, so the stack is
        // tested again.
        if (freeTop_ == 0) {
            logger.lprintf(LogUnit::LOG_ERR, "Ran out of Cookie Sessions. Consider increasing above %d\r\n",
                           count_);
            return nullptr;
        }
        c = freeStack_[--freeTop_];
        c->lock();
    }
    // A new identifier for each use makes the one from the slot's previous session fail in Find.
    c->id = newId(c->slot);
    c->inUse = true;
    c->clearContents();
    logger.lprintf(LogUnit::LOG_INFO, "Alloc SessionCookie %llx\r\n", static_cast<unsigned long long>(c->id));
    CriticalSectionGuard list(listLock_);
    c->older = newest_;
    c->newer = nullptr;
    if (newest_) newest_->newer = c;
    newest_ = c;
    if (!oldest_) oldest_ = c;
    c->lastUse = clock_();
    return c;
}

Cookie* CookieManager::Find(uint64_t id)
{
    const int slot = static_cast<int>(id & 0xFFFF);
    if (slot >= count_) return nullptr;
    // This runs before the wanted record is locked, so Find does not hold two record locks at
    // once.
    expireOldest();

    Cookie* c = &table_[slot];
    c->lock();
    if (c->id != id || !c->inUse) {
        logger.lprintf(LogUnit::LOG_ERR, "Bad SessionCookie %llx %s%s slot %d\r\n",
                       static_cast<unsigned long long>(id), c->id != id ? "Mismatch " : "",
                       c->inUse ? "reused" : "inactive", slot);
        c->unlock();
        return nullptr;
    }
    const uint32_t now = clock_();
    // expireOldest looks at one record only, so an expired one further up the list is caught here.
    if (now - c->lastUse > uint32_t(config.cookieTimeoutMs)) {
        c->unlock();
        logger.lprintf(LogUnit::LOG_ERR, "SessionCookie expired %llx slot %d\r\n",
                       static_cast<unsigned long long>(id), slot);
        return nullptr;
    }
    {
        CriticalSectionGuard list(listLock_);
        c->lastUse = now;
        // Moves the record to the newest end: A, B, C with A found becomes B, C, A. The record is
        // linked, so newest_ cannot be null.
        if (newest_ != c) {
            if (c->older) c->older->newer = c->newer;
            if (c->newer) c->newer->older = c->older;
            if (oldest_ == c) oldest_ = c->newer;
            c->older = newest_;
            c->newer = nullptr;
            newest_->newer = c;
            newest_ = c;
        }
    }
    logger.lprintf(LogUnit::LOG_INFO, "Found SessionCookie %llx slot %d\r\n",
                   static_cast<unsigned long long>(id), slot);
    return c;
}

Cookie* CookieManager::Get(std::string_view text)
{
    if (text.size() > GET_TEXT_MAX) return nullptr;
    // A colon cannot occur in a hex identifier, so it decides the form. The first one splits:
    // "bob:a:b" gives user "bob" and password "a:b".
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view user = text.substr(0, colon);
        // The password never reaches the log.
        logger.lprintf(LogUnit::LOG_ERR, "Trying to access session cookie %.*s:****\r\n",
                       static_cast<int>(user.size()), user.data());
        Cookie* c = Allocate(false);
        if (!c) return nullptr;
        copyField(c->user, user);
        copyField(c->password, text.substr(colon + 1));
        return c;
    }
    uint64_t id = 0;
    Cookie* c = ParseId(text, id) ? Find(id) : nullptr;
    if (!c)
        logger.lprintf(LogUnit::LOG_ERR, "Failed sessionCookie Get %.*s\r\n", static_cast<int>(text.size()),
                       text.data());
    return c;
}

int CookieManager::inUse()
{
    CriticalSectionGuard guard(freeLock_);
    return count_ - freeTop_;
}
