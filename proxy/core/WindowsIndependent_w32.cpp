// The Windows build of the portability layer: what the system does not offer
// under the names the proxy uses (time, locks, threads and most socket calls are
// the system's own).
#include "core/WindowsIndependent.h"

// wincrypt.h (below) has its own CMSG_DATA; this file uses cmsgDataOf.
#undef CMSG_DATA

#include <aclapi.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <string>

// ---- Semaphore -----------------------------------------------------------------

Semaphore::~Semaphore()
{
    if (sem_) CloseHandle(sem_);
}

void Semaphore::init(unsigned count)
{
    if (sem_) CloseHandle(sem_);
    sem_ = CreateSemaphoreW(nullptr, static_cast<LONG>(count), 0x7fffffff, nullptr);
}

void Semaphore::wait()
{
    WaitForSingleObject(sem_, INFINITE);
}

bool Semaphore::tryWait()
{
    return WaitForSingleObject(sem_, 0) == WAIT_OBJECT_0;
}

bool Semaphore::waitFor(uint32_t ms)
{
    return WaitForSingleObject(sem_, ms) == WAIT_OBJECT_0;
}

void Semaphore::post()
{
    ReleaseSemaphore(sem_, 1, nullptr);
}

// ---- Sockets ---------------------------------------------------------------------

int closeSocketOnly(SOCKET s)
{
    return ::closesocket(s);
}

int shutdownSocket(SOCKET s, int how)
{
    return shutdown(s, how);
}

bool wakeBlockedSocket(SOCKET s)
{
    ::closesocket(s);  // a shutdown does not end a blocked accept on Windows
    return false;
}

int sendSocket(SOCKET s, const char* data, int len)
{
    return send(s, data, len, 0);
}

int sendSocketNoWait(SOCKET s, const char* data, int len)
{
    // Winsock has no per-call "don't wait": switch the socket to non-blocking for this send.
    u_long on = 1, off = 0;
    ioctlsocket(s, FIONBIO, &on);
    const int rc = send(s, data, len, 0);
    const int err = WSAGetLastError();
    ioctlsocket(s, FIONBIO, &off);
    WSASetLastError(err);
    return rc;
}

bool socketPeerGone(SOCKET s)
{
    u_long on = 1, off = 0;
    ioctlsocket(s, FIONBIO, &on);
    char c;
    const int r = recv(s, &c, 1, MSG_PEEK);
    const int err = WSAGetLastError();
    ioctlsocket(s, FIONBIO, &off);
    return r == 0 || (r < 0 && err != WSAEWOULDBLOCK && err != WSAEINTR);
}

int setSocketReuseAddr(SOCKET s)
{
    // SO_REUSEADDR on Windows lets another socket steal a bound port; exclusive use is
    // the safe equivalent of the Linux option's meaning for a listener.
    BOOL on = TRUE;
    return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
}

int setSocketKeepAlive(SOCKET s)
{
    BOOL on = TRUE;
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
}

int setSocketKeepAliveTiming(SOCKET s)
{
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = 600000;
    ka.keepaliveinterval = 6000;
    DWORD returned = 0;
    return WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr, nullptr);
}

