/*
 * Runs the TURN protocol for one client stream. consume cuts buffered bytes into frames; TURN
 * requests are authenticated and answered, while Send indications and ChannelData go to the peer
 * through the allocation. deliverFromPeer is the way back, wrapping peer data as ChannelData or a
 * Data indication. A session has at most one allocation, which Allocate creates and a Refresh with
 * lifetime 0 or closing the session ends. Quotas, reservations, nonces and statistics sit in the
 * context shared with other sessions.
 */
#include "TurnSession.h"

#include <algorithm>
#include <cstring>

#include "PeerPolicy.h"
#include "TcpFramer.h"

namespace qturn {

namespace {

int64_t wallSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Comprehension-required attributes (type < 0x8000) this server understands.
bool understood(uint16_t type)
{
    switch (type) {
    case attr::MappedAddress:
    case attr::Username:
    case attr::MessageIntegrity:
    case attr::ErrorCode:
    case attr::UnknownAttributes:
    case attr::ChannelNumber:
    case attr::Lifetime:
    case attr::XorPeerAddress:
    case attr::Data:
    case attr::Realm:
    case attr::Nonce:
    case attr::XorRelayedAddress:
    case attr::RequestedAddressFamily:
    case attr::EvenPort:
    case attr::RequestedTransport:
    case attr::DontFragment:
    case attr::XorMappedAddress:
    case attr::ReservationToken:
    case attr::Priority:
    case attr::UseCandidate:
        return true;
    default:
        // Types from 0x8000 up are comprehension-optional: 0x802A is ignored, while an unlisted
        // 0x0026 earns a 420 reply.
        return type >= 0x8000;
    }
}

// An attribute with a wrong size counts as absent, so a 2-byte LIFETIME yields the default instead
// of an error.
uint32_t u32Value(const StunAttr* a, uint32_t fallback)
{
    return a && a->value.size() == 4 ? getBE32(a->value.data()) : fallback;
}

}  // namespace

TurnSession::TurnSession(TurnContext& ctx, ClientLink& link, Endpoint client, asio::ip::address relayIp)
    : ctx_(ctx), link_(link), client_(client), relayIp_(relayIp), allowLoopback_(relayIp.is_loopback())
{
}

TurnSession::~TurnSession()
{
    close();
}

// closed_ is set first: it stops the loop in consume and keeps allocationEnded from calling into
// the link. A second call, such as the destructor's, finds no allocation and does nothing more.
void TurnSession::close()
{
    closed_ = true;
    if (allocation_) {
        allocation_->close();
        allocation_.reset();
    }
}

void TurnSession::allocationEnded()
{
    allocation_.reset();
    if (!closed_) link_.allocationChanged(false);
}

// Returns how many bytes were handled; a partial frame is left for a later call. A 20-byte Binding
// request followed by 3 more bytes gives 20. On nullopt, frames ahead of the invalid one have
// already been acted on.
std::optional<size_t> TurnSession::consume(std::span<const uint8_t> buffered)
{
    size_t used = 0;
    while (!closed_) {
        const Frame f = nextFrame(buffered.subspan(used));
        if (f.kind == Frame::Invalid) return std::nullopt;
        if (f.kind == Frame::Incomplete) break;
        const auto bytes = buffered.subspan(used, f.size);
        if (f.kind == Frame::Stun)
            handleStun(bytes);
        else
            handleChannelData(f.channel, bytes.subspan(4, f.payload));
        used += f.size;
    }
    return used;
}

// Dropped messages get no reply, but consume still steps over them, since the frame length was
// usable. Responses, and indications other than Send, are ignored.
void TurnSession::handleStun(std::span<const uint8_t> bytes)
{
    const auto msg = StunMessage::parse(bytes);
    if (!msg) return;  // framed but malformed: nothing trustworthy to answer
    if (msg->hasFingerprint() && !msg->verifyFingerprint()) return;
    if (msg->cls() == StunClass::Request)
        handleRequest(*msg);
    else if (msg->cls() == StunClass::Indication && msg->method() == method::Send)
        handleSend(*msg);
}

void TurnSession::handleChannelData(uint16_t channel, std::span<const uint8_t> data)
{
    if (!allocation_) return;
    if (const Endpoint* peer = allocation_->channelPeer(channel, std::chrono::steady_clock::now()))
        allocation_->sendToPeer(*peer, data);
}

// Indications have no error response, so a missing allocation, attribute or permission just drops
// the data. peerCheck is not repeated here, because the handlers that add permissions and channels
// run it first.
void TurnSession::handleSend(const StunMessage& ind)
{
    if (!allocation_) return;
    const StunAttr* peerAttr = ind.find(attr::XorPeerAddress);
    const StunAttr* data = ind.find(attr::Data);
    if (!peerAttr || !data) return;
    const auto peer = decodeXorAddress(peerAttr->value, ind.txid());
    if (!peer || !allocation_->permitted(peer->address(), std::chrono::steady_clock::now())) return;
    allocation_->sendToPeer(*peer, data->value);
}

void TurnSession::deliverFromPeer(const Endpoint& peer, std::span<const uint8_t> data, uint16_t channel)
{
    ctx_.stats.fromPeerPackets.add();
    ctx_.stats.fromPeerBytes.add(data.size());
    // Sized for the largest case: 20 for the header, 4 + 20 for an IPv6 peer and 4 for the DATA
    // header make 48; an IPv4 peer needs 36.
    uint8_t head[48];
    if (channel) {
        putBE16(head, channel);
        putBE16(head + 2, static_cast<uint16_t>(data.size()));
        link_.sendMedia({head, 4}, data);
        return;
    }
    // Data indication: header, XOR-PEER-ADDRESS, then the DATA attribute's header.
    const size_t addrLen = peer.address().is_v4() ? 8 : 20;
    // 5 bytes from an IPv4 peer give padded 8 and body 4 + 8 + 4 + 8 = 24, while the DATA header
    // still says 5.
    const size_t padded = (data.size() + 3) & ~size_t(3);
    const size_t body = 4 + addrLen + 4 + padded;
    // The STUN length field has 16 bits: from an IPv4 peer 65516 bytes still fit (body 65532),
    // 65517 do not (body 65536).
    if (body > 0xFFFF) return;
    TxId txid{};
    const uint64_t id = ctx_.nextIndicationId++;
    std::memcpy(txid.data(), &id, sizeof id);
    StunBuilder b(stunType(method::Data, StunClass::Indication), txid);
    b.addXorAddress(attr::XorPeerAddress, peer);
    const Bytes& start = b.bytes();
    std::memcpy(head, start.data(), start.size());
    // The builder knew just the address attribute, so its length is overwritten with the full
    // body. The payload is passed on separately and not copied here.
    putBE16(head + 2, static_cast<uint16_t>(body));
    putBE16(head + start.size(), attr::Data);
    putBE16(head + start.size() + 2, static_cast<uint16_t>(data.size()));
    link_.sendMedia({head, start.size() + 4}, data);
}

StunBuilder TurnSession::success(const StunMessage& req) const
{
    return StunBuilder(stunType(req.method(), StunClass::Success), req.txid());
}

StunBuilder TurnSession::failure(const StunMessage& req, int code) const
{
    StunBuilder b(stunType(req.method(), StunClass::Error), req.txid());
    b.addError(code, reasonPhrase(code));
    return b;
}

// MESSAGE-INTEGRITY must come before FINGERPRINT, which ends the message and covers what precedes
// it. FINGERPRINT is added if the request had one, and a null key leaves the reply without
// integrity.
void TurnSession::send(StunBuilder& b, const StunMessage& req, const Key* key)
{
    if (key) b.addIntegrity(*key);
    if (req.hasFingerprint()) b.addFingerprint();
    link_.sendControl(b.bytes());
}

void TurnSession::fail(const StunMessage& req, int code, const Key* key)
{
    StunBuilder b = failure(req, code);
    send(b, req, key);
}

// Gives the client the realm and a new nonce bound to its address, so that it can repeat the
// request with credentials. The reply carries no integrity, since no key has been confirmed.
void TurnSession::challenge(const StunMessage& req, int code)
{
    StunBuilder b = failure(req, code);
    b.addText(attr::Realm, ctx_.realm);
    b.addText(attr::Nonce, ctx_.nonces.make(client_.address(), wallSeconds()));
    send(b, req, nullptr);
}

// True means a 420 was sent and the caller must stop. The parser caps attributes at kMaxAttrs, so
// the array cannot overflow, and a type that occurs twice is listed once.
bool TurnSession::rejectUnknown(const StunMessage& req, const Key* key)
{
    uint16_t unknown[StunMessage::kMaxAttrs];
    size_t n = 0;
    for (const auto& a : req.attrs())
        if (!understood(a.type) && std::find(unknown, unknown + n, a.type) == unknown + n)
            unknown[n++] = a.type;
    if (n == 0) return false;
    StunBuilder b = failure(req, 420);
    b.addUnknown({unknown, n});
    send(b, req, key);
    return true;
}

// Binding needs no credentials. For the four TURN methods authentication comes first, so the
// errors after it can be signed with the user's key.
void TurnSession::handleRequest(const StunMessage& req)
{
    if (req.method() == method::Binding) {
        if (rejectUnknown(req, nullptr)) return;
        StunBuilder b = success(req);
        b.addXorAddress(attr::XorMappedAddress, client_);
        send(b, req, nullptr);
        return;
    }
    const uint16_t m = req.method();
    if (m != method::Allocate && m != method::Refresh && m != method::CreatePermission &&
        m != method::ChannelBind) {
        fail(req, 400, nullptr);
        return;
    }
    std::string user;
    const auto key = authenticate(req, user);
    if (!key) return;
    if (rejectUnknown(req, &*key)) return;
    // An allocation belongs to the user that created it; another user on the same stream gets 441
    // even with valid credentials.
    if (allocation_ && allocation_->user() != user) {
        fail(req, 441, &*key);
        return;
    }
    switch (m) {
    case method::Allocate:
        onAllocate(req, *key, user);
        break;
    case method::Refresh:
        onRefresh(req, *key);
        break;
    case method::CreatePermission:
        onCreatePermission(req, *key);
        break;
    default:
        onChannelBind(req, *key);
        break;
    }
}

// Returns the key that later replies are signed with, or nullopt once an error has been sent. The
// nonce is checked before the lookup, so a stale one gets 438 and is neither reported nor counted
// as an authentication failure.
std::optional<Key> TurnSession::authenticate(const StunMessage& req, std::string& user)
{
    if (!req.hasIntegrity()) {
        challenge(req, 401);
        return std::nullopt;
    }
    const StunAttr* u = req.find(attr::Username);
    const StunAttr* r = req.find(attr::Realm);
    const StunAttr* n = req.find(attr::Nonce);
    if (!u || !r || !n || u->value.size() > kMaxUsername || r->value.size() > kMaxRealm ||
        n->value.size() > kMaxNonce) {
        fail(req, 400, nullptr);
        return std::nullopt;
    }
    if (!ctx_.nonces.valid(n->text(), client_.address(), wallSeconds())) {
        challenge(req, 438);
        return std::nullopt;
    }
    const auto key =
        ctx_.auth.lookup ? ctx_.auth.lookup(u->text(), r->text(), client_.address()) : std::nullopt;
    const bool ok = key && req.verifyIntegrity(*key);
    if (ctx_.auth.report) ctx_.auth.report(u->text(), r->text(), client_.address(), ok);
    if (!ok) {
        ctx_.stats.authFailures.add();
        challenge(req, 401);
        return std::nullopt;
    }
    user.assign(u->text());
    return key;
}

// Returns 0 for an acceptable peer, otherwise the error code to send: 443 for an address family
// other than the relay's, 403 for an address peerAllowed refuses.
int TurnSession::peerCheck(const Endpoint& peer) const
{
    if (peer.address().is_v4() != relayIp_.is_v4()) return 443;
    return peerAllowed(peer.address(), allowLoopback_) ? 0 : 403;
}

// The system picks the port, so an even one is found by trying: a socket on 50001 is dropped and
// another opened, one on 50000 is kept. With reserveNext, 50001 must then bind as well, or the
// pair is given up. After 64 tries the result is nullopt. token is written only when a port was
// reserved.
std::optional<asio::ip::udp::socket> TurnSession::openRelaySocket(bool even, bool reserveNext,
                                                                  uint64_t& token)
{
    const auto proto = relayIp_.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
    const auto any = relayIp_.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::address(asio::ip::address_v6::any());
    for (int attempt = 0; attempt < 64; ++attempt) {
        asio::error_code ec;
        asio::ip::udp::socket s(ctx_.io);
        s.open(proto, ec);
        if (!ec) s.bind({any, 0}, ec);
        if (ec) return std::nullopt;
        if (!even) return s;
        const uint16_t port = s.local_endpoint(ec).port();
        if (ec || port % 2 != 0 || port == 65535) continue;
        if (!reserveNext) return s;
        asio::ip::udp::socket next(ctx_.io);
        next.open(proto, ec);
        if (!ec) next.bind({any, static_cast<uint16_t>(port + 1)}, ec);
        if (ec) continue;
        randomBytes({reinterpret_cast<uint8_t*>(&token), sizeof token});
        ctx_.reservations.insert_or_assign(
            token, Reservation{std::move(next), std::chrono::steady_clock::now() + std::chrono::seconds(30)});
        return s;
    }
    return std::nullopt;
}

// Validation, quota and capacity come before a socket is opened, so a request refused there costs
// no port. allocation_ is set only after the last failure path.
void TurnSession::onAllocate(const StunMessage& req, const Key& key, const std::string& user)
{
    if (allocation_) return fail(req, 437, &key);
    const StunAttr* transport = req.find(attr::RequestedTransport);
    if (!transport || transport->value.size() != 4) return fail(req, 400, &key);
    if (transport->value[0] != 17) return fail(req, 442, &key);
    const StunAttr* even = req.find(attr::EvenPort);
    const StunAttr* token = req.find(attr::ReservationToken);
    const StunAttr* family = req.find(attr::RequestedAddressFamily);
    if ((even && token) || (token && family)) return fail(req, 400, &key);
    if (even && even->value.empty()) return fail(req, 400, &key);
    if (token && token->value.size() != 8) return fail(req, 400, &key);
    if (family) {
        if (family->value.size() != 4) return fail(req, 400, &key);
        const uint8_t f = family->value[0];
        // 1 is IPv4 and 2 is IPv6. The session has one relay address, so a request for the other
        // family gets 440.
        if ((f != 0x01 && f != 0x02) || (f == 0x01) != relayIp_.is_v4()) return fail(req, 440, &key);
    }
    if (auto it = ctx_.perUser.find(user); it != ctx_.perUser.end() && it->second >= ctx_.userQuota) {
        ctx_.stats.quotaRefused.add();
        return fail(req, 486, &key);
    }
    if (ctx_.allocations.load() >= ctx_.maxAllocations) {
        ctx_.stats.capacityRefused.add();
        return fail(req, 508, &key);
    }

    std::optional<asio::ip::udp::socket> socket;
    uint64_t newToken = 0;
    if (token) {
        uint64_t t;
        std::memcpy(&t, token->value.data(), 8);
        auto it = ctx_.reservations.find(t);
        // Expiry is tested here too, because housekeeping sweeps only every few seconds.
        if (it == ctx_.reservations.end() || it->second.expires <= std::chrono::steady_clock::now())
            return fail(req, 508, &key);
        socket.emplace(std::move(it->second.socket));
        ctx_.reservations.erase(it);
    } else {
        socket = openRelaySocket(even != nullptr, even && (even->value[0] & 0x80), newToken);
        if (!socket) return fail(req, 508, &key);
    }
    asio::error_code ec;
    const uint16_t port = socket->local_endpoint(ec).port();
    if (ec) return fail(req, 508, &key);
    // The socket is bound to the wildcard address, so the relayed address is built from relayIp_
    // and the bound port.
    auto alloc = std::make_shared<Allocation>(ctx_, *this, std::move(*socket), Endpoint(relayIp_, port), user,
                                              link_.secure());
    // If don't-fragment cannot be set, the attribute is reported as unknown and the new allocation
    // is closed without reaching allocation_.
    if (req.find(attr::DontFragment) && !alloc->dontFragment(true)) {
        alloc->close();
        const uint16_t df = attr::DontFragment;
        StunBuilder b = failure(req, 420);
        b.addUnknown({&df, 1});
        return send(b, req, &key);
    }
    const int lifetime = grantedLifetime(u32Value(req.find(attr::Lifetime), Allocation::kDefaultLifetime));
    allocation_ = alloc;
    alloc->start(lifetime);
    link_.allocationChanged(true);
    ctx_.logf(LogDebug, "Allocation " + relayIp_.to_string() + ":" + std::to_string(port) + " for " + user);

    StunBuilder b = success(req);
    b.addXorAddress(attr::XorRelayedAddress, alloc->relayed());
    b.addU32(attr::Lifetime, static_cast<uint32_t>(lifetime));
    if (newToken) b.add(attr::ReservationToken, {reinterpret_cast<const uint8_t*>(&newToken), 8});
    b.addXorAddress(attr::XorMappedAddress, client_);
    send(b, req, &key);
}

// Lifetime 0 deletes the allocation and the reply confirms 0; other values go through
// grantedLifetime, and the reply carries its result.
void TurnSession::onRefresh(const StunMessage& req, const Key& key)
{
    if (!allocation_) return fail(req, 437, &key);
    const uint32_t requested = u32Value(req.find(attr::Lifetime), Allocation::kDefaultLifetime);
    int lifetime = 0;
    if (requested == 0) {
        ctx_.logf(LogDebug, "Allocation " + relayIp_.to_string() + ":" +
                                std::to_string(allocation_->relayed().port()) + " deleted by Refresh");
        allocation_->close();
        allocationEnded();
    } else {
        lifetime = grantedLifetime(requested);
        allocation_->refresh(lifetime);
    }
    StunBuilder b = success(req);
    b.addU32(attr::Lifetime, static_cast<uint32_t>(lifetime));
    send(b, req, &key);
}

// All or nothing: peers are gathered and checked first, so one bad address refuses the request
// before a permission is installed. The parser's attribute limit keeps the array in bounds.
void TurnSession::onCreatePermission(const StunMessage& req, const Key& key)
{
    if (!allocation_) return fail(req, 437, &key);
    Endpoint peers[StunMessage::kMaxAttrs];
    size_t n = 0;
    for (const auto& a : req.attrs()) {
        if (a.type != attr::XorPeerAddress) continue;
        const auto peer = decodeXorAddress(a.value, req.txid());
        if (!peer) return fail(req, 400, &key);
        if (const int code = peerCheck(*peer)) return fail(req, code, &key);
        peers[n++] = *peer;
    }
    if (n == 0) return fail(req, 400, &key);
    const SteadyTime now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) allocation_->permit(peers[i].address(), now);
    ctx_.stats.permissions.add(n);
    StunBuilder b = success(req);
    send(b, req, &key);
}

void TurnSession::onChannelBind(const StunMessage& req, const Key& key)
{
    if (!allocation_) return fail(req, 437, &key);
    const StunAttr* number = req.find(attr::ChannelNumber);
    const StunAttr* peerAttr = req.find(attr::XorPeerAddress);
    if (!number || number->value.size() != 4 || !peerAttr) return fail(req, 400, &key);
    const uint16_t channel = getBE16(number->value.data());
    // These are the numbers whose top two bits are 01, by which nextFrame tells ChannelData from
    // STUN: 0x4001 starts with byte 0x40, and 0x40 >> 6 = 1.
    if (channel < 0x4000 || channel > 0x7FFF) return fail(req, 400, &key);
    const auto peer = decodeXorAddress(peerAttr->value, req.txid());
    if (!peer) return fail(req, 400, &key);
    if (const int code = peerCheck(*peer)) return fail(req, code, &key);
    if (!allocation_->bindChannel(channel, *peer, std::chrono::steady_clock::now()))
        return fail(req, 400, &key);
    ctx_.stats.channels.add();
    StunBuilder b = success(req);
    send(b, req, &key);
}

}  // namespace qturn
