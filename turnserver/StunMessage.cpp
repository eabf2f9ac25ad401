/*
 * Reads and writes STUN messages in network byte order. StunMessage::parse checks the framing and
 * records each kept attribute with its offset, which verifyIntegrity and verifyFingerprint later
 * use to rebuild the bytes the sender hashed. StunBuilder works the other way: the constructor
 * writes the header, add appends attributes and keeps the length current, then addIntegrity and
 * addFingerprint close the message in that order. An attribute added after either one is not
 * covered by it.
 */
#include "StunMessage.h"

#include <cstring>

namespace qturn {

// The two class bits sit at bits 4 and 8 of the type, so the method bits are split around them.
// Method 0x003 with class value 2 gives 0x0103.
uint16_t stunType(uint16_t m, StunClass cls)
{
    const auto c = static_cast<uint16_t>(cls);
    return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                 ((c & 2) << 7));
}

uint16_t stunMethod(uint16_t t)
{
    return static_cast<uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

StunClass stunClass(uint16_t t)
{
    return static_cast<StunClass>(((t >> 4) & 1) | ((t >> 7) & 2));
}

std::optional<StunMessage> StunMessage::parse(std::span<const uint8_t> b)
{
    if (b.size() < kStunHeaderSize || (b[0] & 0xC0) != 0) return std::nullopt;
    const size_t length = getBE16(&b[2]);
    // The length field excludes the 20-byte header and must account for the whole buffer, so
    // trailing bytes are refused.
    if (length % 4 != 0 || length + kStunHeaderSize != b.size()) return std::nullopt;
    if (getBE32(&b[4]) != kMagicCookie) return std::nullopt;
    StunMessage m;
    m.bytes_ = b;
    m.type_ = getBE16(&b[0]);
    std::memcpy(m.txid_.data(), &b[8], 12);
    size_t pos = kStunHeaderSize;
    while (pos < b.size()) {
        if (b.size() - pos < 4) return std::nullopt;
        const uint16_t type = getBE16(&b[pos]);
        const size_t len = getBE16(&b[pos + 2]);
        const size_t padded = (len + 3) & ~size_t(3);
        // Tests the padded size, so pos never passes the end of b. A value of 5 bytes takes 8,
        // plus the 4-byte attribute header.
        if (b.size() - pos - 4 < padded) return std::nullopt;
        if (m.fingerprint_ >= 0) return std::nullopt;
        // Attributes after MESSAGE-INTEGRITY are not covered by its hash, so they are skipped and
        // find cannot return them; FINGERPRINT is the exception and must come last.
        const bool keep = m.integrity_ < 0 || type == attr::Fingerprint;
        if (keep) {
            if (m.count_ == kMaxAttrs) return std::nullopt;
            const int index = static_cast<int>(m.count_++);
            StunAttr& a = m.attrs_[static_cast<size_t>(index)];
            a.type = type;
            // The value is a view into b, so that buffer must outlive the message.
            a.value = b.subspan(pos + 4, len);
            a.offset = pos;
            if (type == attr::MessageIntegrity) {
                if (len != 20) return std::nullopt;
                m.integrity_ = index;
            } else if (type == attr::Fingerprint) {
                if (len != 4) return std::nullopt;
                m.fingerprint_ = index;
            }
        }
        pos += 4 + padded;
    }
    return m;
}

const StunAttr* StunMessage::find(uint16_t type) const
{
    for (size_t i = 0; i < count_; ++i)
        if (attrs_[i].type == type) return &attrs_[i];
    return nullptr;
}

bool StunMessage::verifyIntegrity(std::span<const uint8_t> key) const
{
    if (integrity_ < 0) return false;
    const StunAttr& mi = attrs_[static_cast<size_t>(integrity_)];
    Bytes copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(mi.offset));
    // The sender hashed with a length that ends at MESSAGE-INTEGRITY, even if FINGERPRINT follows;
    // 24 is the attribute header plus 20 hash bytes. At offset 60 the field becomes 64.
    putBE16(&copy[2], static_cast<uint16_t>(mi.offset + 24 - kStunHeaderSize));
    const Sha1Digest mac = hmacSha1(key, copy);
    return constantTimeEqual(mac, mi.value);
}

bool StunMessage::verifyFingerprint() const
{
    if (fingerprint_ < 0) return false;
    const StunAttr& fp = attrs_[static_cast<size_t>(fingerprint_)];
    Bytes copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(fp.offset));
    // Here 8 stands for the attribute header and the four CRC bytes.
    putBE16(&copy[2], static_cast<uint16_t>(fp.offset + 8 - kStunHeaderSize));
    return stunCrc(copy) == getBE32(fp.value.data());
}

