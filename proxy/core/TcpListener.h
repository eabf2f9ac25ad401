// TCP listening sockets, their accept loops and the final wait for
// connections and named threads; the web-port listener thread.
#pragma once

#include "core/WindowsIndependent.h"

// How a listener names itself in its set-up failure lines.
struct ListenerLabels {
    const char* prefix;    // "" for the main port, "Port <n> " for a web port
    const char* bindWho;   // "Main" or "TCP2"
    const char* function;  // reported with a failed socket option
    int line;
};

// Holding winsockCS: resolves a passive IPv4 address for port, creates the
// socket, sets SO_REUSEADDR, binds and listens with backlog 128. Failures are
// logged; INVALID_SOCKET then.
SOCKET OpenTcpListener(const char* port, const ListenerLabels& labels);

// Accepts until quit is set and RTSPShutdown wakes the listening socket (registered for it
// meanwhile); runs connectionThread with each accepted socket (cast through intptr_t), a
// thread per connection. On Linux the thread that accepted a connection serves it while
// others accept (AcceptLoop.cpp); the calling thread only waits for the shutdown. Returns
// once no thread waits in accept any more; the socket is closed when the last of them
// has left (a thread may still serve a connection it took).
void RunAcceptLoop(SOCKET listenSocket, void (*connectionThread)(void*));

// Threads of all listeners that accept or serve a connection they accepted (tests).
int ListenerThreads();

// Waits up to 2 s while connections or named threads remain, then logs the
// outcome. Returns the connections still open.
int WaitForConnectionsAndThreads();

// Web-port listener thread ("HTPL"); the argument is the slot index cast
// through intptr_t. Serves webPorts[slot] with one HTTP_Listener per connection.
void TCP2_Listener(void* slotIndex);
