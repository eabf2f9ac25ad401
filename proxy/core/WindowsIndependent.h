// Windows-style operations the proxy is written against, supplied on Linux on
// top of POSIX threads, the time of day and BSD sockets. Every system call of
// the proxy goes through this header, so a Windows build ports only this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/types.h>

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
constexpr int WSAETIMEDOUT = ETIMEDOUT;
constexpr int WSAECONNRESET = ECONNRESET;
constexpr int WSAECONNABORTED = ECONNABORTED;
constexpr int WSAEFAULT = EFAULT;
constexpr int WSAEINTR = EINTR;
constexpr int WSAENOTSOCK = ENOTSOCK;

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
// Returns the piece at *cursor up to sep (replaced by NUL) and moves the cursor
// behind it; the last piece sets *cursor to null; null once *cursor is null.
// Empty pieces between two separators are returned as empty texts.
char* myStrtok(char** cursor, char sep);

// Compares secrets without an early exit on the first difference, so the time
// taken does not tell how much of a guess was right.
bool constantTimeEquals(std::string_view a, std::string_view b);

// ---- Atomic counters -----------------------------------------------------------
long InterlockedIncrement(volatile long* value);
long InterlockedDecrement(volatile long* value);

// ---- Locks -----------------------------------------------------------------------
typedef pthread_mutex_t CRITICAL_SECTION;

void InitializeCriticalSection(CRITICAL_SECTION* cs);  // recursive
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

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
    sem_t sem_{};
    bool initialised_ = false;
};

// ---- Threads -----------------------------------------------------------------------
// Starts a detached thread; the stack size is ignored on Linux. 0 on failure.
uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg);
[[noreturn]] void _endthread();
// 32-bit identifier of the calling thread as shown in log lines.
uint32_t GetCurrentThreadId();

// ---- Sockets ---------------------------------------------------------------------------
// Error code of the last failed socket call.
int WSAGetLastError();
// Shuts the socket down both ways, then closes it; returns the shutdown result.
int closesocket(SOCKET s);
// Closes a descriptor without the shutdown (e.g. a socket that never connected).
int closeSocketOnly(SOCKET s);
int shutdownSocket(SOCKET s, int how);
// send() that reports a closed peer as an error instead of raising a signal.
int sendSocket(SOCKET s, const char* data, int len);
// The same without waiting: what does not fit the socket's buffer at once is not sent.
int sendSocketNoWait(SOCKET s, const char* data, int len);
int setSocketReuseAddr(SOCKET s);
int setSocketKeepAlive(SOCKET s);
int setSocketNoDelay(SOCKET s);
// Receive time-out in seconds; 0 means none.
int setSocketRecvTimeout(SOCKET s, int seconds);
// Send time-out in seconds (a send that cannot finish in time returns what it sent, or
// fails with the would-block error); 0 means none.
int setSocketSendTimeout(SOCKET s, int seconds);
// Host name cut to size-1 characters; 0 on success.
int getHostName(char* name, size_t size);

// ---- Process and files -------------------------------------------------------------------
// Writing to a closed socket then fails with an error instead of ending the process.
void IgnoreBrokenPipe();
char* _getcwd(char* buf, int size);
// Opens a file for writing (truncated) that only its owner may read or write,
// for files that hold secrets. Null on failure.
FILE* fopenOwnerOnly(const char* path);
int _chdir(const char* dir);
// Hardware address of the first non-loopback interface whose address can be
// read, enumerating at most a 1024-byte interface list. False when none.
bool GetFirstAdapterMac(unsigned char mac[6]);
