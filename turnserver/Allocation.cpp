/*
 * Relays UDP datagrams between a TURN session and its peers through one socket per allocation.
 * Data from the client leaves through sendToPeer(); data from peers wakes waitReadable(), and
 * drain() passes what permitted peers sent to the owning session. A timer ends the allocation
 * unless refresh() moves it. Pending handlers hold a shared pointer, so the object can outlive its
 * session's interest in it, and closed_ and owner_ tell them to do nothing more. No state here is
 * locked, so calls and handlers must not run at the same time.
 */
#include "Allocation.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "TurnSession.h"

namespace qturn {

// Clamps the request between the default and the maximum. A request of 0 therefore also yields the
// default, so a caller that gives 0 a meaning of its own must test for it first.
int grantedLifetime(uint32_t requested)
{
    const uint32_t capped = std::min<uint32_t>(requested, Allocation::kMaxLifetime);
    return static_cast<int>(std::max<uint32_t>(capped, Allocation::kDefaultLifetime));
}

Allocation::Allocation(TurnContext& ctx, TurnSession& owner, asio::ip::udp::socket socket, Endpoint relayed,
                       std::string user, bool secure)
    : ctx_(ctx), owner_(&owner), socket_(std::move(socket)), timer_(ctx.io), relayed_(relayed),
      user_(std::move(user)), transport_(secure ? TurnStats::Tls : TurnStats::Tcp)
{
    // These counts are given back in close(), once, whichever of expiry, owner or destructor gets
    // there first.
    ++ctx_.allocations;
    ctx_.stats.allocations[transport_].add();
    ctx_.stats.allocationsCreated[transport_].add();
    ++ctx_.perUser[user_];
}

Allocation::~Allocation()
{
    close();
}

// Separate from the constructor because both waits call shared_from_this(), which needs a
// shared_ptr that already owns the object.
void Allocation::start(int lifetimeSeconds)
{
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    armTimer(lifetimeSeconds);
    waitReadable();
}

void Allocation::refresh(int lifetimeSeconds)
{
    armTimer(lifetimeSeconds);
}

void Allocation::close()
{
    if (closed_) return;
    closed_ = true;
    owner_ = nullptr;
    asio::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    --ctx_.allocations;
    ctx_.stats.allocations[transport_].sub();
    // The entry goes with the user's last allocation, so the map holds no users with a count of
    // zero.
    if (auto it = ctx_.perUser.find(user_); it != ctx_.perUser.end() && --it->second <= 0)
        ctx_.perUser.erase(it);
}

bool Allocation::dontFragment(bool on)
{
    const int fd = socket_.native_handle();
    if (relayed_.address().is_v4()) {
        // DO sets the don't-fragment bit and makes the kernel refuse datagrams above the known
        // path MTU; WANT goes back to fragmenting where needed.
        const int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT;
        return ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) == 0;
    }
    const int v = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &v, sizeof v) == 0;
}

void Allocation::armTimer(int seconds)
{
    // Setting a new expiry cancels the wait still pending; its handler then gets an error and
    // returns, which is how a refresh replaces the old deadline.
    timer_.expires_after(std::chrono::seconds(seconds));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->closed_) return;
        // Copied first, because close() clears owner_ and the session must still be told.
        TurnSession* owner = self->owner_;
        self->ctx_.logf(LogDebug, "Allocation " + self->relayed_.address().to_string() + ":" +
                                      std::to_string(self->relayed_.port()) + " expired");
        self->close();
        if (owner) owner->allocationEnded();
    });
}

void Allocation::permit(const asio::ip::address& peer, SteadyTime now)
{
    const SteadyTime until = now + std::chrono::seconds(kPermissionLifetime);
    // Purging on each call keeps the list from growing with past peers. Permissions go by address
    // alone, so one covers all ports of a peer.
    std::erase_if(permissions_, [&](const Permission& p) { return p.expires <= now; });
    for (auto& p : permissions_)
        if (p.peer == peer) {
            p.expires = until;
            return;
        }
    permissions_.push_back({peer, until});
}

