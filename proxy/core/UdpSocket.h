// The shared UDP socket: RTP to players that chose UDP transport leaves from it,
// RTCP reports that come back to it are only counted in the log. Plus two
// helpers that receive and answer a datagram from the local address it reached.
#pragma once

#include "core/WindowsIndependent.h"

#include <atomic>
#include <cstdint>
#include <string_view>

// -1 until UDP_Listener has bound it, and again once it is ending. Senders take no lock:
// one send call on a datagram socket is atomic per datagram, whichever threads share it.
extern std::atomic<int> UDPClientSocket;

// Thread entry ("UDPL"): binds udpBindAddress:udpPort and receives until shutdown.
void UDP_Listener(void* unused);

// Sends one datagram from UDPClientSocket to "host:port".
// Returns the bytes sent, -1 on a send error, 0 when the host does not resolve.
int UDPSend(const char* data, const char* hostPort, int len);

// Sends count messages (msg_iov set, msg_name filled in here) to "host:port" from
// UDPClientSocket with as few sendmmsg calls as the socket allows.
// A message the system refuses is dropped and the ones behind it still go, as with one
// UDPSend each; one carrying UDP_SEGMENT (several datagrams in one) is then sent as its
// datagrams one by one. Returns the messages sent, -1 when none went for an error, 0 when
// the host does not resolve.
int UDPSendMany(mmsghdr* msgs, int count, const char* hostPort);
// The same to an address resolved before (UDP_Resolve), for senders that keep it.
int UDPSendMany(mmsghdr* msgs, int count, const sockaddr_in& to);

// "host:port" (port rules as UDP_SplitDestination) to an IPv4 address; a dotted address needs
// no resolver call. False (and logged) when the host does not resolve.
bool UDP_Resolve(const char* hostPort, sockaddr_in& to);

// Splits "host:port"; the port is 5060 when it is missing, zero, or its low 16 bits are zero.
struct UdpDestination {
    char host[255] = {};
    uint16_t port = 5060;
};
UdpDestination UDP_SplitDestination(std::string_view hostPort);

// Unreachable-peer receive errors come in floods once a player has gone:
// only the 1st, 10th, 100th and every 500th in a row are worth a log line.
bool UDP_LogUnreachableError(long countInRow);

// Receives one datagram with its IPv4 packet-info (the local address it reached).
// buf must hold len + 1 bytes: the data is NUL-terminated. info is filled only
// when the datagram carried packet-info. The first call turns packet-info on for
// the socket: datagrams queued before it lack the interface and local address.
// Returns the length or -1.
int recvfromto(int sock, char* buf, int len, int flags, sockaddr* from, socklen_t* fromLen, in_pktinfo* info);

// Sends one datagram that leaves from the local address (and interface) in info.
int sendtofrom(int sock, const char* data, int len, const sockaddr* to, socklen_t toLen,
               const in_pktinfo* info);
