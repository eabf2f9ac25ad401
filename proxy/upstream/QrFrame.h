// Bounds-checked writer and reader for QRPLAY frames: a 4-byte big-endian body
// length, then the body (type byte, big-endian integers, length-prefixed strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qr {

constexpr size_t LENGTH_FIELD = 4;

inline uint32_t getBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t getBE16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline void putBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void putBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Builds one frame in a caller's buffer. Any write that does not fit marks the
// writer failed and leaves the buffer untouched past its capacity; finish() then
// returns 0, so a caller sends nothing rather than a cut frame.
class FrameWriter {
public:
    FrameWriter(uint8_t* buf, size_t cap, uint8_t type) : buf_(buf), cap_(cap)
    {
        if (cap_ < LENGTH_FIELD + 1) {
            ok_ = false;
            return;
        }
        std::memset(buf_, 0, LENGTH_FIELD);
        pos_ = LENGTH_FIELD;
        u8(type);
    }
    FrameWriter(char* buf, size_t cap, uint8_t type) : FrameWriter(reinterpret_cast<uint8_t*>(buf), cap, type)
    {
    }

    FrameWriter& u8(uint8_t v) { return raw(&v, 1); }
    FrameWriter& be16(uint16_t v)
    {
        uint8_t b[2];
        putBE16(b, v);
        return raw(b, 2);
    }
    FrameWriter& be32(uint32_t v)
    {
        uint8_t b[4];
        putBE32(b, v);
        return raw(b, 4);
    }
    FrameWriter& raw(const void* data, size_t len)
    {
        if (!ok_ || len > cap_ - pos_) {
            ok_ = false;
            return *this;
        }
        if (len) std::memcpy(buf_ + pos_, data, len);
        pos_ += len;
        return *this;
    }
    FrameWriter& raw(std::string_view s) { return raw(s.data(), s.size()); }
    FrameWriter& zeros(size_t len)
    {
        if (!ok_ || len > cap_ - pos_) {
            ok_ = false;
            return *this;
        }
        std::memset(buf_ + pos_, 0, len);
        pos_ += len;
        return *this;
    }
    // String field: 4-byte length, then the text without terminator.
    FrameWriter& str(std::string_view s)
    {
        if (!ok_ || s.size() > UINT32_MAX || LENGTH_FIELD + s.size() > cap_ - pos_) {
            ok_ = false;
            return *this;
        }
        return be32(uint32_t(s.size())).raw(s);
    }

    bool ok() const { return ok_; }
    // Writes the body length and returns the frame size, or 0 when anything failed.
    size_t finish()
    {
        if (!ok_) return 0;
        putBE32(buf_, uint32_t(pos_ - LENGTH_FIELD));
        return pos_;
    }

private:
    uint8_t* buf_;
    size_t cap_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Reads fields of a received frame. Offsets count from the first byte of the
// length field; reads never go past the body end (length field + N) nor past
// the bytes actually held. A failed read leaves the output untouched and sets
// the reader failed; later reads fail too.
class FrameReader {
public:
    // frame: starts at the length field; held: bytes available in the buffer.
    FrameReader(const uint8_t* frame, size_t held) : p_(frame)
    {
        if (held < LENGTH_FIELD) {
            end_ = 0;
            ok_ = false;
            return;
        }
        uint64_t bodyEnd = uint64_t(LENGTH_FIELD) + getBE32(frame);
        end_ = bodyEnd < held ? size_t(bodyEnd) : held;
        pos_ = LENGTH_FIELD;
    }
    FrameReader(const char* frame, size_t held) : FrameReader(reinterpret_cast<const uint8_t*>(frame), held)
    {
    }

    uint32_t bodyLength() const { return end_ >= LENGTH_FIELD ? uint32_t(end_ - LENGTH_FIELD) : 0; }
    size_t end() const { return end_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return end_ > pos_ ? end_ - pos_ : 0; }
    bool ok() const { return ok_; }

    bool seek(size_t offset)
    {
        if (!ok_ || offset > end_) return ok_ = false;
        pos_ = offset;
        return true;
    }
    bool skip(size_t len)
    {
        if (!ok_ || len > remaining()) return ok_ = false;
        pos_ += len;
        return true;
    }
    bool u8(uint8_t& v)
    {
        if (!ok_ || remaining() < 1) return ok_ = false;
        v = p_[pos_++];
        return true;
    }
    bool be32(uint32_t& v)
    {
        if (!ok_ || remaining() < 4) return ok_ = false;
        v = getBE32(p_ + pos_);
        pos_ += 4;
        return true;
    }
    bool be32(int32_t& v)
    {
        uint32_t u;
        if (!be32(u)) return false;
        v = int32_t(u);
        return true;
    }
    // len bytes at the current position.
    bool bytes(size_t len, const uint8_t*& out)
    {
        if (!ok_ || len > remaining()) return ok_ = false;
        out = p_ + pos_;
        pos_ += len;
        return true;
    }
    // String field: 4-byte length and that many bytes.
    bool str(std::string_view& out)
    {
        size_t save = pos_;
        uint32_t len;
        const uint8_t* data;
        if (!be32(len)) return false;
        if (!bytes(len, data)) {
            pos_ = save;
            return false;
        }
        out = std::string_view(reinterpret_cast<const char*>(data), len);
        return true;
    }

private:
    const uint8_t* p_;
    size_t end_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace qr
