#pragma once
// Which web requests are answered without waiting on anything but one send: the threads
// that wait on many idle keep-alive connections answer those themselves.
#include <cstddef>
#include <string_view>

// Whether request (its whole header, as received) asks for a file of the web folder that
// is answered from memory in one send of at most room bytes: a GET without a query, body,
// upgrade or tunnel of an unprotected file delivered whole and kept in memory.
bool WebAnswerAtOnce(std::string_view request, size_t room);
