#pragma once
// STUN/TURN message codec (RFC 5389, 5766, 6156): a bounded, non-owning parser and a builder.
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "StunCrypto.h"

namespace qturn {

using Bytes = std::vector<uint8_t>;
using TxId = std::array<uint8_t, 12>;
using Endpoint = asio::ip::udp::endpoint;

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kStunHeaderSize = 20;

enum class StunClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
constexpr uint16_t Binding = 0x001, Allocate = 0x003, Refresh = 0x004, Send = 0x006, Data = 0x007,
                   CreatePermission = 0x008, ChannelBind = 0x009;
}

namespace attr {
constexpr uint16_t MappedAddress = 0x0001, Username = 0x0006, MessageIntegrity = 0x0008, ErrorCode = 0x0009,
                   UnknownAttributes = 0x000A, ChannelNumber = 0x000C, Lifetime = 0x000D,
                   XorPeerAddress = 0x0012, Data = 0x0013, Realm = 0x0014, Nonce = 0x0015,
                   XorRelayedAddress = 0x0016, RequestedAddressFamily = 0x0017, EvenPort = 0x0018,
                   RequestedTransport = 0x0019, DontFragment = 0x001A, XorMappedAddress = 0x0020,
                   ReservationToken = 0x0022, Priority = 0x0024, UseCandidate = 0x0025, Software = 0x8022,
                   Fingerprint = 0x8028, IceControlled = 0x8029, IceControlling = 0x802A;
}

uint16_t stunType(uint16_t method, StunClass cls);
uint16_t stunMethod(uint16_t type);
StunClass stunClass(uint16_t type);

inline uint16_t getBE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t getBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void putBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void putBE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

struct StunAttr {
    uint16_t type = 0;
    std::span<const uint8_t> value;
    size_t offset = 0;  // of the attribute header within the message
    std::string_view text() const { return {reinterpret_cast<const char*>(value.data()), value.size()}; }
};

// A view of one whole message; the bytes must outlive it.
class StunMessage {
public:
    static constexpr size_t kMaxAttrs = 32;
    // nullopt for anything that is not a well-formed STUN message: header bits, cookie, length,
    // attribute lengths, or more attributes than kMaxAttrs. Attributes after MESSAGE-INTEGRITY other
    // than FINGERPRINT are ignored (RFC 5389 15.4); nothing may follow FINGERPRINT.
    static std::optional<StunMessage> parse(std::span<const uint8_t> bytes);

    uint16_t type() const { return type_; }
    uint16_t method() const { return stunMethod(type_); }
    StunClass cls() const { return stunClass(type_); }
    const TxId& txid() const { return txid_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    std::span<const StunAttr> attrs() const { return {attrs_.data(), count_}; }
    const StunAttr* find(uint16_t type) const;
    bool hasIntegrity() const { return integrity_ >= 0; }
    bool hasFingerprint() const { return fingerprint_ >= 0; }

    // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length adjusted (RFC 5389 15.4).
    bool verifyIntegrity(std::span<const uint8_t> key) const;
    bool verifyFingerprint() const;

private:
    std::span<const uint8_t> bytes_;
    uint16_t type_ = 0;
    TxId txid_{};
    std::array<StunAttr, kMaxAttrs> attrs_{};
    size_t count_ = 0;
    int integrity_ = -1;  // indices into attrs_ (the object is copied, so no pointers)
    int fingerprint_ = -1;
};

// XOR-MAPPED/-PEER/-RELAYED-ADDRESS values; nullopt for a bad family or length.
std::optional<Endpoint> decodeXorAddress(std::span<const uint8_t> value, const TxId& txid);

class StunBuilder {
public:
    StunBuilder(uint16_t type, const TxId& txid);
    void add(uint16_t type, std::span<const uint8_t> value);
    void addText(uint16_t type, std::string_view text)
    {
        add(type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
    void addU32(uint16_t type, uint32_t value);
    void addXorAddress(uint16_t type, const Endpoint& ep);
    void addError(int code, std::string_view reason);
    void addUnknown(std::span<const uint16_t> types);
    void addIntegrity(std::span<const uint8_t> key);
    void addFingerprint();
    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    void setLength(size_t bodyLength);
    TxId txid_;
    Bytes out_;
};

std::string_view reasonPhrase(int code);

}  // namespace qturn
