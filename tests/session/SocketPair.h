/*
 * One call yields two connected sockets as plain ints, and a second polls one of them under a time
 * limit. After success the caller owns both ends and has to close them; after failure none is left
 * open.
 */
#pragma once
// Connected stream socket pairs for tests: a Unix socket pair on POSIX; on Windows, which has
// none, the two ends of a loopback TCP connection.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

inline bool makeSocketPair(int sv[2])
{
#ifdef _WIN32
    sv[0] = sv[1] = -1;
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // Port 0 in the bind lets the system choose a free port, which getsockname writes back into
    // the address for the connect.
    bool ok =
        listener != INVALID_SOCKET && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    const SOCKET one = ok ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    ok = one != INVALID_SOCKET && ::connect(one, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const SOCKET other = ok ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    if (other == INVALID_SOCKET) {
        if (one != INVALID_SOCKET) ::closesocket(one);
        return false;
    }
    sv[0] = static_cast<int>(one);
    sv[1] = static_cast<int>(other);
    return true;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0;
#endif
}

// Also true when the peer has closed or the socket has an error, so it promises a recv that does
// not block, not data.
inline bool readableWithin(int sock, int ms)
{
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(sock), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
#endif
}
