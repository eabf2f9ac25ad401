/*
 * Carries one client's TURN traffic over TCP or TLS. Bytes read into in_ go to session_.consume,
 * and the session answers through the ClientLink methods, which append to out_; flush then writes
 * them out by way of inflight_. Each pending handler holds a shared_ptr to the connection, which
 * keeps it alive until closeLink ends the reads, writes and timer. Nothing here is locked, so
 * handlers and session calls for one connection must not run at the same time.
 */
#include "ClientConnection.h"

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <type_traits>

#include "ClientLink.h"
#include "TcpFramer.h"
#include "TurnSession.h"

#ifdef QT_WITH_TLS
#include <asio/ssl/stream.hpp>
#endif

namespace qturn {

namespace {

constexpr size_t kInitialRead = 4096;
// Room for one frame of kMaxFrame bytes and 8192 more, so a read always has space as long as
// consume leaves no more than one frame behind.
constexpr size_t kReadCapacity = kMaxFrame + 8192;
// Both queue limits are compared with out_ alone; the block being written from inflight_ comes on
// top.
constexpr size_t kMaxQueuedMedia = 512 * 1024;         // beyond this relayed data is dropped
constexpr size_t kMaxQueuedControl = 2 * 1024 * 1024;  // beyond this the client is gone
constexpr auto kIdleWithoutAllocation = std::chrono::seconds(30);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

asio::ip::tcp::socket& lowest(asio::ip::tcp::socket& s)
{
    return s;
}
#ifdef QT_WITH_TLS
asio::ip::tcp::socket& lowest(asio::ssl::stream<asio::ip::tcp::socket>& s)
{
    return s.next_layer();
}
#endif

template <class Stream>
class ClientConnection final : public ClientLink,
                               public std::enable_shared_from_this<ClientConnection<Stream>> {
public:
    template <class... Args>
    ClientConnection(TurnContext& ctx, const Endpoint& client, const asio::ip::address& relayIp,
                     Args&&... args)
        : ctx_(ctx), stream_(std::forward<Args>(args)...), timer_(ctx.io),
          session_(ctx, *this, client, relayIp)
    {
    }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    void start(bool handshake)
    {
        asio::error_code ec;
        // Without this, small relayed packets could be held back until the client acknowledges
        // earlier data. A failure to set it costs only latency, so ec is not looked at.
        lowest(stream_).set_option(asio::ip::tcp::no_delay(true), ec);
        // readMore calls read_some directly once the socket is reported readable; in blocking mode
        // a false report would stall the thread there.
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) stream_.non_blocking(true, ec);
        ctx_.links[this] = this->shared_from_this();
        if (handshake) {
            armTimer(kHandshakeLimit);
            doHandshake();
        } else {
            armTimer(kIdleWithoutAllocation);
            readMore();
        }
    }

    ~ClientConnection() override { ctx_.links.erase(this); }

    void sendControl(std::span<const uint8_t> message) override
    {
        if (closed_) return;
        if (out_.size() + message.size() > kMaxQueuedControl) return closeLink();
        out_.insert(out_.end(), message.begin(), message.end());
        flush();
    }

    void sendMedia(std::span<const uint8_t> head, std::span<const uint8_t> payload) override
    {
        // The limit is tested before appending, so one message may take out_ past it, but a
        // message is queued whole or not at all.
        if (closed_ || out_.size() >= kMaxQueuedMedia) return;
        const size_t total = head.size() + payload.size();
        const size_t at = out_.size();
        // Rounds up to a multiple of four: a 4-byte head with 5 bytes of payload makes 9, stored
        // as 12, and the last three bytes are zeroed below.
        out_.resize(at + ((total + 3) & ~size_t(3)));
        std::memcpy(&out_[at], head.data(), head.size());
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!payload.empty()) std::memcpy(&out_[at + head.size()], payload.data(), payload.size());
        std::memset(&out_[at + total], 0, out_.size() - at - total);
        flush();
    }

    void allocationChanged(bool active) override
    {
        if (closed_) return;
        if (active)
            timer_.cancel();
        else
            armTimer(kIdleWithoutAllocation);
    }

