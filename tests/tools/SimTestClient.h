// A small QRPLAY client for the qss-sim tests: whole frames out, whole frames in, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace simtest {

using Millis = std::chrono::milliseconds;

class SimTestClient {
public:
    SimTestClient() = default;
    ~SimTestClient();
    SimTestClient(const SimTestClient&) = delete;
    SimTestClient& operator=(const SimTestClient&) = delete;

    // receiveBuffer > 0: SO_RCVBUF before connecting (a client that takes little at a time).
    bool connect(int port, int receiveBuffer = 0);
    bool sendRaw(std::string_view bytes);
    // Sends body behind its 4-byte big-endian length.
    bool sendBody(std::string_view body);
    // The next whole frame (length field included), or none when the limit passes or the peer closes.
    std::optional<std::string> readFrame(Millis limit = Millis(3000));
    // Skips frames until one of the given type arrives (PLAYER_REPORT, GPS and the like are skipped).
    std::optional<std::string> readType(uint8_t type, Millis limit = Millis(3000));
    // True when the server closes the link within the limit (frames before that are dropped).
    bool waitClosed(Millis limit);
    // Every byte that arrives until the server closes the link or the limit passes.
    std::string readUntilClosed(Millis limit, bool* closed = nullptr);

    // AUTHENTICATE with a plain password (or the digest fields when created and nonce are given).
    bool authenticate(std::string_view user, std::string_view password, std::string_view created = {},
                      std::string_view nonce = {});

private:
    bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
};

std::string str(std::string_view text);  // 4-byte length + text
uint32_t u32At(std::string_view bytes, size_t at);
std::string hex(std::string_view bytes);
std::string unhex(std::string_view hex);  // spaces ignored

}  // namespace simtest
