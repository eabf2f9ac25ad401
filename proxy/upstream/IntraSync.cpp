/*
 * Grants at most one request per interval for each key, whichever session asks. A call with a null
 * unit finds or creates the unit under the map's lock and stores it in the caller's pointer; later
 * calls take only that unit's lock.
 */
#include "upstream/IntraSync.h"

#include "core/LogUnit.h"

IntraSync iSync;

SyncUnit::SyncUnit(std::string k, uint32_t now) : lastGrant(now), key(std::move(k))
{
    InitializeCriticalSection(&lock);
}

SyncUnit::~SyncUnit()
{
    DeleteCriticalSection(&lock);
}

IntraSync::IntraSync()
{
    InitializeCriticalSection(&lock);
}

IntraSync::~IntraSync()
{
    DeleteCriticalSection(&lock);
}

bool IntraSync::syncNow(const char* key, SyncUnit*& unit, uint32_t intervalMs)
{
    return syncNowAt(key, unit, intervalMs, timeGetTime());
}

bool IntraSync::syncNowAt(const char* key, SyncUnit*& unit, uint32_t intervalMs, uint32_t now)
{
    if (unit == nullptr) {
        bool found;
        {
            CriticalSectionGuard guard(lock);
            auto it = units.find(key);
            found = it != units.end();
            // A new unit counts as granted now, so its creator waits a full interval too.
            if (!found) it = units.emplace(key, std::make_unique<SyncUnit>(key, now)).first;
            unit = it->second.get();
        }
        logger.lprintf(LogUnit::LOG_INFO,
                       found ? "Found IntraSync for %s\r\n" : "Creating new IntraSync for %s\r\n", key);
    }
    CriticalSectionGuard guard(unit->lock);
    uint32_t last = unit->lastGrant;
    // With interval 1000 and last 5000, a call at 5300 is refused, one at 6200 stores 6000, and a
    // first call at 7400 stores 7400.
    if (now - last < intervalMs) return false;
    // Stay on the grid of the first grant unless a whole interval was missed.
    unit->lastGrant = now - intervalMs - last < intervalMs ? last + intervalMs : now;
    return true;
}

bool intraSyncNow(const char* key, SyncUnit*& unit, uint32_t intervalMs)
{
    return iSync.syncNow(key, unit, intervalMs);
}