std::optional<Endpoint> decodeXorAddress(std::span<const uint8_t> v, const TxId& txid)
{
    if (v.size() < 4) return std::nullopt;
    // The port is masked with the upper half of the cookie: 3478 (0x0D96) travels as 0x2C84.
    const uint16_t port = getBE16(&v[2]) ^ uint16_t(kMagicCookie >> 16);
    if (v[1] == 0x01 && v.size() == 8) {
        const uint32_t ip = getBE32(&v[4]) ^ kMagicCookie;
        return Endpoint(asio::ip::address_v4(ip), port);
    }
    if (v[1] == 0x02 && v.size() == 20) {
        asio::ip::address_v6::bytes_type ip{};
        uint8_t mask[16];
        putBE32(mask, kMagicCookie);
        // The IPv6 mask continues with the transaction ID, so txid must come from the same
        // message.
        std::memcpy(mask + 4, txid.data(), 12);
        for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
        return Endpoint(asio::ip::address_v6(ip), port);
    }
    return std::nullopt;
}

StunBuilder::StunBuilder(uint16_t type, const TxId& txid) : txid_(txid)
{
    out_.reserve(128);
    out_.resize(kStunHeaderSize);
    putBE16(&out_[0], type);
    putBE32(&out_[4], kMagicCookie);
    std::memcpy(&out_[8], txid.data(), 12);
}

void StunBuilder::setLength(size_t body)
{
    putBE16(&out_[2], static_cast<uint16_t>(body));
}

void StunBuilder::add(uint16_t type, std::span<const uint8_t> value)
{
    const size_t pos = out_.size();
    const size_t padded = (value.size() + 3) & ~size_t(3);
    out_.resize(pos + 4 + padded, 0);
    putBE16(&out_[pos], type);
    // The length field holds the unpadded size; the padding bytes are zero from the resize.
    putBE16(&out_[pos + 2], static_cast<uint16_t>(value.size()));
    if (!value.empty()) std::memcpy(&out_[pos + 4], value.data(), value.size());
    setLength(out_.size() - kStunHeaderSize);
}

void StunBuilder::addU32(uint16_t type, uint32_t value)
{
    uint8_t v[4];
    putBE32(v, value);
    add(type, v);
}

void StunBuilder::addXorAddress(uint16_t type, const Endpoint& ep)
{
    uint8_t v[20] = {};
    putBE16(&v[2], ep.port() ^ uint16_t(kMagicCookie >> 16));
    const auto ip = ep.address();
    if (ip.is_v4()) {
        v[1] = 0x01;
        putBE32(&v[4], ip.to_v4().to_uint() ^ kMagicCookie);
        add(type, {v, 8});
        return;
    }
    v[1] = 0x02;
    uint8_t mask[16];
    putBE32(mask, kMagicCookie);
    std::memcpy(mask + 4, txid_.data(), 12);
    const auto bytes = ip.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) v[4 + i] = bytes[i] ^ mask[i];
    add(type, {v, 20});
}

void StunBuilder::addError(int code, std::string_view reason)
{
    Bytes v(4 + reason.size());
    // Hundreds and remainder go in separate bytes: 438 is stored as 4 and 38.
    v[2] = static_cast<uint8_t>(code / 100);
    v[3] = static_cast<uint8_t>(code % 100);
    std::memcpy(v.data() + 4, reason.data(), reason.size());
    add(attr::ErrorCode, v);
}

void StunBuilder::addUnknown(std::span<const uint16_t> types)
{
    Bytes v(types.size() * 2);
    for (size_t i = 0; i < types.size(); ++i) putBE16(&v[2 * i], types[i]);
    add(attr::UnknownAttributes, v);
}

void StunBuilder::addIntegrity(std::span<const uint8_t> key)
{
    // Set before hashing, since the length is part of the hashed bytes and must already count the
    // 24 bytes appended below.
    setLength(out_.size() + 24 - kStunHeaderSize);
    const Sha1Digest mac = hmacSha1(key, out_);
    const size_t pos = out_.size();
    out_.resize(pos + 24);
    putBE16(&out_[pos], attr::MessageIntegrity);
    putBE16(&out_[pos + 2], 20);
    std::memcpy(&out_[pos + 4], mac.data(), 20);
}

void StunBuilder::addFingerprint()
{
    // The CRC covers the header too, so the length must include these 8 bytes before stunCrc runs.
    // It also covers MESSAGE-INTEGRITY when that was added first.
    setLength(out_.size() + 8 - kStunHeaderSize);
    const uint32_t crc = stunCrc(out_);
    const size_t pos = out_.size();
    out_.resize(pos + 8);
    putBE16(&out_[pos], attr::Fingerprint);
    putBE16(&out_[pos + 2], 4);
    putBE32(&out_[pos + 4], crc);
}

std::string_view reasonPhrase(int code)
{
    switch (code) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 420:
        return "Unknown Attribute";
    case 437:
        return "Allocation Mismatch";
    case 438:
        return "Stale Nonce";
    case 440:
        return "Address Family not Supported";
    case 441:
        return "Wrong Credentials";
    case 442:
        return "Unsupported Transport Protocol";
    case 443:
        return "Peer Address Family Mismatch";
    case 486:
        return "Allocation Quota Reached";
    case 500:
        return "Server Error";
    case 508:
        return "Insufficient Capacity";
    // Codes without a phrase of their own still get a non-empty reason.
    default:
        return "Error";
    }
}

}  // namespace qturn
