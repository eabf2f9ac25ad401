/*
 * Opens the listening sockets, runs the asio loop on one thread and hands accepted connections to
 * the plain or TLS connection code. Load the key pair, add listeners, then call start, which
 * begins accepting on the listeners that exist at that moment. Once the thread runs, its handlers
 * use sockets, timers and ctx_ without locks, so close posts its teardown to that thread and then
 * joins it.
 */
#include "TurnServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <future>

#include "ClientConnection.h"
#include "ClientLink.h"

#ifdef QT_WITH_TLS
#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>
#endif

namespace qturn {

namespace {

int openSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

// Handlers keep references to a Listener across waits, so it lives on the heap and stays put when
// listeners_ grows. The spare descriptor is held open on /dev/null so that shed has one to give
// up.
struct TurnServer::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io), spare(openSpare()) {}
    ~Listener()
    {
        if (spare >= 0) ::close(spare);
    }
    // Out of descriptors: gives the spare one up to take a waiting connection off the queue and
    // close it at once (the client learns at once, the queue does not fill), then takes it back.
    bool shed()
    {
        if (spare >= 0) ::close(spare);
        bool taken = false;
        // The zero timeout just asks whether a client is waiting; with an empty queue shed returns
        // false and accept falls back to its timed retry.
        pollfd p{acceptor.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            const int s = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (s >= 0) {
                ::close(s);
                taken = true;
            }
        }
        spare = openSpare();
        return taken;
    }
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::ip::address relayIp;
    bool tls = false;
    int spare = -1;
    int shedSinceLog = 0;
    SteadyTime lastShedLog{};
};

// Sets 64 descriptors aside and budgets three per allocation: a limit of 1024 gives (1024 - 64) /
// 3 = 320, and a limit of 128 or less gives 64 / 3 = 21. The cap of 1 << 20 keeps an unlimited
// rlimit within int.
int allocationCapacity()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1000;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    // Each allocation holds its client's stream and its relay socket, sometimes a reserved port.
    const rlim_t usable = lim.rlim_cur > 128 ? lim.rlim_cur - 64 : 64;
    return static_cast<int>(std::min<rlim_t>(usable / 3, 1 << 20));
}

TurnServer::TurnServer() : io_(std::make_unique<asio::io_context>(1)), ctx_(*io_) {}

// Reservations, listeners and the timer hold asio objects tied to io_, so they go first.
// Destroying io_ then frees handlers that are still queued, while ctx_ is alive for them.
TurnServer::~TurnServer()
{
    close();
    ctx_.reservations.clear();
    listeners_.clear();
    housekeeping_.reset();
    io_.reset();
}

namespace {

std::string openAcceptor(asio::ip::tcp::acceptor& a, uint16_t port)
{
    asio::error_code ec;
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close();
        return "listen tcp 0.0.0.0:" + std::to_string(port) + ": " + ec.message();
    }
    return {};
}

}  // namespace

std::string TurnServer::listenTcp(uint16_t port, const asio::ip::address& relayIp)
{
    auto l = std::make_unique<Listener>(*io_);
    if (auto err = openAcceptor(l->acceptor, port); !err.empty()) return err;
    l->relayIp = relayIp;
    // Read back from the socket, since port 0 lets the system choose the port.
    tcpPort_ = l->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(l));
    return {};
}

std::string TurnServer::loadTlsKeyPair(const std::string& certFile, const std::string& keyFile)
{
#ifdef QT_WITH_TLS
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                     asio::ssl::context::single_dh_use);
    asio::error_code ec;
    tls->use_certificate_chain_file(certFile, ec);
    if (ec) return certFile + ": " + ec.message();
    tls->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return keyFile + ": " + ec.message();
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
        return "private key does not match the certificate";
    // Stored only after certificate and key have loaded and match, so a failed load leaves an
    // earlier pair in place.
    tls_ = tls;
    return {};
#else
    (void)certFile;
    (void)keyFile;
    return "this build has no TLS";
#endif
}

std::string TurnServer::listenTls(uint16_t port, const asio::ip::address& relayIp)
{
    if (!tls_) return "no TLS key pair loaded";
    auto l = std::make_unique<Listener>(*io_);
    if (auto err = openAcceptor(l->acceptor, port); !err.empty()) return err;
    l->relayIp = relayIp;
    l->tls = true;
    tlsPort_ = l->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(l));
    return {};
}

