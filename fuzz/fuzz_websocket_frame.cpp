// Feeds arbitrary bytes to getFrame as a client's side of a WebSocket, reading messages
// until the input ends or a frame is refused. The buffer is exactly the given capacity,
// so ASan reports any write past it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/LogUnit.h"
#include "core/mySoc.h"
#include "websocket/webSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        logger.classMask = 0;
        logger.outputs = 0;
        return true;
    }();
    (void)ready;
    // One byte picks the capacity, so that small buffers are tried as well as the usual one.
    if (size < 1 || size > 60000) return 0;
    const int capacity = data[0] < 128 ? 1 + data[0] * 8 : ws::MESSAGE_ROOM;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int sndbuf = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    const ssize_t put = ::send(sv[1], data + 1, size - 1, MSG_DONTWAIT);
    ::shutdown(sv[1], SHUT_WR);
    if (put == ssize_t(size - 1)) {
        mySoc s{'R'};
        s.sock = sv[0];
        std::vector<char> buf(static_cast<size_t>(capacity));
        for (int i = 0; i < 10000; ++i) {
            int len = 0;
            const int r = getFrame(buf.data(), len, s, capacity);
            if (r != ws::OP_BINARY && r != ws::OP_TEXT && r != ws::OP_PING && r != ws::OP_PONG) break;
            if (len < 0 || len >= capacity) __builtin_trap();
        }
        if (s.sock >= 0) ::close(s.sock);
    } else {
        ::close(sv[0]);
    }
    ::close(sv[1]);
    return 0;
}
