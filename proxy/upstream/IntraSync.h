// Intra-frame synchroniser: all viewers of one camera share one schedule of
// intra-frame requests, so that at most one of them asks per interval.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/WindowsIndependent.h"

struct SyncUnit {
    explicit SyncUnit(std::string k, uint32_t now);
    ~SyncUnit();
    SyncUnit(const SyncUnit&) = delete;
    SyncUnit& operator=(const SyncUnit&) = delete;

    CRITICAL_SECTION lock;
    uint32_t lastGrant;  // millisecond clock of the last granted request
    std::string key;
};

class IntraSync {
public:
    IntraSync();
    ~IntraSync();
    IntraSync(const IntraSync&) = delete;
    IntraSync& operator=(const IntraSync&) = delete;

    // True when the caller should ask for an intra frame now. unit caches the
    // camera's unit for the caller (looked up or created on first use).
    bool syncNow(const char* key, SyncUnit*& unit, uint32_t intervalMs);
    // Same with the clock given; for callers that already read it.
    bool syncNowAt(const char* key, SyncUnit*& unit, uint32_t intervalMs, uint32_t now);

private:
    CRITICAL_SECTION lock;
    // Units live until the process ends; sessions keep plain pointers to them.
    std::map<std::string, std::unique_ptr<SyncUnit>> units;
};

extern IntraSync iSync;

// Forwards to iSync.syncNow.
bool intraSyncNow(const char* key, SyncUnit*& unit, uint32_t intervalMs);
