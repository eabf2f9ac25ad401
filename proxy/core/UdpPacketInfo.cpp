// Datagrams with their IPv4 packet-info (Linux: IP_PKTINFO ancillary data).
#include <cstring>

#include "core/UdpSocket.h"

int recvfromto(int sock, char* buf, int len, int flags, sockaddr* from, socklen_t* fromLen, in_pktinfo* info)
{
    // The option is set on every call, so no record of prepared sockets is needed; setting it
    // again changes nothing.
    const int on = 1;
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    iovec iov{buf, size_t(len)};
    // The buffer is read through cmsghdr pointers, so it needs that type's alignment; CMSG_SPACE
    // also counts the padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = fromLen ? *fromLen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, flags);
    if (n < 0) return -1;
    buf[n] = 0;
    // recvmsg has replaced the capacity given in msg_namelen with the length of the sender's
    // address.
    if (fromLen) *fromLen = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && info) {
            std::memcpy(info, CMSG_DATA(c), sizeof *info);
            break;
        }
    }
    return int(n);
}

int sendtofrom(int sock, const char* data, int len, const sockaddr* to, socklen_t toLen,
               const in_pktinfo* info)
{
    iovec iov{const_cast<char*>(data), size_t(len)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without info no control data is attached and the system picks the source address by its
    // routing.
    if (info) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // Only the interface and ipi_spec_dst are taken over, the fields that choose the source
        // when sending. An info filled by recvfromto can therefore be passed straight back for the
        // answer.
        in_pktinfo out{};
        out.ipi_ifindex = info->ipi_ifindex;
        out.ipi_spec_dst = info->ipi_spec_dst;
        std::memcpy(CMSG_DATA(c), &out, sizeof out);
    }
    return int(sendmsg(sock, &msg, MSG_NOSIGNAL));
}
