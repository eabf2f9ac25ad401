#include "TurnTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "TcpFramer.h"

namespace qturntest {

using namespace qturn;

int Reply::errorCode() const
{
    const StunAttr* e = attr(attr::ErrorCode);
    if (!e || e->value.size() < 4) return 0;
    // The third byte is the hundreds digit and the fourth the rest: 4 and 37 give 437.
    return e->value[2] * 100 + e->value[3];
}

bool TurnTestClient::send(const Bytes& frame)
{
    return tcp_.send({reinterpret_cast<const char*>(frame.data()), frame.size()});
}

Bytes TurnTestClient::readFrame(qptest::Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Frame f = nextFrame(buffer_);
        if (f.kind == Frame::Stun || f.kind == Frame::ChannelData) {
            Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(f.size));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(f.size));
            return out;
        }
        // The bad bytes stay in buffer_, so later calls return empty too.
        if (f.kind == Frame::Invalid) return {};
        const auto left =
            std::chrono::duration_cast<qptest::Millis>(deadline - std::chrono::steady_clock::now());
        // Checked after the buffer, so a frame already received is still delivered once the
        // connection has closed.
        if (left.count() <= 0 || tcp_.closed()) return {};
        const std::string more = tcp_.readFor(std::min(left, qptest::Millis(100)));
        buffer_.insert(buffer_.end(), more.begin(), more.end());
    }
}

std::unique_ptr<Reply> TurnTestClient::readStun(qptest::Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes f = readFrame(
            std::chrono::duration_cast<qptest::Millis>(deadline - std::chrono::steady_clock::now()));
        if (f.empty()) break;
        // Nonzero top bits mark ChannelData, which is skipped.
        if ((f[0] & 0xC0) != 0) continue;
        auto r = std::make_unique<Reply>();
        // Stored before parsing, because msg views these bytes.
        r->bytes = std::move(f);
        r->msg = StunMessage::parse(r->bytes);
        return r;
    }
    return nullptr;
}

StunBuilder TurnTestClient::request(uint16_t m)
{
    TxId id{};
    ++counter_;
    // The counter makes each id differ from this client's earlier ones.
    std::memcpy(id.data(), &counter_, sizeof counter_);
    id[11] = 0x5a;
    return StunBuilder(stunType(m, StunClass::Request), id);
}

void TurnTestClient::setCredentials(std::string user, std::string password, std::string realm)
{
    user_ = std::move(user);
    password_ = std::move(password);
    realm_ = std::move(realm);
}

// Appends to b, so call it once per builder. Integrity covers what precedes it, and the
// fingerprint has to come last.
Bytes TurnTestClient::finish(StunBuilder& b, bool auth, bool fingerprint)
{
    if (auth) {
        b.addText(attr::Username, user_);
        b.addText(attr::Realm, realm_);
        b.addText(attr::Nonce, nonce);
        b.addIntegrity(md5Key(user_, realm_, password_));
    }
    if (fingerprint) b.addFingerprint();
    return b.bytes();
}

std::unique_ptr<Reply> TurnTestClient::transact(StunBuilder& b, bool auth, bool fingerprint)
{
    if (!send(finish(b, auth, fingerprint))) return nullptr;
    // Takes the next STUN message without comparing transaction ids, so read pending indications
    // first.
    return readStun();
}

bool TurnTestClient::learnChallenge()
{
    StunBuilder b = request(method::Allocate);
    b.addU32(attr::RequestedTransport, 17u << 24);
    const auto r = transact(b, false);
    if (!r || r->errorCode() != 401) return false;
    const StunAttr* n = r->attr(attr::Nonce);
    if (!n || !r->attr(attr::Realm)) return false;
    // Copied because the text belongs to the reply. REALM must be present, but realm_ keeps the
    // value from setCredentials().
    nonce.assign(n->text());
    return true;
}

std::unique_ptr<Reply> TurnTestClient::allocate()
{
    if (!learnChallenge()) return nullptr;
    StunBuilder b = request(method::Allocate);
    b.addU32(attr::RequestedTransport, 17u << 24);
    return transact(b);
}

Bytes channelData(uint16_t channel, const std::string& payload, bool pad)
{
    Bytes out(4 + payload.size());
    putBE16(&out[0], channel);
    putBE16(&out[2], static_cast<uint16_t>(payload.size()));
    std::memcpy(&out[4], payload.data(), payload.size());
    // Rounds up to a multiple of 4: 9 bytes become 12.
    if (pad) out.resize((out.size() + 3) & ~size_t(3), 0);
    return out;
}

Endpoint udpEndpoint(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return Endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

UdpPeer::UdpPeer()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpPeer::~UdpPeer()
{
    ::close(fd_);
}

Endpoint UdpPeer::endpoint() const
{
    return udpEndpoint(fd_);
}

std::string UdpPeer::receive(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    char buf[70000];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void UdpPeer::sendTo(const Endpoint& to, const std::string& data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace qturntest
