// NMEA position sentences to KLV packets for the "mdata" RTP track: a 16-byte
// universal key, a two-byte BER length and a local set of tag (2 bytes),
// length (1 byte) and text items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr size_t kGpsSentenceMax = 255;  // longer sentences are cut
inline constexpr size_t kKlvKeyLen = 16;
inline constexpr size_t kKlvHeaderLen = kKlvKeyLen + 3;
// Largest packet a cut sentence can produce: tag 0 plus four items whose texts
// together are no longer than the sentence.
inline constexpr size_t kKlvMaxLen = kKlvHeaderLen + 4 + 4 * 3 + kGpsSentenceMax;

// Tags of the local set.
enum KlvTag : uint16_t { KLV_CCUID = 0, KLV_DATE = 1, KLV_TIME = 2, KLV_LATITUDE = 3, KLV_LONGITUDE = 4 };

// Encodes a $GPRMC or $GPGGA sentence ("$VSTART" gives tag 0 only) with
// tag0 as the tag-0 byte, keyed with config.klvKey. Returns the packet length,
// 0 when the sentence gives no packet (logged) or out is too small.
int GPSStrToKLV(std::string_view sentence, uint8_t tag0, std::span<uint8_t> out);

// The sentence PLAY sends so that the metadata stream starts with the current CCUID.
inline constexpr std::string_view kGpsStartSentence = "$VSTART,,,,,,,,,,,,,,,,,";
