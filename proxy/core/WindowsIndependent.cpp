#include "core/WindowsIndependent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// ---- Time --------------------------------------------------------------------

uint32_t timeGetTime()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Computed in 64 bits and then cut: 1,700,000,000 s is 1,700,000,000,000 ms, which leaves
    // 3,487,918,080. The value wraps about every 49.7 days, and it jumps when the system time is
    // set.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void Sleep(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal does not lengthen or shorten the
    // total.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void GetSystemTimeAsFileTime(FILETIME* ft)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // One second is 10,000,000 units of 100 ns and one microsecond is 10.
    const uint64_t units =
        static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
    ft->dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

void GetLocalTime(SYSTEMTIME* st)
{
    timeval tv{};
    // A single clock reading feeds both the seconds and the milliseconds, so they belong to the
    // same moment.
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    st->wYear = static_cast<WORD>(local.tm_year + 1900);
    st->wMonth = static_cast<WORD>(local.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    st->wDay = static_cast<WORD>(local.tm_mday);
    st->wHour = static_cast<WORD>(local.tm_hour);
    st->wMinute = static_cast<WORD>(local.tm_min);
    st->wSecond = static_cast<WORD>(local.tm_sec);
    st->wMilliseconds = static_cast<WORD>(tv.tv_usec / 1000);
}

void GetSystemTime(SYSTEMTIME* st)
{
    GetLocalTime(st);
}

// ---- Text helpers ------------------------------------------------------------

char* _strlwr(char* text)
{
    // Only A to Z change, whatever the locale; bytes of UTF-8 sequences stay as they are.
    for (char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

int strcpy_s(char* dst, size_t size, const char* src)
{
    if (size == 0) return EINVAL;
    // With size 4, "abcdef" becomes "abc" and its NUL. A cut copy still returns 0, so callers
    // cannot tell it from a full one.
    const size_t n = std::min(std::strlen(src), size - 1);
    std::memmove(dst, src, n);
    dst[n] = 0;
    return 0;
}

int strncpy_s(char* dst, size_t size, const char* src, size_t count)
{
    // strncpy fills the unused part of the limit with zeros; with size 8 and count 3, "abcdef"
    // writes "abc" and no NUL.
    std::strncpy(dst, src, std::min(size, count));
    return 0;
}

// ---- Atomic counters -----------------------------------------------------------

long InterlockedIncrement(volatile long* value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

long InterlockedDecrement(volatile long* value)
{
    // Returns the new value, so of several threads counting down only the one that reaches zero
    // sees 0.
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// ---- Locks -----------------------------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread that holds the lock may enter again without blocking itself; it must leave as many
    // times as it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutex_lock(cs);
}

void LeaveCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutex_unlock(cs);
}

bool TryEnterCriticalSection(CRITICAL_SECTION* cs)
{
    return pthread_mutex_trylock(cs) == 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutex_destroy(cs);
}

Semaphore::~Semaphore()
{
    if (initialised_) sem_destroy(&sem_);
}

void Semaphore::init(unsigned count)
{
    // Starting over discards units still held in the semaphore; no thread may be waiting on it at
    // this point.
    if (initialised_) sem_destroy(&sem_);
    sem_init(&sem_, 0, count);
    initialised_ = true;
}

void Semaphore::wait()
{
    while (sem_wait(&sem_) != 0 && errno == EINTR) {}
}

bool Semaphore::tryWait()
{
    return sem_trywait(&sem_) == 0;
}

bool Semaphore::waitFor(uint32_t ms)
{
    timespec until{};
    // sem_timedwait wants an absolute CLOCK_REALTIME moment, which also means that a retry after a
    // signal keeps the original deadline.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the wait is rejected. At 10.7 s, 1500 ms gives
    // 11 s and 1,200,000,000 ns, carried to 12 s and 200,000,000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = sem_timedwait(&sem_, &until)) != 0 && errno == EINTR) {}
    return rc == 0;
}

void Semaphore::post()
{
    sem_post(&sem_);
}

// ---- Threads -----------------------------------------------------------------------

namespace {
// A pthread entry takes one pointer, so function and argument travel together. They live on the
// heap because _beginthread may return before the new thread reads them.
struct ThreadStart {
    void (*start)(void*);
    void* arg;
};

// Threads whose start function has returned park for a while and take the next start:
// a connection per request would otherwise pay a thread creation (stack mapping and all)
// on every request. Each start still runs on a thread of its own, detached as before.
constexpr size_t PARKED_MAX = 64;
constexpr time_t PARKED_SECONDS = 5;

struct Parked {
    pthread_t id;
    sem_t wake;  // posted once a start is handed over; its own, so no lock is fought for
    ThreadStart job{};
};

thread_local bool endOnReturn = false;

struct ParkedThreads {
    std::mutex lock;
    std::vector<Parked*> idle;  // most recently parked last
};

ParkedThreads& parked()
{
    static ParkedThreads* p = new ParkedThreads;  // parked threads may outlive static destruction
    return *p;
}

// Hands the start to a parked thread; false when none is waiting.
bool handToParked(const ThreadStart& ts, pthread_t& id)
{
    ParkedThreads& p = parked();
    Parked* w;
    {
        std::lock_guard guard(p.lock);
        if (p.idle.empty()) return false;
        w = p.idle.back();
        p.idle.pop_back();
        w->job = ts;
        id = w->id;
    }
    sem_post(&w->wake);
    return true;
}

// After a start function returns: waits for the next one; false to let the thread end.
bool park(Parked& self, ThreadStart& next)
{
    if (endOnReturn) return false;
    ParkedThreads& p = parked();
    {
        std::lock_guard guard(p.lock);
        if (p.idle.size() >= PARKED_MAX) return false;
        p.idle.push_back(&self);
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += PARKED_SECONDS;
    while (sem_timedwait(&self.wake, &until) != 0) {
        if (errno == EINTR) continue;
        {
            std::lock_guard guard(p.lock);
            if (std::erase(p.idle, &self) > 0) return false;
        }
        // Taken just as the wait ran out: the start is being posted.
        while (sem_wait(&self.wake) != 0) {}
        break;
    }
    next = self.job;
    return true;
}

void* threadTrampoline(void* p)
{
    ThreadStart ts = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    Parked self;
    self.id = pthread_self();
    sem_init(&self.wake, 0, 0);
    do ts.start(ts.arg);
    while (park(self, ts));
    sem_destroy(&self.wake);
    return nullptr;
}
}  // namespace

uintptr_t _beginthread(void (*start)(void*), unsigned /*stackSize*/, void* arg)
{
    pthread_t thread{};
    if (handToParked(ThreadStart{start, arg}, thread)) return static_cast<uintptr_t>(thread);
    auto* ts = new ThreadStart{start, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&thread, &attr, threadTrampoline, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ts;
        return 0;
    }
    return static_cast<uintptr_t>(thread);
}

void EndThreadOnReturn()
{
    endOnReturn = true;
}

void _endthread()
{
    pthread_exit(nullptr);
}

uint32_t GetCurrentThreadId()
{
    // gettid is a system call every time; a thread keeps its id (also when parked and reused).
    static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

// ---- Sockets ---------------------------------------------------------------------------

int WSAGetLastError()
{
    return errno;
}

void WSASetLastError(int error)
{
    errno = error;
}

int closesocket(SOCKET s)
{
    const int rc = shutdown(s, SHUT_RDWR);
    // close may overwrite errno; keeping it lets WSAGetLastError describe the shutdown whose
    // result is returned.
    const int saved = errno;
    close(s);
    errno = saved;
    return rc;
}

int closeSocketOnly(SOCKET s)
{
    return close(s);
}

int shutdownSocket(SOCKET s, int how)
{
    return shutdown(s, how);
}

bool wakeBlockedSocket(SOCKET s)
{
    shutdown(s, SD_BOTH);
    return true;
}

int sendSocket(SOCKET s, const char* data, int len)
{
    return static_cast<int>(send(s, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int sendSocketNoWait(SOCKET s, const char* data, int len)
{
    return static_cast<int>(send(s, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool socketPeerGone(SOCKET s)
{
    char c;
    // The peek leaves the byte for the real reader. Unread data gives 1, so a peer that sent and
    // then closed counts as gone only once its data has been read.
    const ssize_t r = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

int setSocketReuseAddr(SOCKET s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int setSocketKeepAlive(SOCKET s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

int setSocketKeepAliveTiming(SOCKET /*s*/)
{
    return 0;
}

int setSocketNoDelay(SOCKET s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int setSocketRecvTimeout(SOCKET s, int seconds)
{
    timeval tv{};
    // A zero timeval switches the time-out off, so negative seconds also mean none.
    tv.tv_sec = seconds > 0 ? seconds : 0;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int setSocketSendTimeout(SOCKET s, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds > 0 ? seconds : 0;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int socketSendTimeoutMs(SOCKET s)
{
    timeval tv{};
    socklen_t len = sizeof(tv);
    if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return -1;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

int setSocketSendTimeoutMs(SOCKET s, int ms)
{
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool socketErrorIsShortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int socketLibraryStart()
{
    return 0;
}

void socketLibraryEnd() {}

void setTimerResolution1ms() {}

int getHostName(char* name, size_t size)
{
    if (size == 0) return -1;
    char buf[256] = {};
    // The last byte of the zeroed buffer is never offered, so the name ends in a NUL even if it
    // was cut.
    if (gethostname(buf, sizeof(buf) - 1) != 0) return -1;
    strcpy_s(name, size, buf);
    return 0;
}

// ---- Process and files -------------------------------------------------------------------

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

char* _getcwd(char* buf, int size)
{
    return getcwd(buf, static_cast<size_t>(size));
}

FILE* fopenOwnerOnly(const char* path, bool mustBeNew)
{
    // Mode 0600 applies only when the file is created here; O_EXCL makes an existing path fail
    // instead of being truncated.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (mustBeNew ? O_EXCL : 0), 0600);
    if (fd < 0) return nullptr;
    fchmod(fd, 0600);  // an older file may have been created with wider rights
    FILE* f = fdopen(fd, "wb");
    // Once fdopen succeeds, fclose on the stream closes the descriptor too; only on failure is it
    // still ours.
    if (!f) close(fd);
    return f;
}

int _chdir(const char* dir)
{
    return chdir(dir);
}

int replaceFile(const char* from, const char* to)
{
    // rename swaps the target in one step, so readers find the old or the new file; both paths
    // must be on the same file system.
    return std::rename(from, to) == 0 ? 0 : errno;
}

bool GetAdapterMac(const char* /*ipv4Address*/, unsigned char mac[6])
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_IP);
    if (sock < 0) return false;
    alignas(ifreq) char buf[1024];
    ifconf ifc{};
    ifc.ifc_len = sizeof(buf);
    ifc.ifc_buf = buf;
    bool found = false;
    if (ioctl(sock, SIOCGIFCONF, &ifc) == 0) {
        // The call has replaced ifc_len with the bytes it filled, so the quotient is the number of
        // entries returned.
        const int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
        for (int i = 0; i < count && !found; ++i) {
            ifreq ifr{};
            std::memcpy(ifr.ifr_name, ifc.ifc_req[i].ifr_name, IFNAMSIZ);
            // Each request fills the same union in ifr but keeps the name, so the flags must be
            // tested before the hardware address is asked for.
            if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_LOOPBACK)) continue;
            if (ioctl(sock, SIOCGIFHWADDR, &ifr) == 0) {
                // mac is written only on success; when false is returned it still holds what the
                // caller put there.
                std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
                found = true;
            }
        }
    }
    close(sock);
    return found;
}
