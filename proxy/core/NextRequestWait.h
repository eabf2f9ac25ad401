// Keep-alive web connections wait here between requests, a few threads each waiting on
// many of them (epoll), instead of a sleeping thread per connection that each request must
// wake. A waiting thread answers a request itself when the answer cannot wait on anything
// (a small file kept in memory, into a socket with room for it), and goes on to the next
// connection that has written; any other request gets the connection a thread of its own,
// which hands it back once it is idle again. A connection silent for its receive timeout
// ends as the receive loop would end it. Settings from the environment:
//   QPROXY_KEEPALIVE_POLLERS  waiting threads at most (a quarter of the cores, at most 4;
//                             0: every connection keeps its own thread)
// Windows has none: connections keep their threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/WindowsIndependent.h"

// A connection between two requests, as the waiting threads see it.
class IdleConnection {
public:
    virtual ~IdleConnection() = default;
    virtual SOCKET socket() const = 0;
    // Seconds it may stay silent; 0: no limit.
    virtual int idleSeconds() const = 0;
    // Whether the request that has arrived, all of it in arrived, may be answered on a waiting
    // thread: it waits on nothing but a send of at most room bytes.
    virtual bool answersAtOnce(std::string_view arrived, size_t room) const = 0;
    // Reads and answers one request; false when the connection is to end (call end()).
    virtual bool answerOne() = 0;
    // On a thread of its own: answers until the connection ends (false, ended) or, when
    // mayWait, it is idle again (true).
    virtual bool serve(bool mayWait) = 0;
    // Closes it; timedOut: because it was silent for idleSeconds().
    virtual void end(bool timedOut) = 0;
};

// Nothing has arrived on s that is still to be read, nor its end, within waitMs
// milliseconds (0: without waiting). False on Windows.
bool NothingArrived(SOCKET s, int waitMs = 0);

// Whether idle connections may wait here (off: they keep their threads).
bool NextRequestWaitOn();

// Serves c on the calling thread until it ends, or until it is idle and waiting here.
void ServeUntilIdle(std::unique_ptr<IdleConnection> c);
