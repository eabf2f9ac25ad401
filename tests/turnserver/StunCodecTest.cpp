// RFC 5769 test vectors, the framer's table and the codec's refusals.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "StunMessage.h"
#include "TcpFramer.h"

namespace {

using namespace qturn;

// Skips everything that is not a hex digit, so the vectors may contain spaces to set fields apart.
// Digits are taken in pairs, and a single one left at the end is dropped.
Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The span only borrows the bytes of s, so the string must outlive it. A temporary string passed
// here would leave the span dangling once the full expression ends.
std::span<const uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(StunCodec, Rfc5769Vectors)
{
    const std::string shortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
    // 2.4: the key of the long-term vector, with the SASLprep'd password "TheMatrIX".
    const Key longTerm = md5Key("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                "example.org", "TheMatrIX");
    struct Vector {
        const char* name;
        std::string bytes;
        // For the short-term vectors the key is the password's own bytes; for the long-term one it
        // is the MD5 key computed above.
        std::span<const uint8_t> key;
        // Vector 2.4 carries no fingerprint, and verifyFingerprint must then return false instead
        // of passing a message that has none.
        bool fingerprint;
        const char* mapped;  // XOR-MAPPED-ADDRESS, or nullptr
    } vectors[] = {
        {"2.1 request",
         "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
         "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a683676"
         "59202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf",
         bytesOf(shortTermPassword), true, nullptr},
        {"2.2 IPv4 response",
         "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
         "00200008 0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
         "80280004c07d4c96",
         bytesOf(shortTermPassword), true, "192.0.2.1:32853"},
        {"2.3 IPv6 response",
         "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
         "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
         "1784c97c8292c275bfe3ed4180280004c8fb0b4c",
         bytesOf(shortTermPassword), true, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
        {"2.4 long-term request",
         "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383"
         "e382afe382b9000000150 01c662f2f3439396b393534643"
         "64f4c33346f4c394653547679363473410014000b6578616d706c652e6f726700000800"
         "14f67024656dd64a3e02b8e0712e85c9a28ca89666",
         longTerm, false, nullptr},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const Bytes b = hex(v.bytes);
        const auto m = StunMessage::parse(b);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->verifyIntegrity(v.key));
        EXPECT_EQ(m->verifyFingerprint(), v.fingerprint);
        Bytes tampered = b;
        // With the 20-byte header and 4 bytes of attribute type and length, the value starts at
        // offset 24, so offset 26 is its third byte. Flipping a bit there leaves all lengths
        // intact: the message still parses, and only the integrity check can notice.
        tampered[kStunHeaderSize + 6] ^= 0x01;  // inside the first attribute's value
        const auto t = StunMessage::parse(tampered);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->verifyIntegrity(v.key));
        if (v.mapped) {
            // The transaction id is needed because an IPv6 address is XORed with the cookie
            // followed by that id; IPv4 uses the cookie alone.
            const auto ep = decodeXorAddress(m->find(attr::XorMappedAddress)->value, m->txid());
            ASSERT_TRUE(ep);
            std::ostringstream s;
            s << *ep;
            EXPECT_EQ(s.str(), v.mapped);
        }
    }
}

TEST(StunCodec, BuilderRoundTripAndTypeEncoding)
{
    const TxId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The two class bits sit at 0x0010 and 0x0100, in between the method bits. Allocate is method
    // 3, so its error response, with both bits set, is 0x0113.
    EXPECT_EQ(stunType(method::Allocate, StunClass::Request), 0x0003);
    EXPECT_EQ(stunType(method::Allocate, StunClass::Success), 0x0103);
    EXPECT_EQ(stunType(method::Allocate, StunClass::Error), 0x0113);
    EXPECT_EQ(stunType(method::Data, StunClass::Indication), 0x0017);
    // 0xABC has method bits on both sides of each class bit, so it exercises the split: as a
    // request it becomes 0x2A6C and must come back whole.
    for (uint16_t m : {uint16_t(0x001), uint16_t(0x009), uint16_t(0xABC)})
        for (auto c : {StunClass::Request, StunClass::Indication, StunClass::Success, StunClass::Error}) {
            EXPECT_EQ(stunMethod(stunType(m, c)), m);
            EXPECT_EQ(stunClass(stunType(m, c)), c);
        }
    const Key key = md5Key("u", "r", "p");
    StunBuilder b(0x0113, id);
    b.addError(438, "Stale Nonce");
    b.addXorAddress(attr::XorPeerAddress, Endpoint(asio::ip::make_address("2001:db8::7"), 40000));
    b.addText(attr::Realm, "r");
    // Integrity goes in after the attributes it must cover and the fingerprint goes last, since
    // the parser refuses an attribute that follows a fingerprint.
    b.addIntegrity(key);
    b.addFingerprint();
    const auto m = StunMessage::parse(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->verifyIntegrity(key));
    EXPECT_TRUE(m->verifyFingerprint());
    EXPECT_EQ(m->find(attr::Realm)->text(), "r");
    const auto peer = decodeXorAddress(m->find(attr::XorPeerAddress)->value, m->txid());
    EXPECT_EQ(*peer, Endpoint(asio::ip::make_address("2001:db8::7"), 40000));
}

TEST(StunCodec, MalformedMessagesAreRefused)
{
    // The length field says 8: one attribute with a 4-byte header and a 4-byte value. It has to
    // parse, or the refusals below would prove nothing about the defect each case adds.
    const Bytes good = hex("000100082112a442000000000000000000000001 00190004 11000000");
    ASSERT_TRUE(StunMessage::parse(good));
    // For example, the first case stops at 19 bytes, one short of a header, and "length beyond the
    // bytes" announces 12 bytes where 8 follow.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"short header", Bytes(good.begin(), good.begin() + 19)},
        {"length not a multiple of 4", hex("000100062112a442000000000000000000000001 00190002 1100")},
        {"length beyond the bytes", hex("0001000c2112a442000000000000000000000001 00190004 11000000")},
        {"wrong cookie", hex("000100082112a443000000000000000000000001 00190004 11000000")},
        {"top bits set", hex("400100082112a442000000000000000000000001 00190004 11000000")},
        {"attribute overruns", hex("000100082112a442000000000000000000000001 00190008 11000000")},
        {"attribute after fingerprint",
         hex("000100102112a442000000000000000000000001 80280004 00000000 00190000")},
        {"short integrity", hex("000100082112a442000000000000000000000001 00080004 00000000")},
    };
    for (const auto& c : cases) EXPECT_FALSE(StunMessage::parse(c.bytes)) << c.name;
    // More attributes than the parser keeps.
    StunBuilder many(0x0001, TxId{});
    // The loop runs up to and including kMaxAttrs, so it adds exactly one attribute too many.
    for (size_t i = 0; i <= StunMessage::kMaxAttrs; ++i) many.addU32(attr::Priority, 1);
    EXPECT_FALSE(StunMessage::parse(many.bytes()));
    // Address family 3 is neither IPv4 (1) nor IPv6 (2). The next value names IPv4 but has only
    // three address bytes.
    EXPECT_FALSE(decodeXorAddress(hex("0003a147e112a643"), TxId{}));
    EXPECT_FALSE(decodeXorAddress(hex("0001a147e112a6"), TxId{}));
}

