#pragma once
// Which peer addresses an allocation may reach.
#include <asio/ip/address.hpp>

namespace qturn {

// Loopback, "this network" (0/8, ::), multicast and broadcast peers are refused (also in their
// IPv4-mapped IPv6 form) unless the server itself is on loopback (tests, a one-box setup).
// Private ranges stay allowed: relays and peers often share a LAN.
bool peerAllowed(const asio::ip::address& peer, bool allowLoopback);

}  // namespace qturn