std::string TurnServer::start(TurnOptions o)
{
    if (started_) return "already started";
    if (listeners_.empty()) return "no listeners";
    for (const auto& l : listeners_)
        if (l->relayIp.is_unspecified()) return "no relay address";
    // No handler runs until the thread starts below, so ctx_ can be filled and the first accepts
    // and the timer queued without locking.
    ctx_.realm = std::move(o.realm);
    ctx_.auth = std::move(o.auth);
    if (o.log) ctx_.log = std::move(o.log);
    ctx_.maxAllocations = o.maxAllocations > 0 ? o.maxAllocations : allocationCapacity();
    ctx_.userQuota = o.userQuota > 0 ? o.userQuota : ctx_.maxAllocations;
    for (auto& l : listeners_) accept(*l);
    housekeeping_ = std::make_unique<asio::steady_timer>(*io_);
    housekeeping();
    started_ = true;
    thread_ = std::thread([this] {
        for (;;) {
            try {
                // An exception from a handler leaves run, is logged, and the loop enters run
                // again; a normal return, as after stop in close, ends the thread.
                io_->run();
                return;
            } catch (const std::exception& e) {
                ctx_.logf(LogError, std::string("I/O loop: ") + e.what());
            }
        }
    });
    return {};
}

// Keeps one accept pending per listener. Each path that goes on arms it again, directly or after
// the retry delay, and a closed acceptor ends the chain.
void TurnServer::accept(Listener& l)
{
    l.acceptor.async_accept(*io_, [this, &l](const asio::error_code& ec, asio::ip::tcp::socket s) {
        if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
        const bool noDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        if (noDescriptors && l.shed()) {
            // At most one line every 10 s however hard the flood.
            const auto now = std::chrono::steady_clock::now();
            ++l.shedSinceLog;
            if (now - l.lastShedLog >= std::chrono::seconds(10)) {
                ctx_.logf(LogWarn, "out of descriptors: " + std::to_string(l.shedSinceLog) +
                                       " connection(s) closed at once");
                l.shedSinceLog = 0;
                l.lastShedLog = now;
            }
            return accept(l);
        }
        if (ec) {  // out of memory or of descriptors with nothing to shed: pause instead of spinning
            ctx_.logf(LogWarn, "accept: " + ec.message());
            l.retry.expires_after(std::chrono::milliseconds(200));
            l.retry.async_wait([this, &l](const asio::error_code& e) {
                if (!e) accept(l);
            });
            return;
        }
#ifdef QT_WITH_TLS
        if (l.tls)
            startTlsConnection(ctx_, std::move(s), *std::static_pointer_cast<asio::ssl::context>(tls_),
                               l.relayIp);
        else
#endif
            startPlainConnection(ctx_, std::move(s), l.relayIp);
        accept(l);
    });
}

void TurnServer::housekeeping()
{
    const auto now = std::chrono::steady_clock::now();
    // Erasing a reservation closes its socket and frees the port. The sweep comes every 5 s, so an
    // entry can linger about that long after expiry.
    std::erase_if(ctx_.reservations, [&](const auto& r) { return r.second.expires <= now; });
    housekeeping_->expires_after(std::chrono::seconds(5));
    housekeeping_->async_wait([this](const asio::error_code& ec) {
        if (!ec) housekeeping();
    });
}

std::string TurnServer::close()
{
    if (closed_) return {};
    closed_ = true;
    if (!started_) return {};
    // The posted handler captures done by reference, which holds because this function joins the
    // thread before it returns, even after a timeout.
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(*io_, [this, &done] {
        asio::error_code ec;
        for (auto& l : listeners_) {
            l->acceptor.close(ec);
            l->retry.cancel();
        }
        housekeeping_->cancel();
        ctx_.reservations.clear();
        // Strong references are gathered first, so closeLink is not called while ctx_.links is
        // being walked and no link is freed during the loop.
        std::vector<std::shared_ptr<ClientLink>> links;
        for (auto& [ptr, weak] : ctx_.links)
            if (auto s = weak.lock()) links.push_back(s);
        for (auto& s : links) s->closeLink();
        done.set_value();
    });
    std::string result;
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) result = "close timed out";
    io_->stop();
    thread_.join();
    return result;
}

}  // namespace qturn
