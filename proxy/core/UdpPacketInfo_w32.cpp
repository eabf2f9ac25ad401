// Windows: no per-packet destination information is read or set; datagrams are
// received and sent as plain recvfrom/sendto, and info stays untouched.
#include "core/UdpSocket.h"

int recvfromto(int sock, char* buf, int len, int flags, sockaddr* from, socklen_t* fromLen,
               in_pktinfo* /*info*/)
{
    const int n = recvfrom(sock, buf, len, flags, from, fromLen);
    if (n < 0) return -1;
    buf[n] = 0;
    return n;
}

int sendtofrom(int sock, const char* data, int len, const sockaddr* to, socklen_t toLen,
               const in_pktinfo* /*info*/)
{
    return sendto(sock, data, len, 0, to, toLen);
}
