#include "core/NextRequestWait.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/Deadline.h"
#include "core/LogUnit.h"
#include "core/PollerThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_THREADS = 16;
// Connections a waiting thread takes before the next thread starts: a thread that answers
// several connections is often still busy when the next request comes and takes it without
// being woken, but too few threads become the limit (at 8, wrk's 16 busy connections kept two
// threads saturated at 150,000 requests a second; at 4, four threads served 250,000).
constexpr size_t CONNECTIONS_PER_THREAD = 4;
constexpr int SWEEP_MS = 1000;   // how often silent connections are looked for
constexpr int PEEK_ROOM = 4096;  // more than the receive loop's header limit
constexpr int EVENTS = 64;

struct Waiting {
    std::unique_ptr<IdleConnection> c;
    Clock::time_point silentUntil;
};

// Bytes a send on s may take now without waiting: half its buffer, when nothing it sent
// before is still queued (the kernel's accounting of a buffer counts more than the bytes).
size_t sendRoom(SOCKET s)
{
    int queued = 0, buffer = 0;
    socklen_t len = sizeof buffer;
    if (ioctl(s, SIOCOUTQ, &queued) != 0 || queued != 0) return 0;
    if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0 || buffer <= 0) return 0;
    return static_cast<size_t>(buffer) / 2;
}

class Waiters {
public:
    static Waiters& shared()
    {
        // Never destroyed: its threads and the connections in it outlive main.
        static Waiters* w = new Waiters(PollerThreads("QPROXY_KEEPALIVE_POLLERS", MAX_THREADS));
        return *w;
    }
    explicit Waiters(size_t wanted) : wanted_(wanted) {}
    bool on() const { return wanted_ > 0; }
    // Takes c (true), or leaves it to its caller (false).
    bool take(std::unique_ptr<IdleConnection>& c);

private:
    struct Thread {
        Waiters* owner = nullptr;
        int epoll = -1;
        std::mutex lock;  // over waiting: take() adds from other threads
        std::unordered_set<Waiting*> waiting;
        size_t connections = 0;  // under the owner's lock
    };
    static void threadEntry(void* t) { static_cast<Thread*>(t)->owner->run(*static_cast<Thread*>(t)); }
    static void ownThreadEntry(void* c);
    // With lock_ held: the thread for one more connection, started when it is due.
    Thread* pick();
    void run(Thread& t);
    void arrived(Thread& t, Waiting* w, uint32_t events);
    // Out of t: its connection ends here (end) or goes on elsewhere.
    void leave(Thread& t, Waiting* w);
    bool rearm(Thread& t, Waiting* w);
    void sweep(Thread& t);

    const size_t wanted_;
    std::mutex lock_;
    Thread* threads_[MAX_THREADS] = {};
    size_t count_ = 0;
};

Waiters::Thread* Waiters::pick()
{
    Thread* least = nullptr;
    for (size_t i = 0; i < count_; ++i) {
        if (threads_[i]->connections < CONNECTIONS_PER_THREAD) return threads_[i];
        if (!least || threads_[i]->connections < least->connections) least = threads_[i];
    }
    if (count_ < wanted_ && count_ < MAX_THREADS) {
        auto* t = new Thread;
        t->owner = this;
        t->epoll = epoll_create1(EPOLL_CLOEXEC);
        if (t->epoll >= 0 && _beginthread(threadEntry, 0, t) != BEGINTHREAD_FAILED)
            return threads_[count_++] = t;
        if (t->epoll >= 0) closeSocketOnly(t->epoll);
        delete t;
    }
    return least;
}

