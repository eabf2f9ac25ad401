#pragma once
// WS-Discovery responder: every web-port slot answers NetworkVideoTransmitter probes on
// 239.255.255.250:3702 as one ONVIF device whose device service is that slot's web port.
#include <cstddef>
#include <cstdint>

// The responder's socket, closed by shutdown; -1 while there is none.
extern int BCASTClientSocket;

// Thread entry ("MCST"): receives probes until shutdown.
void BCAST_Listener(void* unused);

// Checks the probe in buf (NUL-terminated, size bytes of room) and writes the ProbeMatches
// reply for the slot into buf, announcing address (ourAddress when empty or "0...");
// leaves buf empty when the text is no probe to answer.
void ONVIF_CheckDiscovery(char* buf, size_t size, int slot, const char* address);

// Replies one source may draw: at most perWindow in any window of windowMs. Keeps a small
// table of recent sources; the oldest entry makes room for a new source.
class DiscoveryReplyBudget {
public:
    DiscoveryReplyBudget(int perWindow, uint32_t windowMs) : perWindow_(perWindow), windowMs_(windowMs) {}
    // Takes one reply for the source (IPv4 address in network order) at time now (ms).
    bool take(uint32_t source, uint32_t now);

private:
    struct Entry {
        uint32_t source = 0;
        uint32_t windowStart = 0;
        int used = 0;
        bool live = false;
    };
    static constexpr int kSources = 64;
    Entry entries_[kSources];
    int perWindow_;
    uint32_t windowMs_;
};
