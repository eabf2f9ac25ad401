#include "session/LinkPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "core/PollerThreads.h"

struct LinkPoller::Thread {
    LinkPoller* owner = nullptr;
    int epoll = -1;
    int stop = -1;  // an eventfd: written when the thread is to end
    // Links that used up their turn with frames perhaps still buffered (no new readiness
    // would bring them back). Touched by this thread only.
    std::vector<Link*> again;
    size_t links = 0;  // joined links that go to this thread (under the poller's lock)
};

LinkPoller& LinkPoller::shared()
{
    // Never destroyed: a link may still be ending when main returns.
    static LinkPoller* poller = new LinkPoller(PollerThreads("QPROXY_LINK_POLLERS", kMaxThreads));
    return *poller;
}

LinkPoller::LinkPoller(size_t wanted) : wanted_(wanted) {}

LinkPoller::Link::~Link()
{
    if (joined_) LinkPoller::shared().leave(thread_);
}

size_t LinkPoller::threadsRunning()
{
    std::lock_guard<std::mutex> lock(m_);
    return count_;
}

bool LinkPoller::startOne()
{
    if (count_ >= wanted_ || count_ >= kMaxThreads) return false;
    auto* t = new Thread;
    t->owner = this;
    t->epoll = epoll_create1(EPOLL_CLOEXEC);
    t->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // not a link
    const bool ready = t->epoll >= 0 && t->stop >= 0 && epoll_ctl(t->epoll, EPOLL_CTL_ADD, t->stop, &ev) == 0;
    if (!ready || _beginthread(threadEntry, 0, t) == 0) {
        if (t->epoll >= 0) ::close(t->epoll);
        if (t->stop >= 0) ::close(t->stop);
        delete t;
        return false;
    }
    threads_[count_++] = t;
    return true;
}

void LinkPoller::stop()
{
    for (size_t i = 0; i < count_; ++i) {
        const uint64_t one = 1;
        if (::write(threads_[i]->stop, &one, sizeof one) != ssize_t(sizeof one))
            logger.lprintf(LogUnit::LOG_ERR, "Link poller stop failed. Error %d\r\n", errno);
    }
    // Each closes its descriptors before it lets go: none is left once this returns.
    for (size_t i = 0; i < count_; ++i) exited_.wait();
    for (size_t i = 0; i < count_; ++i) {
        delete threads_[i];
        threads_[i] = nullptr;
    }
    count_ = 0;
}

void LinkPoller::leave(size_t thread)
{
    std::lock_guard<std::mutex> lock(m_);
    --threads_[thread]->links;
    if (--links_ == 0) stop();
}

void LinkPoller::threadEntry(void* thread)
{
    auto* t = static_cast<Thread*>(thread);
    t->owner->run(*t);
}

UpstreamReader::Got LinkPoller::carry(Link& link, int sock)
{
    Thread* t;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!link.joined_) {
            size_t pick = 0;
            while (pick < count_ && threads_[pick]->links >= kLinksPerThread) ++pick;
            if (pick == count_ && !startOne()) {
                if (count_ == 0) return UpstreamReader::Got::WouldBlock;
                for (size_t i = pick = 0; i < count_; ++i)
                    if (threads_[i]->links < threads_[pick]->links) pick = i;
            }
            ++threads_[pick]->links;
            ++links_;
            link.joined_ = true;
            link.thread_ = pick;
        }
        // The threads run as long as this link has joined; it stays with one of them (its
        // buffers in that thread's heap).
        t = threads_[link.thread_];
    }
    link.sock_ = sock;
    link.queued_ = false;
    link.pending_ = UpstreamReader::Got::NoMessage;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &link;
    // Level-triggered: frames already waiting in the socket are reported at once.
    if (epoll_ctl(t->epoll, EPOLL_CTL_ADD, sock, &ev) != 0) return UpstreamReader::Got::WouldBlock;
    link.back_.wait();
    return link.pending_;
}

void LinkPoller::handBack(Thread& t, Link& link, UpstreamReader::Got pending)
{
    epoll_ctl(t.epoll, EPOLL_CTL_DEL, link.sock_, nullptr);
    if (link.queued_) std::erase(t.again, &link);
    link.pending_ = pending;
    link.back_.post();  // the link is its thread's again: not touched after this
}

void LinkPoller::serve(Thread& t, Link& link)
{
    using Got = UpstreamReader::Got;
    for (int i = 0; i < kFramesPerTurn; ++i) {
        const Got got = link.reader.next(false);
        if (got == Got::WouldBlock) return;
        if (got == Got::End) return handBack(t, link, Got::End);
        link.inbound();
        if (got == Got::NoMessage) continue;
        switch (link.frame(link.reader.frame(), link.reader.bodyLength())) {
        case Verdict::Handled:
            continue;
        case Verdict::ForOwner:
            return handBack(t, link, Got::Frame);
        case Verdict::HandledBack:
            return handBack(t, link, Got::NoMessage);
        }
    }
    if (!link.queued_) {
        link.queued_ = true;
        t.again.push_back(&link);
    }
}

void LinkPoller::run(Thread& t)
{
    logger.SetThreadName("QMSP");  // the link threads' name: their frames' log lines look the same
    constexpr int kEvents = 128;
    epoll_event events[kEvents];
    std::vector<Link*> turn;
    // Until told to stop, which comes once every link has left; each pass handles a bounded
    // number of frames.
    for (bool stopping = false; !stopping;) {
        const int n = epoll_wait(t.epoll, events, kEvents, t.again.empty() ? -1 : 0);
        if (n < 0 && errno != EINTR) {
            logger.lprintf(LogUnit::LOG_ERR, "Link poll failed. Error %d\r\n", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                stopping = true;
            else
                serve(t, *static_cast<Link*>(events[i].data.ptr));
        }
        turn.swap(t.again);
        for (Link* link : turn) link->queued_ = false;
        // Each link once: one handed back here is in neither list afterwards.
        for (Link* link : turn) serve(t, *link);
        turn.clear();
    }
    ::close(t.epoll);
    ::close(t.stop);
    logger.ClearThreadName();
    t.owner->exited_.post();
}