int setSocketNoDelay(SOCKET s)
{
    BOOL on = TRUE;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// Windows takes socket time-outs as a DWORD of milliseconds, not a timeval.
int setSocketRecvTimeout(SOCKET s, int seconds)
{
    const DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000u : 0u;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

int setSocketSendTimeout(SOCKET s, int seconds)
{
    const DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000u : 0u;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

int socketSendTimeoutMs(SOCKET s)
{
    DWORD ms = 0;
    int len = sizeof(ms);
    if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) return -1;
    return static_cast<int>(ms);
}

int setSocketSendTimeoutMs(SOCKET s, int ms)
{
    const DWORD value = ms > 0 ? static_cast<DWORD>(ms) : 0u;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
}

bool socketErrorIsShortage(int err)
{
    return err == WSAEMFILE || err == WSAENOBUFS;
}

int getHostName(char* name, size_t size)
{
    if (size == 0) return -1;
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = sizeof(buf);
    if (!GetComputerNameA(buf, &len)) return -1;
    strcpy_s(name, size, std::string(buf, len).substr(0, size - 1).c_str());
    return 0;
}

int socketLibraryStart()
{
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void socketLibraryEnd()
{
    WSACleanup();
}

void setTimerResolution1ms()
{
    timeBeginPeriod(1);
}

namespace {

// WSABUF holds length before pointer: the iovecs are copied over, in bounded chunks.
constexpr size_t kMaxBuffers = 64;

int sendGathered(SOCKET s, const msghdr* m)
{
    WSABUF bufs[kMaxBuffers];
    const size_t n = m->msg_iovlen < kMaxBuffers ? m->msg_iovlen : kMaxBuffers;
    for (size_t i = 0; i < n; ++i) {
        bufs[i].buf = static_cast<CHAR*>(m->msg_iov[i].iov_base);
        bufs[i].len = static_cast<ULONG>(m->msg_iov[i].iov_len);
    }
    DWORD sent = 0;
    const int rc =
        m->msg_name ? WSASendTo(s, bufs, static_cast<DWORD>(n), &sent, 0,
                                static_cast<const sockaddr*>(m->msg_name), m->msg_namelen, nullptr, nullptr)
                    : WSASend(s, bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr);
    if (rc != 0) {
        errno = WSAGetLastError();
        return -1;
    }
    return static_cast<int>(sent);
}

}  // namespace

namespace {
// A message carrying UDP_SEGMENT stands for datagrams of that size (the last may be
// shorter) whose buffers end on segment boundaries; each goes with its own send. Returns
// the bytes sent, or -1 when the first datagram failed.
int sendSegmented(SOCKET s, const msghdr* m)
{
    uint16_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
            std::memcpy(&segment, cmsgDataOf(c), sizeof segment);
    if (segment == 0) return sendGathered(s, m);
    int total = 0;
    size_t first = 0, bytes = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) {
        bytes += m->msg_iov[i].iov_len;
        if (bytes < segment && i + 1 < m->msg_iovlen) continue;
        msghdr one{};
        one.msg_name = m->msg_name;
        one.msg_namelen = m->msg_namelen;
        one.msg_iov = m->msg_iov + first;
        one.msg_iovlen = i + 1 - first;
        const int r = sendGathered(s, &one);
        if (r < 0) return total > 0 ? total : -1;
        total += r;
        first = i + 1;
        bytes = 0;
    }
    return total;
}
}  // namespace

int sendmsg(SOCKET s, const msghdr* message, int /*flags*/)
{
    return sendSegmented(s, message);
}

int sendmmsg(SOCKET s, mmsghdr* messages, unsigned count, int /*flags*/)
{
    unsigned done = 0;
    for (; done < count; ++done) {
        const int r = sendSegmented(s, &messages[done].msg_hdr);
        if (r < 0) return done > 0 ? static_cast<int>(done) : -1;
        messages[done].msg_len = static_cast<unsigned>(r);
    }
    return static_cast<int>(done);
}

ssize_t getrandom(void* buf, size_t len, unsigned /*flags*/)
{
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(len),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0
               ? static_cast<ssize_t>(len)
               : -1;
}

// ---- Process and files -------------------------------------------------------------

void IgnoreBrokenPipe() {}

FILE* fopenOwnerOnly(const char* path, bool mustBeNew)
{
    // Protected DACL: full access for SYSTEM and the Administrators group only.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                              &sd, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    const HANDLE h = CreateFileA(path, GENERIC_WRITE | WRITE_DAC, 0, &sa,
                                 mustBeNew ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // An existing file keeps its own security on CREATE_ALWAYS: replace its DACL too.
    if (h != INVALID_HANDLE_VALUE) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
            SetSecurityInfo(h, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            dacl, nullptr);
    }
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

bool GetAdapterMac(const char* ipv4Address, unsigned char mac[6])
{
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
    std::string buf(size, '\0');
    auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
    if (GetAdaptersInfo(list, &size) != NO_ERROR) return false;
    bool found = false;
    for (const IP_ADAPTER_INFO* a = list; a; a = a->Next) {
        // The last adapter whose first IPv4 address matches wins.
        if (a->AddressLength >= 6 && std::strcmp(a->IpAddressList.IpAddress.String, ipv4Address) == 0) {
            std::memcpy(mac, a->Address, 6);
            found = true;
        }
    }
    return found;
}

int replaceFile(const char* from, const char* to)
{
    // rename() does not overwrite on Windows: one left-over file would stop rotation for good.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT : static_cast<int>(err);
}
