/*
 * Keeps a small table of version numbers by server key, which both calls scan from the front while
 * holding the lock; putVer adds or completes an entry and getVer reads it back.
 */
#include "upstream/ServerVers.h"

#include <cstring>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"

ServerVers serverVers;

ServerVers::ServerVers()
{
    InitializeCriticalSection(&lock);
}

ServerVers::~ServerVers()
{
    DeleteCriticalSection(&lock);
}

// Taken under the lock as well: the last slot is rewritten in place when the table is full.
int64_t ServerVers::getVer(const char* key)
{
    CriticalSectionGuard guard(lock);
    for (int i = 0; i < count; ++i)
        if (std::strncmp(names[i], key, KEY_MAX + 1) == 0) return versions[i];
    return 0;
}

void ServerVers::putVer(const char* key, int64_t version)
{
    CriticalSectionGuard guard(lock);
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(names[i], key, KEY_MAX + 1) != 0) continue;
        // An entry first stored with version 0 is completed by a later call.
        if (versions[i] == 0) versions[i] = version;
        return;
    }
    // At count 10 the slot is 9, so entries 0 to 8 stay.
    int slot = count < MAX_SERVERS ? count : MAX_SERVERS - 1;
    copyField(names[slot], key);
    versions[slot] = version;
    if (count < MAX_SERVERS) ++count;
    logger.lprintf(LogUnit::LOG_INFO, "@ADDED Server %s ver %llx pos %d\r\n", names[slot],
                   (unsigned long long)version, slot);
}
