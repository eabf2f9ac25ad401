#include "core/UdpSocket.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/Startup.h"

std::atomic<int> UDPClientSocket{-1};

namespace {
constexpr int kDatagramMax = 20000;
constexpr uint16_t kDefaultPort = 5060;
// How long the listener waits at its end for sends that still hold the socket.
constexpr int kSendDrainMs = 2000;

// Sends in progress on UDPClientSocket. A sender counts itself in before it reads the
// socket and out after its last call; the listener clears the socket first and closes
// it once none is counted, so that no send goes to a descriptor number that was closed
// and handed to another socket meanwhile. Sequentially consistent on both sides: either
// the sender sees the socket cleared or the listener sees the sender.
std::atomic<int> sendsInFlight{0};

class SendHold {
public:
    SendHold() : sock_((sendsInFlight.fetch_add(1), UDPClientSocket.load())) {}
    ~SendHold() { sendsInFlight.fetch_sub(1); }
    SendHold(const SendHold&) = delete;
    SendHold& operator=(const SendHold&) = delete;
    int sock() const { return sock_; }

private:
    const int sock_;
};

void endListener(int sock)
{
    const bool stillOurs = UnregisterShutdownSocket(sock);
    UDPClientSocket.store(-1);
    int waited = 0;
    for (; sendsInFlight.load() != 0 && waited < kSendDrainMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sendsInFlight.load() != 0)
        logger.lprintf(LogUnit::LOG_ERR, "UDP socket left open: a send still held it after %dms\r\n", waited);
    else if (stillOurs)
        closeSocketOnly(sock);
    logger.lprintf(LogUnit::LOG_INFO, "UDP listen thread ended.\r\n");
    logger.ClearThreadName();
}
}  // namespace

UdpDestination UDP_SplitDestination(std::string_view hostPort)
{
    UdpDestination d;
    const size_t colon = hostPort.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the host.
    copyField(d.host, hostPort.substr(0, colon));
    if (colon == std::string_view::npos) return d;
    std::string_view digits = hostPort.substr(colon + 1);
    uint32_t port = 0;  // leading decimal number; only its low 16 bits count
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        port = port * 10 + uint32_t(c - '0');
    }
    // "cam:70000" gives 70000 - 65536 = 4464; "cam:65536" leaves 0 in the low 16 bits and "cam:x"
    // has no digits, so both give 5060.
    d.port = uint16_t(port) ? uint16_t(port) : kDefaultPort;
    return d;
}

bool UDP_LogUnreachableError(long n)
{
    return n == 1 || n == 10 || n == 100 || (n > 0 && n % 500 == 0);
}

void UDP_Listener(void*)
{
    static const char kName[] = "UDPL";
    logger.SetThreadName(kName);
    UDPClientSocket.store(-1);

    int sock = -1;
    {
        CriticalSectionGuard g(winsockCS);
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (sock < 0) {
            logger.lprintf(LogUnit::LOG_ERR, "socket failed with error: %ld\r\n", long(WSAGetLastError()));
            logger.ClearThreadName();
            return;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(atoi(config.udpPort)));
        if (inet_pton(AF_INET, config.udpBindAddress, &local.sin_addr) != 1)
            local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            logger.lprintf(LogUnit::LOG_ERR, "bind failed with error: %d\r\n", WSAGetLastError());
            closeSocketOnly(sock);
            logger.ClearThreadName();
            return;
        }
    }
    // A bounded wait lets the loop notice shutdown even if nobody closes the socket.
    setSocketRecvTimeout(sock, 1);
    UDPClientSocket.store(sock);
    RegisterShutdownSocket(sock);  // shutdown wakes the blocked receive
    logger.lprintf(LogUnit::LOG_INFO, "UDP listen thread started with socket %d\r\n", sock);

    char buf[kDatagramMax + 2];
    long errorsInRow = 0;
    while (true) {
        const int n = recv(sock, buf, kDatagramMax, 0);
        if (quit) {
            endListener(sock);
            return;
        }
        if (n > 0) {
            buf[n] = '\n';
            buf[n + 1] = 0;
            logger.lprintf(LogUnit::LOG_FMSG, "SIP Bytes received: %d\r\n", n + 1);
            errorsInRow = 0;
            continue;
        }
        if (n == 0) {
            logger.lprintf(LogUnit::LOG_INFO, "Connection closing...\r\n");
            continue;
        }
        const int err = WSAGetLastError();
        if (err == WSAEAGAIN || err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAETIMEDOUT) continue;
        ++errorsInRow;
        if (err != UDP_UNREACHABLE_ERROR || UDP_LogUnreachableError(errorsInRow))
            logger.lprintf(LogUnit::LOG_ERR, "recv failed with error: %d (%ld times)\r\n", err, errorsInRow);
        Sleep(5);
    }
}

