// Windows-style operations the proxy is written against, supplied on Linux on
// top of POSIX threads, the time of day and BSD sockets. Every system call of
// the proxy goes through this header, so a Windows build ports only this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// printf-style checking for the project's formatting functions: the Windows build
// formats with MinGW's C99 printf (%zu, %lld), not the system's.
#ifdef _WIN32
#define PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

#ifdef _WIN32
// The Windows build uses the system's own functions under these names.
// Order matters: winsock2.h before windows.h, the rest after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
#include <mmsystem.h>  // timeGetTime
#include <direct.h>
#include <process.h>
// clang-format on
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <sys/types.h>

constexpr int WSAEAGAIN = WSAEWOULDBLOCK;  // one code for "try again" on Windows
// A closed peer never raises a signal on Windows.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

// _beginthread reports failure as -1 on Windows.
constexpr uintptr_t BEGINTHREAD_FAILED = ~uintptr_t{0};
// A UDP socket reports an earlier datagram that found no receiver as a reset.
constexpr int UDP_UNREACHABLE_ERROR = WSAECONNRESET;
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// POSIX scatter/gather sends, over WSASend/WSASendTo. On failure errno holds the
// Winsock error code (never EINTR), as WSAGetLastError() does.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
struct msghdr {
    void* msg_name;
    int msg_namelen;
    iovec* msg_iov;
    size_t msg_iovlen;
    void* msg_control;  // only UDP_SEGMENT is read: its segments leave as separate datagrams
    size_t msg_controllen;
    int msg_flags;
};
struct mmsghdr {
    msghdr msg_hdr;
    unsigned msg_len;
};
#define IOV_MAX 1024
// Ancillary data laid out as on POSIX, read only by sendmsg/sendmmsg above.
struct cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
constexpr size_t CMSG_ALIGN(size_t n)
{
    return (n + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1);
}
constexpr size_t CMSG_LEN(size_t n)
{
    return CMSG_ALIGN(sizeof(cmsghdr)) + n;
}
constexpr size_t CMSG_SPACE(size_t n)
{
    return CMSG_ALIGN(sizeof(cmsghdr)) + CMSG_ALIGN(n);
}
inline unsigned char* cmsgDataOf(cmsghdr* c)
{
    return reinterpret_cast<unsigned char*>(c) + CMSG_ALIGN(sizeof(cmsghdr));
}
// wincrypt.h names a message type CMSG_DATA; where both are seen the socket meaning wins.
#ifdef CMSG_DATA
#undef CMSG_DATA
#endif
#define CMSG_DATA(c) cmsgDataOf(c)
inline cmsghdr* CMSG_FIRSTHDR(const msghdr* m)
{
    return m->msg_control && m->msg_controllen >= sizeof(cmsghdr) ? static_cast<cmsghdr*>(m->msg_control)
                                                                  : nullptr;
}
inline cmsghdr* CMSG_NXTHDR(const msghdr* m, cmsghdr* c)
{
    char* next = reinterpret_cast<char*>(c) + CMSG_ALIGN(c->cmsg_len);
    char* end = static_cast<char*>(m->msg_control) + m->msg_controllen;
    return next + sizeof(cmsghdr) > end ? nullptr : reinterpret_cast<cmsghdr*>(next);
}
// Several equal datagrams in one message (Linux segmentation offload); Windows sends them
// one by one.
#define SOL_UDP IPPROTO_UDP
#define UDP_SEGMENT 103
// Converter children are ended with TerminateProcess whatever the signal.
#define SIGKILL 9
int sendmsg(SOCKET s, const msghdr* message, int flags);
int sendmmsg(SOCKET s, mmsghdr* messages, unsigned count, int flags);

// Handles are not inherited unless asked for: nothing to add at creation.
#define SOCK_CLOEXEC 0
inline SOCKET accept4(SOCKET s, sockaddr* addr, socklen_t* len, int /*flags*/)
{
    return accept(s, addr, len);
}

#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH

// Option values as the POSIX calls take them (Winsock wants const char*).
inline int setsockopt(SOCKET s, int level, int name, const void* value, int len)
{
    return ::setsockopt(s, level, name, static_cast<const char*>(value), len);
}

