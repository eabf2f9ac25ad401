#pragma once
// WebSocket (RFC 6455) framing for the browser players: client frames in, server frames out.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/mySoc.h"

namespace ws {

inline constexpr int OP_CONTINUATION = 0;
inline constexpr int OP_TEXT = 1;
inline constexpr int OP_BINARY = 2;
inline constexpr int OP_CLOSE = 8;
inline constexpr int OP_PING = 9;
inline constexpr int OP_PONG = 10;
// getFrame failures: a short header, or a frame this server does not take (unmasked, RSV
// bits, reserved opcode, bad control frame, too long for the buffer, 64-bit length with
// the top bit set).
inline constexpr int ERR_FRAME = 0xFF00;
// The connection ended (or failed) inside a frame.
inline constexpr int ERR_SHORT = 0xFE00;

inline constexpr int MESSAGE_ROOM = 20000;  // the connection's request buffer
inline constexpr int CONTROL_MAX = 125;
inline constexpr unsigned char FIRST_BYTE_BINARY = 0x82;  // FIN and binary

// Longest key the accept computation takes ("key" + GUID must fit 79 characters).
inline constexpr size_t KEY_MAX = 43;

// Sec-WebSocket-Accept for a client key: Base64 of SHA-1 over key + GUID. Empty when
// the key is longer than KEY_MAX.
std::string acceptKey(std::string_view key);

// A key is usable when it is Base64 of exactly 16 bytes.
bool keyIsValid(std::string_view key);

}  // namespace ws

// Reads one message (its frames joined) into buf, unmasked, followed by a NUL; len
// receives its length. Returns the message's opcode (a fragmented message returns the
// opcode of its first frame), OP_CLOSE after answering a close (the socket is then closed),
// OP_PING / OP_PONG for a control frame outside a fragmented message (a ping is answered
// with a pong carrying its payload), or ERR_FRAME / ERR_SHORT. The whole message must fit
// capacity - 1 bytes.
int getFrame(char* buf, int& len, mySoc& s, int capacity = ws::MESSAGE_ROOM);

// Sends one unmasked frame: header and data in a single write under the socket's lock.
// Returns header length + data length, or -1 when the frame did not go out whole (the
// connection is then shut down: a peer must never see half a frame followed by another).
int makeFrame(int firstByte, const unsigned char* data, int len, mySoc& s);
