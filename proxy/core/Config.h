// All settings of the proxy in one record, filled once at start-up and only
// read afterwards (but for useTls, switched on by the TLS front end's connections).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/WindowsIndependent.h"

constexpr int MAX_PORT_SLOTS = 1000;

// Version as shown in replies ("Server: QuorvelProxy/<version>") and logs.
#ifdef _WIN32
inline constexpr char PROGRAM_VERSION[] = "2.3.1.0.W";
#else
inline constexpr char PROGRAM_VERSION[] = "2.3.1.0.L";
#endif

class CONFIG {
public:
    char rtspPort[6] = "554";
    char udpPort[6] = "5544";
    char webPort[6] = "80";
    char mpListenPort[6] = "6969";
    char rtcGatePort[6] = "";
    char rtcGateHost[32] = "";
    char rtcGateScheme[6] = "https";
    int32_t webPortCount = 0;
    int32_t tlsPortCount = 0;
    char webPorts[MAX_PORT_SLOTS][6] = {};
    char tlsPorts[MAX_PORT_SLOTS][6] = {};
    bool useTls = false;
    bool forceTls = false;
    int32_t hstsSeconds = 0;
    char slotServerPorts[MAX_PORT_SLOTS][6] = {};
    char slotServerHosts[MAX_PORT_SLOTS][100] = {};
    int32_t rtspExpirySeconds = 60;
    int32_t offlineExpirySeconds = 30;
    char ourAddress[160] = "localhost";
    char udpBindAddress[20] = "0.0.0.0";
    char mpLocalAddress[20] = "";
    char macAddress[20] = "00:00:00:06:1B:B5";
    bool macFixed = false;
    char gatewayAddress[20] = "0.0.0.0";
    char serverSuffix[20] = "";
    char defaultServerPort[6] = "4444";
    char defaultServer[100] = "";  // this machine's host name after start-up
    bool forceInterleaved = false;
    bool allowDots = false;
    bool noDelay = true;
    bool quicksand = true;
    bool prefixSpsPps = true;
    bool gpsMode = true;
    int32_t introDurationMs = 7000;
    char defaultHtmlFile[50] = "auth.html";
    char staticCookies[256] = "";  // "; " is appended at start-up
    char telnetPassword[40] = "";  // empty: the console cannot be opened
    int32_t basePayloadType = 97;
    int32_t fragSize = 1400;
    int32_t maxOnvifServerConnections = 10;
    bool packSpaces = true;
    int32_t refererMode = 1;  // 0 any, 1 manual, 2 only self
    int32_t cookieTimeoutMs = 300000;
    int32_t maxHttpSessions = 1000;
    int32_t socketExpirySeconds = 60;
    int32_t hlsTimeoutMs = 21600000;
    // Universal key in front of KLV metadata: ten key bytes, then "quor01".
    char klvKey[50] = "\x06\x0E\x2B\x34\x02\x03\x01\x01\x0E\xFF"
                      "quor01";
    char shareDir[14] = "./";
};

extern CONFIG config;

class CookieManager;

extern bool startMP;               // -W given: run the port-range discovery listener
extern std::atomic<bool> quit;     // shutdown requested; never cleared
extern volatile long connections;  // live client connections (interlocked)
extern volatile long max_connections;
extern Semaphore OnvifSEM;          // bounds streaming-server links for ONVIF/web API
extern CRITICAL_SECTION winsockCS;  // listener set-up and the host-name lookup
extern CRITICAL_SECTION PTZMapCS;
extern CRITICAL_SECTION TunMapCS;
extern CookieManager* cookieMgr;  // web session table, created at start-up

// "host:port" in defaultServer: cut at ':' and move the port to defaultServerPort.
void SplitDefaultServer(CONFIG& cfg);
// Completes the web-port slots after the options are read: at least one slot,
// each with a streaming server and its port, and the TLS port of each slot
// when no TLS list was given.
void CompleteSlots(CONFIG& cfg);
