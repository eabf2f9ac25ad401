#pragma once
// A blocking TURN client over TCP for the tests, built on the server's own codec. Every read
// is bounded by a time limit.
#include <optional>
#include <string>

#include "StunMessage.h"
#include "TestSupport.h"

namespace qturntest {

using qturn::Bytes;

struct Reply {
    Bytes bytes;
    std::optional<qturn::StunMessage> msg;  // views bytes: do not copy a Reply
    int errorCode() const;                  // 0 for a success response
    const qturn::StunAttr* attr(uint16_t type) const { return msg ? msg->find(type) : nullptr; }
};

class TurnTestClient {
public:
    bool connect(int port) { return tcp_.connect(port); }
    void close() { tcp_.close(); }
    bool send(const Bytes& frame);
    // Next whole frame (STUN or ChannelData), or empty after the limit or at close.
    Bytes readFrame(qptest::Millis limit = qptest::Millis(2000));
    // Next STUN message, skipping relayed data.
    std::unique_ptr<Reply> readStun(qptest::Millis limit = qptest::Millis(2000));

    // A request of method with a fresh transaction id; `auth` adds USERNAME/REALM/NONCE and
    // MESSAGE-INTEGRITY from the last challenge (call learnChallenge first).
    qturn::StunBuilder request(uint16_t method);
    Bytes finish(qturn::StunBuilder& b, bool auth = true, bool fingerprint = false);
    std::unique_ptr<Reply> transact(qturn::StunBuilder& b, bool auth = true, bool fingerprint = false);

    void setCredentials(std::string user, std::string password, std::string realm);
    // Sends an unauthenticated Allocate and keeps REALM and NONCE of the 401.
    bool learnChallenge();
    // learnChallenge, then an authenticated Allocate for UDP; the success reply.
    std::unique_ptr<Reply> allocate();
    std::string nonce;

    bool closedByServer() { return tcp_.waitClosed(qptest::Millis(3000)); }

private:
    qptest::TcpClient tcp_;
    Bytes buffer_;
    std::string user_, password_, realm_;
    uint32_t counter_ = 0;
};

// A UDP socket on loopback standing in for a TURN peer.
class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    qturn::Endpoint endpoint() const;
    // The next datagram, or empty when none arrives within ms.
    std::string receive(int ms = 1000);
    void sendTo(const qturn::Endpoint& to, const std::string& data);

private:
    int fd_ = -1;
};

Bytes channelData(uint16_t channel, const std::string& payload, bool pad = true);
qturn::Endpoint udpEndpoint(int fd);

}  // namespace qturntest
