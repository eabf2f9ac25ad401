#pragma once
// A socket with its own lock: every send, shutdown and close of a socket that more than
// one thread writes goes through the functions below, so one thread's message is never
// split by another's and a socket is never used after another thread closed it.

#include <vector>

#include "core/WindowsIndependent.h"

struct mySoc {
    int sock = -1;          // -1 when never opened or closed
    CRITICAL_SECTION lock;  // held for every send, shutdown and close
    char tag = 0;           // 'R' client connection (HTTP and header logs too), 'V' upstream link
    int recvTimeout = 0;    // seconds; applied by the receive loop before its next read, 0 = none
    // The unsent rest of a send that could not wait (SafeSendvOrKeep): under the lock, the
    // next send on the socket sends it first, so what goes out stays in order and whole.
    std::vector<char> pendingTail;

    explicit mySoc(char t = 0) : tag(t) { InitializeCriticalSection(&lock); }
    ~mySoc() { DeleteCriticalSection(&lock); }
    mySoc(const mySoc&) = delete;
    mySoc& operator=(const mySoc&) = delete;
};

// One send call under the lock (no retry of a partial send), then the outgoing logs
// (all but the HTTP log are skipped when quiet). Returns bytes sent or -1; sendError,
// when given, receives the send's error code (0 on success).
int SafeSend(mySoc* s, const char* data, int len, bool quiet, int* sendError = nullptr);

// One send that never waits: neither for the lock (another thread's send on the socket)
// nor for room in the socket's buffer. kSendWouldWait when it would have waited (nothing
// was sent), else as SafeSend; never logged (for the keep-alive of an upstream link).
constexpr int kSendWouldWait = -2;
int SafeSendNoWait(mySoc* s, const char* data, int len, int* sendError = nullptr);

// The buffers in order under one hold of the lock, with as few send calls as the socket
// allows. A call that sends only part (its time-out or a signal struck) is followed by
// another from where it stopped, as long as every call makes progress (a bounded number
// of calls, all of them together bounded by the socket's send time-out). Returns the bytes sent, less than
// the total when a call failed or timed out, or -1 when nothing went. For media: only the
// HTTP log (client sockets) sees the bytes.
ssize_t SafeSendv(mySoc* s, const iovec* iov, int count, int* sendError = nullptr);

// The buffers in order, from a thread that must not wait on this socket, with the lock
// already held by the caller: one send that never waits, and what did not fit kept as the
// socket's pending tail (the caller hands the socket to a thread that may wait, which sends
// it with SafeSendPending). Returns the bytes sent or kept (the total), or -1 when the send
// failed (nothing kept; sendError set).
ssize_t SafeSendvOrKeep(mySoc* s, const iovec* iov, int count, int* sendError = nullptr);
// The pending tail, waiting as SafeSendv does (bounded by the socket's send time-out). True
// when none is left; else sent and left receive what went and what did not.
bool SafeSendPending(mySoc* s, size_t* sent, size_t* left, int* sendError = nullptr);

// Receives into buf; with MSG_WAITALL in flags keeps reading until len bytes arrived or the
// peer closed. Returns the byte count, -1 on an error, -2 on a receive timeout.
int saferecv(int sock, char* buf, int len, int flags);
// The same, always waiting for the whole length.
int saferecvAll(int sock, char* buf, int len);
// One receive that never waits: the byte count (0 at the peer's close), kRecvWouldBlock when
// nothing has arrived, -1 on an error or -2 on a time-out (logged as saferecv logs them).
constexpr int kRecvWouldBlock = -3;
int saferecvNoWait(int sock, char* buf, int len);

// Under the lock, when the socket is open: shutdown in direction how (SD_RECEIVE, SD_SEND,
// SD_BOTH); close and mark closed; or both. 0 when there was no socket.
int SafeShutdown(mySoc* s, int how);
int Safeclosesocket(mySoc* s);
int SafeShutdownclosesocket(mySoc* s, int how);

// The outgoing-message log line(s) for data about to go out on socket sock.
void LogOutgoing(int sock, const char* data, int len);

// A request received on a client socket, to the HTTP log and the header log.
// Credentials in texts are masked in every log.
void LogReceivedRaw(const char* data, int len, int sock);
