#include "parse/Redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, CredentialsAreMaskedEverywhereTheyTravel)
{
    struct R {
        const char* in;
        const char* out;
    };
    const R rs[] = {
        {"DESCRIBE rtsp://bob:pw1@proxy:554/qss1/cam RTSP/1.0\n",
         "DESCRIBE rtsp://****@proxy:554/qss1/cam RTSP/1.0\n"},
        {"OPTIONS * RTSP/1.0\nAuthorization: Basic Ym9iOnB3MQ==\nCSeq: 2\n\n",
         "OPTIONS * RTSP/1.0\nAuthorization: Basic ****\nCSeq: 2\n\n"},
        {"GET / HTTP/1.1\r\nauthorization: Digest username=\"a\", response=\"x\"\r\n\r\n",
         "GET / HTTP/1.1\r\nauthorization: Digest ****\r\n\r\n"},
        {"GET / HTTP/1.1\nx-quorvel: svr=a,auth=\"bob:pw1\";x\n\n",
         "GET / HTTP/1.1\nx-quorvel: svr=a,auth=****;x\n\n"},
        {"GET /x.html?publicauth=bob:pw1&src=c HTTP/1.1\n", "GET /x.html?publicauth=****&src=c HTTP/1.1\n"},
        {"GET /x.html?a=1&ses=9f3e1 HTTP/1.1\n", "GET /x.html?a=1&ses=**** HTTP/1.1\n"},
        {"Content-Base: rtsp://bob:pw@proxy/qss1/cam/\r\n", "Content-Base: rtsp://****@proxy/qss1/cam/\r\n"},
        {"GET /v.html?cHVibGljYXV0aD1ib2I6cHcx HTTP/1.1\n",
         "GET /v.html?**** HTTP/1.1\n"},  // publicauth=bob:pw1
        // Nothing to hide: unchanged.
        {"GET /v.html?c3JjPWNhbTkmY2FtPTI= HTTP/1.1\n", "GET /v.html?c3JjPWNhbTkmY2FtPTI= HTTP/1.1\n"},
        {"OPTIONS rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 1\n\n",
         "OPTIONS rtsp://proxy/qss1/cam RTSP/1.0\nCSeq: 1\n\n"},
        {"GET /page?mail=a@b HTTP/1.1\n", "GET /page?mail=a@b HTTP/1.1\n"},
        {"GET /page?nopublicauth=x HTTP/1.1\n", "GET /page?nopublicauth=x HTTP/1.1\n"},
    };
    for (const auto& r : rs) EXPECT_EQ(RedactCredentials(r.in), r.out) << r.in;
}

}  // namespace