    bool secure() const override { return !std::is_same_v<Stream, asio::ip::tcp::socket>; }
    void closeLink() override
    {
        if (closed_) return;
        // Set before session_.close(), so that any call the session makes back into this link
        // returns at once.
        closed_ = true;
        session_.close();
        timer_.cancel();
        asio::error_code ec;
        lowest(stream_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowest(stream_).close(ec);
        // Comes last: no member is touched after the entry is gone.
        ctx_.links.erase(this);
    }

private:
    void armTimer(std::chrono::seconds limit)
    {
        timer_.expires_after(limit);
        // Arming again cancels the earlier wait, whose handler then sees an error and does
        // nothing. cancel() cannot recall a handler already queued with success, hence the second
        // look at hasAllocation() before closing.
        timer_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
            if (!ec && !self->closed_ && !self->session_.hasAllocation()) self->closeLink();
        });
    }

    void doHandshake();

    // The read buffer exists only while there is something to read into it: thousands of idle
    // connections then cost no buffers.
    void makeRoom()
    {
        // Grows fourfold when fewer than 2048 bytes are free: with 3000 of 4096 bytes filled, 1096
        // remain and the buffer becomes 16384, or kReadCapacity if that is less.
        if (in_.empty())
            in_.resize(kInitialRead);
        else if (in_.size() - have_ < 2048 && in_.size() < kReadCapacity)
            in_.resize(std::min(kReadCapacity, in_.size() * 4));
    }

    void readMore()
    {
        if (closed_) return;
        // Swapping with a temporary releases the memory, which clear() would keep. It is done only
        // with no partial frame held and no allocation, so busy connections do not reallocate for
        // each read.
        if (have_ == 0 && !session_.hasAllocation()) Bytes().swap(in_);
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            // Wait for readiness, then read: asio's own read would first try a read that mostly
            // finds nothing (one wasted call per relayed packet).
            stream_.async_wait(asio::ip::tcp::socket::wait_read, [self = this->shared_from_this()](
                                                                     const asio::error_code& ec) {
                if (self->closed_) return;
                if (ec) return self->closeLink();
                self->makeRoom();
                asio::error_code rec;
                const size_t n = self->stream_.read_some(
                    asio::buffer(self->in_.data() + self->have_, self->in_.size() - self->have_), rec);
                // The readiness report was false or out of date; this is no error, so wait again.
                if (rec == asio::error::would_block) return self->readMore();
                self->onRead(rec, n);
            });
        } else {
            makeRoom();
            stream_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                                    [self = this->shared_from_this()](const asio::error_code& ec, size_t n) {
                                        self->onRead(ec, n);
                                    });
        }
    }

    void onRead(const asio::error_code& ec, size_t n)
    {
        if (closed_) return;
        if (ec) return closeLink();
        have_ += n;
        // An empty result means the stream cannot go on. Otherwise it is the number of bytes used
        // up, which may be 0 while a frame is still incomplete.
        const auto used = session_.consume({in_.data(), have_});
        if (!used) return closeLink();
        if (*used) {
            // Moves the unfinished rest to the front: with 100 bytes held and 60 used, 40 move
            // down and the next read appends at offset 40. The ranges may overlap, hence memmove.
            std::memmove(in_.data(), in_.data() + *used, have_ - *used);
            have_ -= *used;
        }
        readMore();
    }

    void flush()
    {
        // Only one async_write may be pending, or the parts of two messages could mix on the
        // stream. Data queued meanwhile gathers in out_ and goes out as one block when the handler
        // calls flush again.
        if (writing_ || out_.empty() || closed_) return;
        writing_ = true;
        inflight_.swap(out_);
        out_.clear();
        asio::async_write(stream_, asio::buffer(inflight_),
                          [self = this->shared_from_this()](const asio::error_code& ec, size_t) {
                              self->writing_ = false;
                              if (ec) return self->closeLink();
                              // Gives back the memory of an unusually large burst; smaller buffers
                              // are kept and return to out_ at the next swap.
                              if (self->inflight_.capacity() > kMaxQueuedMedia) Bytes().swap(self->inflight_);
                              self->inflight_.clear();
                              self->flush();
                          });
    }

    TurnContext& ctx_;
    Stream stream_;
    asio::steady_timer timer_;
    // Declared before the buffers and flags, so it is built before them and destroyed after them:
    // TurnSession's constructor and destructor must not call back into this link.
    TurnSession session_;
    Bytes in_;
    size_t have_ = 0;
    Bytes out_, inflight_;
    bool writing_ = false;
    bool closed_ = false;
};

// start() is compiled for both stream types and names doHandshake, so the plain one needs a
// definition too, although it is started with handshake false.
template <> void ClientConnection<asio::ip::tcp::socket>::doHandshake()
{
    readMore();
}

#ifdef QT_WITH_TLS
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

template <> void ClientConnection<TlsStream>::doHandshake()
{
    // The limit armed in start() covers this step; on success the timer is armed anew with the
    // idle limit. On a timeout closeLink has already run, and the handler stops at closed_.
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](const asio::error_code& ec) {
                                if (self->closed_) return;
                                if (ec) {
                                    self->ctx_.logf(LogDebug, "TLS handshake failed: " + ec.message());
                                    return self->closeLink();
                                }
                                self->armTimer(kIdleWithoutAllocation);
                                self->readMore();
                            });
}
#endif

// A client that has already disconnected gives an unspecified address and port 0 instead of an
// exception.
Endpoint remoteOf(asio::ip::tcp::socket& s)
{
    asio::error_code ec;
    const auto ep = s.remote_endpoint(ec);
    return Endpoint(ep.address(), ep.port());
}

}  // namespace

void startPlainConnection(TurnContext& ctx, asio::ip::tcp::socket socket, const asio::ip::address& relayIp)
{
    // Read before the socket is moved into the connection, since a moved-from socket no longer has
    // a remote endpoint.
    const Endpoint client = remoteOf(socket);
    std::make_shared<ClientConnection<asio::ip::tcp::socket>>(ctx, client, relayIp, std::move(socket))
        ->start(false);
}

#ifdef QT_WITH_TLS
void startTlsConnection(TurnContext& ctx, asio::ip::tcp::socket socket, asio::ssl::context& tls,
                        const asio::ip::address& relayIp)
{
    const Endpoint client = remoteOf(socket);
    std::make_shared<ClientConnection<TlsStream>>(ctx, client, relayIp, std::move(socket), tls)->start(true);
}
#endif

}  // namespace qturn