TEST(TcpFramer, Table)
{
    // For an incomplete frame, size is the total to wait for once the length field has arrived,
    // and 0 before that. Channel data is padded to a multiple of 4: 4 header bytes and 5 of data
    // make 9, so the frame takes 12. The largest length, 65535, gives 65539 and so 65540. Bad
    // input is refused as early as it shows, for a reserved first byte after that single byte.
    const struct {
        const char* name;
        std::string bytes;
        Frame::Kind kind;
        size_t size;
    } rows[] = {
        {"empty", "", Frame::Incomplete, 0},
        {"three bytes", "000100", Frame::Incomplete, 0},
        {"stun header only", "000100082112a442000000000000000000000001", Frame::Incomplete, 28},
        {"stun whole", "000100002112a442000000000000000000000001", Frame::Stun, 20},
        {"stun whole with more after", "000100002112a44200000000000000000000000140000000", Frame::Stun, 20},
        {"stun bad cookie", "00010000deadbeef", Frame::Invalid, 0},
        {"stun odd length", "00010005", Frame::Invalid, 0},
        {"channel data padded", "4000000561626364650000 00", Frame::ChannelData, 12},
        {"channel data awaiting padding", "400000056162636465", Frame::Incomplete, 12},
        {"channel data empty", "7fff0000", Frame::ChannelData, 4},
        {"largest channel data header", "4000ffff", Frame::Incomplete, 65540},
        {"reserved 0x8000", "80000004", Frame::Invalid, 0},
        {"reserved 0xC000", "c0", Frame::Invalid, 0},
    };
    for (const auto& r : rows) {
        const Bytes b = hex(r.bytes);
        const Frame f = nextFrame(b);
        EXPECT_EQ(f.kind, r.kind) << r.name;
        EXPECT_EQ(f.size, r.size) << r.name;
        // No row, not even an incomplete one, may ask for more than kMaxFrame, so a buffer of that
        // size can hold the frame being awaited.
        EXPECT_LE(f.size, kMaxFrame) << r.name;
    }
}

}  // namespace