bool UDP_Resolve(const char* hostPort, sockaddr_in& to)
{
    const UdpDestination d = UDP_SplitDestination(std::string_view(hostPort, strnlen(hostPort, 254)));
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.port);
    // Media passes dotted addresses: those need no resolver call.
    if (inet_pton(AF_INET, d.host, &to.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(d.host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        logger.lprintf(LogUnit::LOG_ERR, "UDPSend failed with code %d\r\n", rc);
        return false;
    }
    to.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

int UDPSend(const char* data, const char* hostPort, int len)
{
    sockaddr_in to;
    if (!UDP_Resolve(hostPort, to)) return 0;
    const SendHold hold;
    return int(
        sendto(hold.sock(), data, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

namespace {
// A message with UDP_SEGMENT that the path refused (a segment above its MTU, no checksum
// offload) goes as the datagrams it stands for, one by one. Its buffers end on segment
// boundaries. Returns how many went.
int sendSegmentsApart(int sock, msghdr& m)
{
    uint16_t gso = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
            std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
    // No segment size means an ordinary message; there is nothing to split and it stays dropped.
    if (gso == 0) return 0;
    int sent = 0;
    size_t first = 0, bytes = 0;
    for (size_t i = 0; i < m.msg_iovlen; ++i) {
        bytes += m.msg_iov[i].iov_len;
        // With gso 1200 and buffers of 12, 1188, 12 and 500 bytes, the first two reach 1200 and
        // leave together; the last two make only 512 but go because the list ends. The control
        // data is left out of each, so none is segmented again.
        if (bytes < gso && i + 1 < m.msg_iovlen) continue;
        msghdr one{};
        one.msg_name = m.msg_name;
        one.msg_namelen = m.msg_namelen;
        one.msg_iov = m.msg_iov + first;
        one.msg_iovlen = i + 1 - first;
        if (sendmsg(sock, &one, MSG_NOSIGNAL) >= 0) ++sent;
        first = i + 1;
        bytes = 0;
    }
    return sent;
}
}  // namespace

int UDPSendMany(mmsghdr* msgs, int count, const char* hostPort)
{
    sockaddr_in to;
    if (count <= 0) return 0;
    if (!UDP_Resolve(hostPort, to)) return 0;
    return UDPSendMany(msgs, count, to);
}

int UDPSendMany(mmsghdr* msgs, int count, const sockaddr_in& to)
{
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    int done = 0, sent = 0;
    const SendHold hold;
    // Every call sends or drops at least one datagram; signals aside, count + 1 calls end it.
    for (int call = 0; done < count && call <= 2 * count; ++call) {
        const int r = sendmmsg(hold.sock(), msgs + done, unsigned(count - done), MSG_NOSIGNAL);
        if (r > 0) {
            done += r;
            sent += r;
        } else if (errno != EINTR) {
            // This one is refused; the rest still go.
            if (msgs[done].msg_hdr.msg_controllen)
                sent += sendSegmentsApart(hold.sock(), msgs[done].msg_hdr) > 0;
            ++done;
        }
    }
    return sent > 0 ? sent : -1;
}
