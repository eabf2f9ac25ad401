/*
 * Turns a GPS sentence into a KLV packet and sends it on the metadata track. QProcessGPS strips
 * the stream name, GPSStrToKLV splits the sentence at its commas, and an ItemSource says which
 * fields become items. KlvWriter appends them behind a header whose length bytes are filled in
 * last, once the size is known. A result of 0 means no packet, and nothing is sent.
 */
#include "session/GpsKlv.h"

#include <array>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "session/MediaRoute.h"
#include "upstream/QrFrame.h"

namespace {

constexpr int kMetadataTrack = 3;
constexpr size_t kMaxFields = kGpsSentenceMax + 1;  // commas + 1

// Where the items come from in each sentence kind; -1: not written.
struct ItemSource {
    int date, time, latitude, longitude;  // latitude/longitude: first of two fields
};
// Field 0 is the sentence word, so in "$GPRMC,time,status,lat,N,lon,E,speed,course,date" the date
// is field 9.
constexpr ItemSource kRmc{9, 1, 3, 5};
constexpr ItemSource kGga{-1, 1, 2, 4};

class KlvWriter {
public:
    explicit KlvWriter(std::span<uint8_t> out) : out_(out) {}

    // Writes nothing and returns false when the text exceeds the one-byte length or the item does
    // not fit. Joined "4807.038" and "N" under tag 3 take 13 bytes: 00 03, length 10, then
    // "4807.038,N".
    bool item(uint16_t tag, std::string_view a, std::string_view b = {}, bool joined = false)
    {
        const size_t n = a.size() + (joined ? 1 + b.size() : 0);
        if (n > 255 || pos_ + 3 + n > out_.size()) return false;
        out_[pos_++] = uint8_t(tag >> 8);
        out_[pos_++] = uint8_t(tag);
        out_[pos_++] = uint8_t(n);
        put(a);
        if (joined) {
            out_[pos_++] = ',';
            put(b);
        }
        return true;
    }
    // Does not check for room; callers must have done so.
    void putRaw(const void* p, size_t n)
    {
        std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
    }
    size_t size() const { return pos_; }

private:
    void put(std::string_view s) { putRaw(s.data(), s.size()); }
    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

}  // namespace

int GPSStrToKLV(std::string_view sentence, uint8_t tag0, std::span<uint8_t> out)
{
    // The cut also bounds the split below: 255 characters hold at most 255 commas, so at most 256
    // fields, the size of f.
    sentence = sentence.substr(0, std::min(sentence.size(), kGpsSentenceMax));
    if (const size_t nul = sentence.find('\0'); nul != std::string_view::npos)
        sentence = sentence.substr(0, nul);

    std::array<std::string_view, kMaxFields> f;
    size_t count = 0;
    for (size_t start = 0;;) {
        const size_t comma = sentence.find(',', start);
        f[count++] =
            sentence.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Fields are read by fixed index up to 9, so a shorter sentence must stop here.
    if (count <= 10) {
        logger.lprintf(LogUnit::LOG_ERR, "Not enought GPS parameters\r\n");
        return 0;
    }

    const ItemSource* src = nullptr;
    if (f[0] == "$GPRMC")
        src = &kRmc;
    else if (f[0] == "$GPGGA")
        src = &kGga;
    else if (f[0] != "$VSTART") {
        const std::string word(f[0]);
        logger.lprintf(LogUnit::LOG_INFO, "Cannot extract %s GPS data for KLV\r\n", word.c_str());
        return 0;
    }
    // Room for the header and the tag-0 item of 2 + 1 + 1 bytes, so the writes up to that item
    // cannot fail.
    if (out.size() < kKlvHeaderLen + 4) return 0;

    KlvWriter w(out);
    // A key configured shorter than 16 bytes is padded with zero bytes.
    uint8_t key[kKlvKeyLen] = {};
    std::memcpy(key, config.klvKey, std::min(kKlvKeyLen, strnlen(config.klvKey, sizeof config.klvKey)));
    w.putRaw(key, kKlvKeyLen);
    // 0x82 says that two length bytes follow; they stay zero until the items are written.
    const uint8_t lengthForm[3] = {0x82, 0, 0};
    w.putRaw(lengthForm, 3);
    const char ccuid = char(tag0);
    w.item(KLV_CCUID, std::string_view(&ccuid, 1));
    if (src) {
        bool ok = true;
        if (src->date >= 0 && !f[src->date].empty()) ok = ok && w.item(KLV_DATE, f[src->date]);
        if (!f[src->time].empty()) ok = ok && w.item(KLV_TIME, f[src->time]);
        // Position and hemisphere travel as one text, "ddmm.mmmm,N".
        const auto pair = [&](uint16_t tag, int i) {
            if (!f[i].empty() || !f[i + 1].empty()) ok = ok && w.item(tag, f[i], f[i + 1], true);
        };
        pair(KLV_LATITUDE, src->latitude);
        pair(KLV_LONGITUDE, src->longitude);
        if (!ok) return 0;
    }
    // Counts only the bytes after the header: "$VSTART" gives 4 and a packet of 23 bytes, and a
    // value of 271 is stored as 01 0F.
    const size_t v = w.size() - kKlvHeaderLen;
    out[kKlvKeyLen + 1] = uint8_t(v >> 8);
    out[kKlvKeyLen + 2] = uint8_t(v);
    return int(w.size());
}

void Session::QProcessGPS(char* data, int length)
{
    if (!config.gpsMode) return;
    const size_t len = size_t(length > 0 ? length : 0);
    // Length-prefixed stream name, then the sentence up to the end of the data.
    size_t nameLen = len >= 4 ? qr::getBE32(reinterpret_cast<const uint8_t*>(data)) : 0;
    // A 5-byte name in 60 bytes of data puts the sentence at 9; an oversized name length is held
    // to len and leaves an empty sentence, which GPSStrToKLV rejects.
    const size_t start = std::min(len, 4 + std::min(nameLen, len));
    std::string_view sentence(data + start, len - start);
    sentence = sentence.substr(0, sentence.find('\0'));
    logger.lprintf(LogUnit::LOG_INFO, "GPS String \"%.*s\" %d bytes\r\n", int(sentence.size()),
                   sentence.data(), int(length - int(std::min<size_t>(nameLen, len))));

    uint8_t packet[rtp::kPayloadHeadroom + kKlvMaxLen];
    uint8_t* klv = packet + rtp::kPayloadHeadroom;
    const int n = GPSStrToKLV(sentence, uint8_t(ccuid), std::span<uint8_t>(klv, kKlvMaxLen));
    if (n == 0) return;
    Track& t = tracks[kMetadataTrack];
    MediaRoute route(*this, t, config.basePayloadType + 3);
    // Takes the sequence number whether or not the track can be reached.
    const rtp::Packet p = rtp::frameInPlace(route.stream, klv, size_t(n), true, timeGetTime());
    if (route.established())
        route.send(p);
    else
        logger.lprintf(LogUnit::LOG_INFO, "Unable to send GPS data - no established port/slot\r\n");
}
