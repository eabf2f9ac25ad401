// TURN client input into the stream framer and the request handler. The first byte picks the
// mode: raw stream bytes (split into reads at a fuzzer-chosen size), or a series of requests the
// harness completes with valid long-term credentials so the allocation, permission and channel
// handlers are reached. Every answer the server writes must parse as STUN or ChannelData.
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ClientLink.h"
#include "StunMessage.h"
#include "TcpFramer.h"
#include "TurnContext.h"
#include "TurnSession.h"

namespace {

using namespace qturn;

class CheckingLink : public ClientLink {
public:
    void sendControl(std::span<const uint8_t> m) override
    {
        if (!StunMessage::parse(m)) std::abort();
    }
    void sendMedia(std::span<const uint8_t> head, std::span<const uint8_t> payload) override
    {
        if (head.size() < 4 || nextFrame(head).kind == Frame::Invalid) std::abort();
        (void)payload;
    }
    void allocationChanged(bool) override {}
    void closeLink() override {}
};

struct World {
    asio::io_context io{1};
    TurnContext ctx{io};
    Key key = md5Key("u", "r", "p");
    World()
    {
        ctx.realm = "r";
        ctx.maxAllocations = 4;
        ctx.userQuota = 4;
        ctx.auth.lookup = [this](std::string_view user, std::string_view,
                                 const asio::ip::address&) -> std::optional<Key> {
            if (user == "u") return key;
            return std::nullopt;
        };
    }
};

World& world()
{
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    World& w = world();
    CheckingLink link;
    const Endpoint client(asio::ip::make_address("127.0.0.1"), 40000);
    {
        TurnSession session(w.ctx, link, client, asio::ip::make_address("127.0.0.1"));
        const uint8_t mode = data[0];
        std::span<const uint8_t> rest(data + 1, size - 1);
        if (mode & 1) {
            // Raw stream in reads of a chosen size, buffered like the connection does.
            const size_t chunk = (mode >> 1) + 1;
            std::vector<uint8_t> buffered;
            for (size_t at = 0; at < rest.size(); at += chunk) {
                const auto piece = rest.subspan(at, std::min(chunk, rest.size() - at));
                buffered.insert(buffered.end(), piece.begin(), piece.end());
                const auto used = session.consume(buffered);
                if (!used) break;
                buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(*used));
            }
        } else {
            // Requests: [method:1][length:1][attributes...], completed with credentials.
            const std::string nonce = w.ctx.nonces.make(client.address(), std::time(nullptr));
            size_t at = 0;
            while (at + 2 <= rest.size()) {
                const uint16_t method = static_cast<uint16_t>(rest[at] % 10);
                const size_t len = std::min<size_t>(rest[at + 1], rest.size() - at - 2) & ~size_t(3);
                TxId id{};
                id[0] = static_cast<uint8_t>(at);
                StunBuilder b(stunType(method, StunClass::Request), id);
                std::vector<uint8_t> msg = b.bytes();
                msg.insert(msg.end(), rest.begin() + static_cast<std::ptrdiff_t>(at + 2),
                           rest.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
                putBE16(&msg[2], static_cast<uint16_t>(msg.size() - kStunHeaderSize));
                if (const auto parsed = StunMessage::parse(msg)) {
                    StunBuilder full(stunType(method, StunClass::Request), id);
                    for (const auto& a : parsed->attrs()) full.add(a.type, a.value);
                    full.addText(attr::Username, "u");
                    full.addText(attr::Realm, "r");
                    full.addText(attr::Nonce, nonce);
                    full.addIntegrity(w.key);
                    session.handleStun(full.bytes());
                }
                at += 2 + len;
            }
        }
        session.close();
    }
    w.io.poll();
    w.io.restart();
    return 0;
}
