#pragma once
// Starts the connection object for an accepted TCP socket (plain or TLS).
#include <asio/ip/tcp.hpp>

#include "TurnContext.h"

#ifdef QT_WITH_TLS
#include <asio/ssl/context.hpp>
#endif

namespace qturn {

void startPlainConnection(TurnContext& ctx, asio::ip::tcp::socket socket, const asio::ip::address& relayIp);
#ifdef QT_WITH_TLS
void startTlsConnection(TurnContext& ctx, asio::ip::tcp::socket socket, asio::ssl::context& tls,
                        const asio::ip::address& relayIp);
#endif

}  // namespace qturn
