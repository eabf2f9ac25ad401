#pragma once
// Whole-buffer gzip inflation for compressed replies of the streaming server.

// Inflates a gzip member (RFC 1952) of inLen bytes. Returns a new[] buffer (the caller
// delete[]s it) that may be larger than the outLen bytes produced; it carries no
// terminating zero. Data that is not gzip gives an empty result (outLen 0). Null only when
// not even the first buffer could be allocated.
char* FullInflate(const char* in, unsigned int inLen, unsigned int& outLen);
