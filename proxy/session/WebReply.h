#pragma once
// Hand-over of a web answer from the upstream thread to the connection's own thread.
//
// A request that needs the streaming server marks itself waiting (begin) before its
// messages go upstream, and its connection thread then blocks in wait(). A reply handler on
// the upstream thread takes `lock`, checks awaiting(), reads the waiting request (the
// connection thread does not touch it meanwhile) and hands over exactly one outcome: a page
// for the connection thread to build (page), an answer it sent itself (sent), or the first
// part of an answer it streams (progress ... finished). Answers are therefore never built
// from a request record that a pipelined request is overwriting, and an ERROR or a late
// reply after the answer finds nobody waiting and adds nothing.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/WindowsIndependent.h"
#include "core/pevents.h"

class WebReply {
public:
    enum class Result { Page, Sent, TimedOut, LinkEnded, Abandoned };

    WebReply();
    ~WebReply();
    WebReply(const WebReply&) = delete;
    WebReply& operator=(const WebReply&) = delete;

    // Held by reply handlers while they read the waiting request and answer, and by the
    // connection thread while it expands a page from the data the handlers store.
    CRITICAL_SECTION lock;

    // Connection thread.
    void begin();
    // Waits for the outcome. A request nobody answered within quietMs (or whose link
    // ended) is taken back by the caller (TimedOut, LinkEnded); a streamed answer that
    // stalls for quietMs is Abandoned. For Page, status receives the status text and the
    // caller calls responded() once the page is out.
    Result wait(uint32_t quietMs, std::string& status);
    void responded();
    bool awaiting() const { return awaiting_.load(); }

    // Upstream thread, holding lock.
    void page(const char* status);
    void sent();
    void progress();  // a part of a streamed answer went out (the first one takes the request)
    void finished();  // the last part went out
    bool streaming() const { return streaming_; }

    // Upstream thread at the end of the link: wakes the waiter, then gives a page that is
    // still being built up to limitMs to reach the client before the link's end closes it.
    void linkEnded(uint32_t limitMs);

private:
    void wake();
    std::atomic<bool> awaiting_{false};
    bool pagePending_ = false;
    bool sentPending_ = false;
    bool streaming_ = false;
    bool responding_ = false;
    bool linkEnded_ = false;
    uint32_t lastProgress_ = 0;
    std::string status_;
    neosmart::neosmart_event_t event_;
};