// Packet-info as Linux has it: the system's in_pktinfo has no local address field.
// Windows reads none (recvfromto leaves it untouched), so every field stays as zeroed.
struct PacketInfo {
    in_addr ipi_addr;
    in_addr ipi_spec_dst;
    unsigned ipi_ifindex;
};
#define in_pktinfo PacketInfo

// Hard link: the atomic "create, but never replace" of a finished file.
inline int link(const char* existing, const char* created)
{
    if (CreateHardLinkA(created, existing, nullptr)) return 0;
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EIO;
    return -1;
}

// Random bytes from the system's generator; len, or -1.
ssize_t getrandom(void* buf, size_t len, unsigned flags);

inline time_t timegm(tm* t)
{
    return _mkgmtime(t);
}
// Files: no close-on-exec or symbolic-link flags to ask for; fsync is _commit.
#define O_CLOEXEC 0
#define O_NOFOLLOW 0
inline int fsync(int fd)
{
    return _commit(fd);
}
inline int mkdir(const char* dir, int /*mode*/)
{
    return _mkdir(dir);
}

#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

// ---- Basic Windows types ----------------------------------------------------
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int SOCKET;

constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

// Socket error codes under their Winsock names; on Linux they are errno values.
constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int WSAEAGAIN = EAGAIN;
constexpr int WSAECONNREFUSED = ECONNREFUSED;
constexpr int WSAEMFILE = EMFILE;
constexpr int WSAENOBUFS = ENOBUFS;
constexpr int WSAEBADF = EBADF;
constexpr int WSAETIMEDOUT = ETIMEDOUT;
constexpr int WSAECONNRESET = ECONNRESET;
constexpr int WSAECONNABORTED = ECONNABORTED;
constexpr int WSAEFAULT = EFAULT;
constexpr int WSAEINTR = EINTR;
constexpr int WSAENOTSOCK = ENOTSOCK;
constexpr int WSAEHOSTUNREACH = EHOSTUNREACH;

// _beginthread reports failure as 0 on Linux.
constexpr uintptr_t BEGINTHREAD_FAILED = 0;
// A UDP socket reports an earlier datagram that found no receiver as refused.
constexpr int UDP_UNREACHABLE_ERROR = ECONNREFUSED;
constexpr int LISTEN_BACKLOG = 128;
// ---- Time --------------------------------------------------------------------
struct SYSTEMTIME {
    WORD wYear;       // full year, e.g. 2024
    WORD wMonth;      // 1-12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;        // 1-31
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Millisecond clock that wraps at 32 bits; use unsigned differences only.
uint32_t timeGetTime();
void Sleep(uint32_t ms);
// 100-ns units since 1 January 1970 on Linux (1601 on Windows): differences only.
void GetSystemTimeAsFileTime(FILETIME* ft);
// Both give local time on Linux.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);

// ---- Text helpers ------------------------------------------------------------
char* _strlwr(char* text);
// Copies src with its NUL; the copy is cut to size-1 characters so it never
// runs past the destination.
int strcpy_s(char* dst, size_t size, const char* src);
// strncpy semantics: at most count characters, no NUL when src is longer
// (callers add it); never more than size characters are written.
int strncpy_s(char* dst, size_t size, const char* src, size_t count);

// ---- Atomic counters -----------------------------------------------------------
long InterlockedIncrement(volatile long* value);
long InterlockedDecrement(volatile long* value);

// ---- Locks -----------------------------------------------------------------------
typedef pthread_mutex_t CRITICAL_SECTION;

void InitializeCriticalSection(CRITICAL_SECTION* cs);  // recursive
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
bool TryEnterCriticalSection(CRITICAL_SECTION* cs);  // true when taken (also again by its holder)
void DeleteCriticalSection(CRITICAL_SECTION* cs);

// ---- Threads -----------------------------------------------------------------------
// Starts a detached thread; the stack size is ignored on Linux. 0 on failure. On Linux a
// thread whose earlier start function has returned may be reused for it.
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg);
[[noreturn]] void _endthread();
// The calling thread ends once its start function returns instead of waiting for another.
void EndThreadOnReturn();
// 32-bit identifier of the calling thread as shown in log lines.
uint32_t GetCurrentThreadId();

// ---- Sockets ---------------------------------------------------------------------------
// Error code of the last failed socket call; set for callers that report their own failure.
int WSAGetLastError();
void WSASetLastError(int error);
// Shuts the socket down both ways, then closes it; returns the shutdown result.
int closesocket(SOCKET s);

