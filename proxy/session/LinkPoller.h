// A few threads that wait on many upstream links at once (epoll), in place of one thread
// asleep in recv per link: one wake-up serves every link a server has written to at the
// same moment. A link's own thread hands its reader over once the link's frames need
// nothing that may wait, and sleeps until the poller hands the link back: for any frame
// the poller does not handle itself, the link's end, or a send that has to wait. The
// threads run while links are handed over and end with the last of them. Off with
// QPROXY_LINK_POLLERS=0; Windows has none (every link keeps its thread reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/WindowsIndependent.h"
#include "session/UpstreamReader.h"

class LinkPoller {
public:
    static constexpr size_t kMaxThreads = 64;
    // Frames one link may take in a row before the poller's other links get their turn.
    static constexpr int kFramesPerTurn = 32;
    // Links a thread takes before the next thread starts: the fewer threads, the more links
    // each wake-up serves. Past kLinksPerThread on every thread, a link goes to the thread
    // with the fewest.
    static constexpr size_t kLinksPerThread = 32;

    // What the poller makes of a frame it read.
    enum class Verdict {
        Handled,      // done on the poller thread; the poller reads on
        ForOwner,     // left pending in the reader for the link's own thread
        HandledBack,  // done, and the link goes back to its own thread (a send left a tail)
    };

    class Link {
    public:
        explicit Link(UpstreamReader& r) : reader(r) {}
        virtual ~Link();  // the link's end: the poller's threads end with the last link
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

        // On a poller thread: every length field read, then every whole frame.
        virtual void inbound() = 0;
        virtual Verdict frame(char* f, uint32_t bodyLength) = 0;

        UpstreamReader& reader;

    private:
        friend class LinkPoller;
        Semaphore back_;  // posted when the poller lets go
        UpstreamReader::Got pending_ = UpstreamReader::Got::NoMessage;
        int sock_ = -1;
        size_t thread_ = 0;    // the poller thread it goes to, each time
        bool joined_ = false;  // counted among the poller's links
        bool queued_ = false;  // in its poller thread's list of links with frames left
    };

    // Threads at most: QPROXY_LINK_POLLERS when set, else a quarter of the cores (rounded
    // up), at most 4.
    static LinkPoller& shared();

    // From the link's own thread, just after its reader said Got::WouldBlock: its frames are
    // read and handled on a poller thread until it is handed back, and this returns then
    // with what is pending: Got::Frame (the reader's frame, not handled), Got::NoMessage
    // (nothing), Got::End (the link closed or failed). Got::WouldBlock when the poller
    // declined the link (off, or no thread): the link stays with its thread.
    UpstreamReader::Got carry(Link& link, int sock);

    size_t threadsRunning();

private:
    struct Thread;
    explicit LinkPoller(size_t wanted);
    bool startOne();  // with m_ held
    void stop();      // with m_ held
    void leave(size_t thread);
    static void threadEntry(void* thread);
    void run(Thread& t);
    void serve(Thread& t, Link& link);
    void handBack(Thread& t, Link& link, UpstreamReader::Got pending);

    const size_t wanted_;
    std::mutex m_;
    Thread* threads_[kMaxThreads] = {};
    size_t count_ = 0;  // threads running
    size_t links_ = 0;  // links that joined and have not ended
    Semaphore exited_;  // a thread told to stop has let go of everything
};
