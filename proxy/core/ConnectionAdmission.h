// Who may hold a connection, and for how long before its first request is complete:
// a cap on the connections open from one address, the first-request deadline, and
// throttled log lines for the refusals. Settings come from the environment:
//   QPROXY_MAX_PER_ADDRESS        connections open from one address (1000; 0 = no cap)
//   QPROXY_FIRST_REQUEST_SECONDS  time for a connection's first complete request (30; 0 = none)
//   QPROXY_EXEMPT_ADDRESSES       addresses without a cap, separated by commas or spaces
//   QPROXY_MAX_WAITING            connections waiting for their first request at once
//                                 (3/4 of the descriptor limit; 0 = no bound); past it the
//                                 one waiting longest is closed
// The TLS front end's marker address 127.5.5.1 is always exempt: it carries every user
// of the front end.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr uint32_t FRONT_END_MARKER_ADDRESS = 0x7F050501;  // 127.5.5.1, host order

struct AdmissionSettings {
    int maxPerAddress = 1000;
    int firstRequestSeconds = 30;
    int maxWaiting = 1 << 30;
    std::vector<uint32_t> exempt;  // IPv4 addresses in host order

    // The settings from these environment texts (null or empty: the default).
    static AdmissionSettings FromTexts(const char* maxPerAddress, const char* firstRequestSeconds,
                                       const char* exemptAddresses, const char* maxWaiting = nullptr,
                                       long descriptorLimit = 0);
    static AdmissionSettings FromEnvironment();
    bool isExempt(uint32_t address) const;
};

// Dotted IPv4 addresses separated by commas or blanks, in host order; words that are no
// address are skipped.
std::vector<uint32_t> ParseAddressList(std::string_view text);

// Connections open per address, under the cap of the settings.
class AddressCounter {
public:
    explicit AddressCounter(const AdmissionSettings& settings) : settings_(settings) {}
    // Counts a new connection from address; false (nothing counted) when the cap is reached.
    bool tryAdd(uint32_t address);
    void remove(uint32_t address);
    int count(uint32_t address) const;

private:
    const AdmissionSettings& settings_;
    mutable std::mutex lock_;
    std::unordered_map<uint32_t, int> open_;
};

// True when the bytes a connection has sent so far let the receive loop frame its first
// request without waiting: a blank line ends the header (carriage returns do not count),
// '$' starts an interleaved frame, or the header limit of the loop is reached.
bool FirstRequestReady(std::string_view received, int headerLimit = 2000);

// At most one log line per interval for a kind of event; the events in between are counted
// and reported with the next line.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}
    // Counts events; returns the events to report (these included) when a line is due, else 0.
    int event(int count = 1, Clock::time_point now = Clock::now());

private:
    Clock::duration interval_;
    std::mutex lock_;
    Clock::time_point last_{};
    bool logged_ = false;
    int pending_ = 0;
};

// The process's settings and counter.
AdmissionSettings& admissionSettings();
AddressCounter& addressCounter();

// Starts connectionThread with client (cast through intptr_t) on a thread of its own; the
// connection stays counted for peer until that thread ends. False when no thread could be
// started (client is left open, its count released).
bool StartAdmittedConnection(intptr_t client, uint32_t peer, void (*connectionThread)(void*));
// The same on the calling thread: returns when the connection has ended and is no longer
// counted, or when its connection thread took the count along (AdmittedPeer).
void ServeAdmittedConnection(intptr_t client, uint32_t peer, void (*connectionThread)(void*));

// The count of the connection the calling thread serves through ServeAdmittedConnection,
// for a connection that may go on after its thread has returned (a keep-alive connection
// waiting elsewhere for its next request): whoever holds it releases the count, when the
// connection closes. Empty when the thread serves no counted connection.
class AdmittedPeer {
public:
    AdmittedPeer() = default;
    static AdmittedPeer takeFromThisThread();
    AdmittedPeer(AdmittedPeer&& o) noexcept : peer_(o.peer_), held_(std::exchange(o.held_, false)) {}
    AdmittedPeer& operator=(AdmittedPeer&& o) noexcept;
    ~AdmittedPeer() { release(); }
    void release();

private:
    uint32_t peer_ = 0;
    bool held_ = false;
};