// ---- Files -------------------------------------------------------------------------------
char* _getcwd(char* buf, int size);
int _chdir(const char* dir);
#endif  // _WIN32

// ---- Both platforms ------------------------------------------------------------
// Returns the piece at *cursor up to sep (replaced by NUL) and moves the cursor
// behind it; the last piece sets *cursor to null; null once *cursor is null.
// Empty pieces between two separators are returned as empty texts.
char* myStrtok(char** cursor, char sep);

// Compares secrets without an early exit on the first difference, so the time
// taken does not tell how much of a guess was right.
bool constantTimeEquals(std::string_view a, std::string_view b);

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~CriticalSectionGuard() { LeaveCriticalSection(&cs_); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

// Counting semaphore (not shared between processes).
class Semaphore {
public:
    explicit Semaphore(unsigned count = 0) { init(count); }
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void init(unsigned count);  // may be called again to re-initialise
    void wait();
    bool tryWait();             // true when a unit was taken
    bool waitFor(uint32_t ms);  // true when a unit was taken within ms
    void post();

private:
#ifdef _WIN32
    HANDLE sem_ = nullptr;
#else
    sem_t sem_{};
    bool initialised_ = false;
#endif
};

// Closes a descriptor without the shutdown (e.g. a socket that never connected).
int closeSocketOnly(SOCKET s);
int shutdownSocket(SOCKET s, int how);
// Makes a thread blocked in accept() or recv() on s return with an error. Linux:
// shutdown, and the owner still closes s (true). Windows: a shutdown does not wake
// accept, so s is closed here and the owner must not close it again (false).
bool wakeBlockedSocket(SOCKET s);
// send() that reports a closed peer as an error instead of raising a signal.
int sendSocket(SOCKET s, const char* data, int len);
// The same without waiting: what does not fit the socket's buffer at once is not sent.
int sendSocketNoWait(SOCKET s, const char* data, int len);
// The peer closed its side or the connection broke (pending data is left unread).
bool socketPeerGone(SOCKET s);
int setSocketReuseAddr(SOCKET s);
int setSocketKeepAlive(SOCKET s);
// Keep-alive probes after 600 s idle, then every 6 s (Windows; the system's own
// timing is kept on Linux).
int setSocketKeepAliveTiming(SOCKET s);
int setSocketNoDelay(SOCKET s);
// Receive time-out in seconds; 0 means none.
int setSocketRecvTimeout(SOCKET s, int seconds);
// Send time-out in seconds (a send that cannot finish in time returns what it sent, or
// fails with the would-block error); 0 means none.
int setSocketSendTimeout(SOCKET s, int seconds);
// The send time-out in milliseconds (0: none, -1: unknown), and the same set in milliseconds.
int socketSendTimeoutMs(SOCKET s);
int setSocketSendTimeoutMs(SOCKET s, int ms);
// True for accept errors that mean the process ran out of descriptors or memory.
bool socketErrorIsShortage(int err);
// Host name (the computer name on Windows) cut to size-1 characters; 0 on success.
int getHostName(char* name, size_t size);
// Starts and ends the use of the socket library (Winsock 2.2; nothing on Linux).
// 0 on success, else the error code.
int socketLibraryStart();
void socketLibraryEnd();
// Millisecond resolution for Sleep and the system timer (Windows; nothing on Linux).
void setTimerResolution1ms();

// ---- Process and files -------------------------------------------------------------------
// Writing to a closed socket then fails with an error instead of ending the process.
void IgnoreBrokenPipe();
// Opens a file for writing (truncated) that only its owner may read or write (on
// Windows: SYSTEM and Administrators), for files that hold secrets. Null on failure,
// and when mustBeNew and the file exists.
FILE* fopenOwnerOnly(const char* path, bool mustBeNew = false);
// Hardware address of a network adapter. Linux: the first non-loopback interface whose
// address can be read (the address is not used). Windows: the last adapter whose first
// IPv4 address is ipv4Address. False when none.
bool GetAdapterMac(const char* ipv4Address, unsigned char mac[6]);
// Renames from to to, replacing an existing to; 0 on success, else the error code
// (ENOENT when from does not exist).
int replaceFile(const char* from, const char* to);
