#pragma once
// RTSP over HTTP: a GET connection that carries everything the proxy sends and a POST
// connection whose body carries the client's requests in Base64, paired by their
// "x-sessioncookie:". The record is shared by both sides (shared_ptr), so neither side can
// free it while the other still uses it.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/WindowsIndependent.h"
#include "core/pevents.h"

class Session;

struct Tunnel {
    Tunnel();
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    neosmart::neosmart_event_t joined = nullptr;     // a POST took the tunnel
    neosmart::neosmart_event_t postEnded = nullptr;  // the POST side has finished
    Session* getSession = nullptr;                   // cleared when the GET side closes
    Session* postSession = nullptr;                  // set by the joining POST, cleared when it ends
    char cookie[64] = {};
    CRITICAL_SECTION lock;  // guards the two session pointers
};

// GET sides waiting for their POST, by cookie. An entry is only ever removed by the GET
// side that entered it.
class TunnelMap {
public:
    TunnelMap() { InitializeCriticalSection(&TunMapCS); }
    ~TunnelMap() { DeleteCriticalSection(&TunMapCS); }
    TunnelMap(const TunnelMap&) = delete;
    TunnelMap& operator=(const TunnelMap&) = delete;

    // False (nothing entered) when a GET with this cookie is already waiting.
    bool enter(const std::shared_ptr<Tunnel>& t, size_t* count);
    // Removes the cookie's entry when it is this record.
    void remove(const std::shared_ptr<Tunnel>& t);
    // The waiting record for a cookie, claimed for post when no POST joined it yet.
    std::shared_ptr<Tunnel> claim(std::string_view cookie, Session* post);
    size_t size();

private:
    CRITICAL_SECTION TunMapCS;
    std::map<std::string, std::shared_ptr<Tunnel>, std::less<>> map_;
};

extern TunnelMap tun_map;

// Decodes the POST body of a tunnel: Base64 in groups of four characters into RTSP
// requests (carriage returns dropped), skipping interleaved '$' frames between requests.
class TunnelDecoder {
public:
    static constexpr size_t REQUEST_MAX = 2000;
    enum class Step { More, Request, Broken };

    // Takes one group of four characters. Request: at least one complete request waits in
    // takeRequest(). Broken: bad Base64, a NUL or an oversized request.
    Step feed(const char group[4]);
    // The oldest complete request (empty when none waits).
    std::string takeRequest();

private:
    bool byte(unsigned char c);
    std::string text_;
    std::deque<std::string> ready_;
    // Interleaved frame being skipped: header bytes still wanted, then payload bytes.
    int frameHead_ = 0;
    unsigned frameLenHi_ = 0;
    size_t frameLeft_ = 0;
};