bool Allocation::permitted(const asio::ip::address& peer, SteadyTime now) const
{
    return std::any_of(permissions_.begin(), permissions_.end(),
                       [&](const Permission& p) { return p.peer == peer && p.expires > now; });
}

bool Allocation::bindChannel(uint16_t channel, const Endpoint& peer, SteadyTime now)
{
    // An expired binding keeps its number and peer for 5 more minutes (RFC 5766 11), so a
    // different peer cannot take the number right away.
    std::erase_if(channels_, [&](const Channel& c) { return c.expires + std::chrono::seconds(300) <= now; });
    // Number and peer are bound one to one. With 0x4000 bound to peer A, the same pair is renewed,
    // while 0x4000 for B or 0x4001 for A is refused. If that binding expires at 100 s, it stops
    // carrying data then but blocks such requests until 400 s.
    const SteadyTime until = now + std::chrono::seconds(kChannelLifetime);
    for (auto& c : channels_) {
        const bool sameNumber = c.number == channel, samePeer = c.peer == peer;
        if (sameNumber && samePeer) {
            c.expires = until;
            permit(peer.address(), now);
            return true;
        }
        if (sameNumber || samePeer) return false;
    }
    channels_.push_back({channel, peer, until});
    permit(peer.address(), now);
    return true;
}

const Endpoint* Allocation::channelPeer(uint16_t channel, SteadyTime now) const
{
    for (const auto& c : channels_)
        if (c.number == channel && c.expires > now) return &c.peer;
    return nullptr;
}

// Returns 0 when the peer has no live channel.
uint16_t Allocation::channelOf(const Endpoint& peer, SteadyTime now) const
{
    for (const auto& c : channels_)
        if (c.peer == peer && c.expires > now) return c.number;
    return 0;
}

void Allocation::sendToPeer(const Endpoint& peer, std::span<const uint8_t> data)
{
    if (closed_) return;
    asio::error_code ec;  // a full socket buffer drops the datagram, as UDP would
    socket_.send_to(asio::buffer(data.data(), data.size()), peer, 0, ec);
    if (ec) return;
    ctx_.stats.toPeerPackets.add();
    ctx_.stats.toPeerBytes.add(data.size());
}

void Allocation::waitReadable()
{
    // The wait fires once, so the handler arms it again, unless delivery has closed the allocation
    // meanwhile.
    socket_.async_wait(asio::ip::udp::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                           if (ec || self->closed_) return;
                           self->drain();
                           if (!self->closed_) self->waitReadable();
                       });
}

void Allocation::drain()
{
    // recvmmsg takes what is queued in one call; a short batch means the socket is empty, so no
    // extra call just to learn EAGAIN. Bounded so one busy peer cannot starve the loop.
    constexpr size_t kBatch = TurnContext::kRelayBatch;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    // owner_ is tested again here and per datagram because deliverFromPeer() may end in close(),
    // which clears it.
    for (int round = 0; round < 4 && !closed_ && owner_; ++round) {
        for (size_t i = 0; i < kBatch; ++i) {
            // Each datagram gets its own slot: number 2 starts at 2 * kRelaySlot, and bytes beyond
            // a slot are cut off. The next round reuses the slots, so the data is valid only
            // during the delivery call.
            iov[i] = {ctx_.relayBuffer.data() + i * TurnContext::kRelaySlot, TurnContext::kRelaySlot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(socket_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;  // EAGAIN, or an ICMP error reported on the socket
        const SteadyTime now = std::chrono::steady_clock::now();
        for (int i = 0; i < n && owner_; ++i) {
            Endpoint peer;
            if (msgs[i].msg_hdr.msg_namelen > peer.capacity()) continue;
            std::memcpy(peer.data(), &from[i], msgs[i].msg_hdr.msg_namelen);
            peer.resize(msgs[i].msg_hdr.msg_namelen);
            // Datagrams from peers without a live permission are dropped without an answer.
            if (!permitted(peer.address(), now)) continue;
            owner_->deliverFromPeer(peer, {static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len},
                                    channelOf(peer, now));
        }
        if (static_cast<size_t>(n) < kBatch) return;
    }
}

}  // namespace qturn
