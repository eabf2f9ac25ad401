/*
 * Decides by address range whether a peer may be reached; IPv4 and IPv4-mapped addresses share
 * v4Allowed, and allowLoopback affects loopback addresses alone.
 */
#include "PeerPolicy.h"

namespace qturn {

namespace {

bool v4Allowed(const asio::ip::address_v4& a, bool allowLoopback)
{
    const uint32_t ip = a.to_uint();
    if ((ip >> 24) == 127) return allowLoopback;
    if ((ip >> 24) == 0) return false;
    if ((ip >> 28) == 0xE) return false;  // 224/4 multicast
    if (ip == 0xFFFFFFFFu) return false;
    return true;
}

}  // namespace

bool peerAllowed(const asio::ip::address& peer, bool allowLoopback)
{
    if (peer.is_v4()) return v4Allowed(peer.to_v4(), allowLoopback);
    const auto v6 = peer.to_v6();
    if (v6.is_v4_mapped())
        return v4Allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), allowLoopback);
    if (v6.is_loopback()) return allowLoopback;
    if (v6.is_unspecified() || v6.is_multicast()) return false;
    return true;
}

}  // namespace qturn
