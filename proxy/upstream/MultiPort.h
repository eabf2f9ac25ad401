#pragma once
// Port-range discovery (-W): a range of web ports whose streaming server is not configured
// but found at run time. For a connection on such a port, or a camera, the proxy asks over
// UDP ("PREQ,<n>,<addr>,<port>" / "EREQ,<n>,<camera>", to a multicast group by default);
// a discovery responder answers "PRES"/"ERES" naming the proxy endpoint, the camera and the
// server's TCP port, and the sender of the answer is the server.
//
// Answers are taken only for an outstanding request number, for a port of the range and a
// camera that was asked for, so that nobody on the network can steer logins (credentials
// included) to a host of their choice with unsolicited answers; the tables are capped.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/Config.h"
#include "core/WindowsIndependent.h"

struct MultiRef {
    char hostPort[50] = {};  // proxy endpoint as answered: address "," port
    char camName[50] = {};
    uint16_t proxyPort = 0;
    char serverAddr[20] = {};  // the host that answered: the streaming server
    uint16_t serverTcpPort = 0;
    bool valid = false;
};

class MultiPort {
public:
    static constexpr size_t MAX_RECORDS = 4096;
    static constexpr size_t MAX_OUTSTANDING = 1024;
    static constexpr uint32_t REQUEST_LIFE_MS = 10000;

    MultiPort();
    ~MultiPort();
    MultiPort(const MultiPort&) = delete;
    MultiPort& operator=(const MultiPort&) = delete;

    // -W: "first-last" and the query address (null: the default group). Appends one web
    // port slot per port of the range, served by "qvp".
    void Init(const char* range, const char* address, CONFIG& cfg);
    // Starts the listener thread (MP_Listener); Stop ends it (process shutdown).
    void Start();
    void Stop();

    // The entry for "address,port" (or ",port" for any address) / a camera; with wait,
    // up to three rounds of asking (10, 100, 500 ms). Every call also asks afresh.
    MultiRef* FindFromPort(const char* key, bool wait);
    MultiRef* FindFromCam(const char* camera, bool wait);
    // A consistent copy of an entry (the listener updates entries in place).
    MultiRef Snapshot(const MultiRef* ref);

    // One answer as received from sender; false when it is not taken.
    bool ProcessPortResponse(const char* text, const char* sender);
    // Sends text to "host:port" (port 5060 when none).
    bool MPSend(const char* text, const char* hostPort, int len);
    void ListenThread();

    int32_t firstPort = 0;
    int32_t lastPort = 0;
    char queryAddr[50] = "239.1.2.3:4444";
    std::atomic<int> sock{-1};

private:
    struct Outstanding {
        bool camera;      // EREQ (else PREQ)
        std::string key;  // camera name, or the port asked for
        uint32_t sentAt;
    };
    MultiRef* find(const std::string& key, bool camera, bool wait);
    MultiRef* lookup(const std::string& key, bool camera);
    void ask(const std::string& key, bool camera);

    uint16_t requestCounter_ = 0;
    CRITICAL_SECTION sendLock_;
    CRITICAL_SECTION mapLock_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, MultiRef*> byHostPort_;
    std::map<std::string, MultiRef*> byCamera_;
    std::map<uint16_t, Outstanding> outstanding_;
};

extern MultiPort multiPort;
