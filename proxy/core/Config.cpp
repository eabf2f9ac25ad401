/*
 * Defines the process-wide settings, flags, counters and locks, and completes the settings once
 * the options are read. CompleteSlots copies defaultServer and defaultServerPort into the web-port
 * slots, so both need their final values before it runs.
 */
#include "core/Config.h"

#include <cstring>

#include "core/FieldCopy.h"

namespace {
// The locks are global objects other parts use before and after the start-up
// sequence (tests, late threads); make them valid from the first instant.
struct GlobalLocks {
    GlobalLocks()
    {
        InitializeCriticalSection(&winsockCS);
        InitializeCriticalSection(&PTZMapCS);
        InitializeCriticalSection(&TunMapCS);
    }
};
}  // namespace

CONFIG config;

bool startMP = false;
std::atomic<bool> quit{false};
volatile long connections = 0;
volatile long max_connections = 0;
Semaphore OnvifSEM;
CRITICAL_SECTION winsockCS;
CRITICAL_SECTION PTZMapCS;
CRITICAL_SECTION TunMapCS;
CookieManager* cookieMgr = nullptr;

// Stands below the three locks because objects in one source file are initialised in order of
// definition.
static GlobalLocks globalLocks;

void SplitDefaultServer(CONFIG& cfg)
{
    if (char* colon = std::strchr(cfg.defaultServer, ':')) {
        *colon = 0;
        copyField(cfg.defaultServerPort, colon + 1);
    }
}

void CompleteSlots(CONFIG& cfg)
{
    if (cfg.webPortCount == 0) cfg.webPortCount = 1;
    if (!cfg.webPorts[0][0]) copyField(cfg.webPorts[0], cfg.webPort);
    for (int i = 0; i < cfg.webPortCount; ++i) {
        if (!cfg.slotServerHosts[i][0]) copyField(cfg.slotServerHosts[i], cfg.defaultServer);
        copyField(cfg.slotServerPorts[i], cfg.defaultServerPort);
        // A slot host "cam:5000" becomes host "cam" with port "5000", replacing the default port
        // copied just above.
        if (char* colon = std::strchr(cfg.slotServerHosts[i], ':')) {
            *colon = 0;
            copyField(cfg.slotServerPorts[i], colon + 1);
        }
    }
    // Slots on other ports keep their tlsPorts entry, empty by default, yet are counted, so index
    // i means the same slot in both lists.
    if (cfg.tlsPortCount == 0) {
        for (int i = 0; i < cfg.webPortCount; ++i) {
            if (std::strcmp(cfg.webPorts[i], "80") == 0)
                copyField(cfg.tlsPorts[i], "443");
            else if (std::strcmp(cfg.webPorts[i], "8080") == 0)
                copyField(cfg.tlsPorts[i], "8443");
        }
        cfg.tlsPortCount = cfg.webPortCount;
    }
}
