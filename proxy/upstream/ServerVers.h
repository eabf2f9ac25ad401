// Versions announced by streaming servers, by "host:port", shared by all sessions
// so that a later link to the same server knows the version at once.
#pragma once

#include <cstdint>

#include "core/WindowsIndependent.h"

class ServerVers {
public:
    static constexpr int MAX_SERVERS = 10;
    static constexpr int KEY_MAX = 259;

    ServerVers();
    virtual ~ServerVers();
    ServerVers(const ServerVers&) = delete;
    ServerVers& operator=(const ServerVers&) = delete;

    // Version of the server, 0 when unknown.
    int64_t getVer(const char* key);
    // Stores a version; a known non-zero version is never replaced. With the
    // table full the last slot takes the newcomer.
    void putVer(const char* key, int64_t version);

private:
    char names[MAX_SERVERS][KEY_MAX + 1] = {};
    int64_t versions[MAX_SERVERS] = {};
    int32_t count = 0;
    CRITICAL_SECTION lock;
};

extern ServerVers serverVers;
