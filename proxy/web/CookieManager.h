#pragma once
// Web sessions: a browser that logged in once carries only a 64-bit identifier (the "ses"
// query value, in lower-case hex) instead of its credentials. A fixed table of Cookie records,
// each either on the free stack or in the usage list (oldest first); idle sessions expire
// after cookieTimeoutMs, and with every slot taken the oldest one is reused.
//
// Seams: the request parser calls Get (through its web-session hook), the SESSION template
// tag calls Allocate, the WebSocket relay calls Find. Every record comes back locked: copy
// what you need, then unlock().
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/WindowsIndependent.h"

class Cookie {
public:
    char server[40] = {};
    int32_t serverPort = 0;
    char user[40] = {};
    char password[40] = {};
    char created[40] = {};  // WS-Security Created (empty for other logins)
    char nonce[100] = {};   // WS-Security Nonce
    bool loggedIn = false;  // credentials stored by the SESSION tag
    Cookie* newer = nullptr;
    Cookie* older = nullptr;
    uint64_t id = 0;  // 0 while free; the low 16 bits are the slot
    int32_t slot = 0;
    uint32_t lastUse = 0;  // ms clock of the last allocation or successful lookup
    bool inUse = false;

    Cookie() { InitializeCriticalSection(&mutex_); }
    ~Cookie() { DeleteCriticalSection(&mutex_); }
    Cookie(const Cookie&) = delete;
    Cookie& operator=(const Cookie&) = delete;
    void lock() { EnterCriticalSection(&mutex_); }
    void unlock() { LeaveCriticalSection(&mutex_); }
    // Empties credentials and identity (the record keeps its slot).
    void clearContents();

private:
    CRITICAL_SECTION mutex_;
};

class CookieManager {
public:
    using Clock = decltype(&timeGetTime);    // uint32_t() on Linux, DWORD() on Windows
    static constexpr int MAX_SLOTS = 65536;  // the slot lives in the identifier's low 16 bits
    static constexpr size_t GET_TEXT_MAX = 79;

    // slots is cut to MAX_SLOTS; 0 switches web sessions off. The clock is for tests.
    explicit CookieManager(int slots, Clock clock = timeGetTime);
    ~CookieManager();
    CookieManager(const CookieManager&) = delete;
    CookieManager& operator=(const CookieManager&) = delete;

    // A fresh session, locked, or null. With no free slot the oldest session is reused,
    // unless mayEvictLoggedIn is false and the oldest is a live logged-in session.
    Cookie* Allocate(bool mayEvictLoggedIn = true);
    // The live session with this identifier, locked, or null.
    Cookie* Find(uint64_t id);
    // The parser's lookup of a "ses" value: a hexadecimal identifier, or "user:password",
    // which opens an anonymous session holding those credentials. Locked, or null.
    Cookie* Get(std::string_view text);
    // Releases cookie when it is the oldest session and idle for at least minAgeMs.
    void Purge(Cookie* cookie, uint32_t minAgeMs);

    int slotCount() const { return count_; }
    // Records held by a session (an idle one is let go only when its slot is needed).
    int inUse();
    // Identifier text as written into pages (lower-case hex) and read back (either case).
    static bool ParseId(std::string_view text, uint64_t& id);

private:
    uint64_t newId(int slot);
    void unlinkAndFree(Cookie* c, uint32_t now);  // caller holds c's lock
    Cookie* expireOldest();

    int count_;
    Clock clock_;
    std::unique_ptr<Cookie[]> table_;
    std::unique_ptr<Cookie*[]> freeStack_;
    int freeTop_ = 0;  // number of records on the free stack
    Cookie* oldest_ = nullptr;
    Cookie* newest_ = nullptr;
    CRITICAL_SECTION freeLock_;
    CRITICAL_SECTION listLock_;
};