bool Waiters::take(std::unique_ptr<IdleConnection>& c)
{
    if (quit) return false;
    Thread* t;
    {
        std::lock_guard guard(lock_);
        t = pick();
        if (!t) return false;
        ++t->connections;
    }
    const SOCKET s = c->socket();
    const int idle = c->idleSeconds();
    auto* w = new Waiting{std::move(c), DeadlineAfter(idle)};
    {
        std::lock_guard guard(t->lock);
        t->waiting.insert(w);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    if (epoll_ctl(t->epoll, EPOLL_CTL_ADD, s, &ev) == 0) return true;
    // Never in the poll set: nothing else can have seen it.
    {
        std::lock_guard guard(t->lock);
        t->waiting.erase(w);
    }
    {
        std::lock_guard guard(lock_);
        --t->connections;
    }
    c = std::move(w->c);
    delete w;
    return false;
}

void Waiters::leave(Thread& t, Waiting* w)
{
    epoll_ctl(t.epoll, EPOLL_CTL_DEL, w->c->socket(), nullptr);
    {
        std::lock_guard guard(t.lock);
        t.waiting.erase(w);
    }
    std::lock_guard guard(lock_);
    --t.connections;
}

bool Waiters::rearm(Thread& t, Waiting* w)
{
    w->silentUntil = DeadlineAfter(w->c->idleSeconds());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    return epoll_ctl(t.epoll, EPOLL_CTL_MOD, w->c->socket(), &ev) == 0;
}

void Waiters::ownThreadEntry(void* p)
{
    std::unique_ptr<IdleConnection> c(static_cast<IdleConnection*>(p));
    logger.SetThreadName("HTTP");
    ServeUntilIdle(std::move(c));
}

void Waiters::arrived(Thread& t, Waiting* w, uint32_t events)
{
    const SOCKET s = w->c->socket();
    char peek[PEEK_ROOM];
    const ssize_t got = ::recv(s, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    const bool nothing = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
                         !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    if (nothing && rearm(t, w)) return;
    // The end of the connection (read here as the loop reads it), or a request the answer
    // of which waits on nothing: answered on this thread, which then waits on.
    const std::string_view request(peek, got > 0 ? size_t(got) : 0);
    const bool here = !nothing && (got <= 0 || (got < PEEK_ROOM && FirstRequestReady(request) &&
                                                w->c->answersAtOnce(request, sendRoom(s))));
    if (here) {
        if (w->c->answerOne() && rearm(t, w)) return;
        leave(t, w);
        w->c->end(false);
        delete w;
        logger.SetThreadName("HTTP");  // the connection's close cleared it
        return;
    }
    // Anything else may wait (on the server, a slow client, a stream): a thread of its own.
    leave(t, w);
    IdleConnection* c = w->c.release();
    delete w;
    if (_beginthread(ownThreadEntry, 0, c) != BEGINTHREAD_FAILED) return;
    logger.lprintf(LogUnit::LOG_ERR, "s%5d receive thread could not be started\r\n", static_cast<int>(s));
    c->end(false);
    delete c;
    logger.SetThreadName("HTTP");
}

void Waiters::sweep(Thread& t)
{
    const auto now = Clock::now();
    std::vector<Waiting*> silent;
    {
        std::lock_guard guard(t.lock);
        for (Waiting* w : t.waiting)
            if (w->silentUntil <= now) silent.push_back(w);
    }
    // Its request may be arriving meanwhile: out of the poll set first, then it is this thread's alone.
    for (Waiting* w : silent) {
        leave(t, w);
        w->c->end(true);
        delete w;
    }
    if (!silent.empty()) logger.SetThreadName("HTTP");
}

void Waiters::run(Thread& t)
{
    logger.SetThreadName("HTTP");
    epoll_event events[EVENTS];
    auto nextSweep = Clock::now() + std::chrono::milliseconds(SWEEP_MS);
    while (!quit) {
        const int n = epoll_wait(t.epoll, events, EVENTS, SWEEP_MS);
        for (int i = 0; i < n; ++i) arrived(t, static_cast<Waiting*>(events[i].data.ptr), events[i].events);
        if (const auto now = Clock::now(); now >= nextSweep) {
            sweep(t);
            nextSweep = now + std::chrono::milliseconds(SWEEP_MS);
        }
    }
}

}  // namespace

bool NothingArrived(SOCKET s, int waitMs)
{
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 0;
}

bool NextRequestWaitOn()
{
    return Waiters::shared().on();
}

void ServeUntilIdle(std::unique_ptr<IdleConnection> c)
{
    if (!c->serve(NextRequestWaitOn())) return;
    if (Waiters::shared().take(c)) {
        logger.ClearThreadName();  // the connection goes on without this thread
        return;
    }
    c->serve(false);
}
