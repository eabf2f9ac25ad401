#include "TurnStats.h"

#include "metrics/Exposition.h"
#include "metrics/ProcessStats.h"

namespace qturn {

namespace {

constexpr std::string_view kTransportName[] = {"tcp", "tls"};

template <typename Cell>
void byTransport(metrics::Exposition& out, std::string_view name, std::string_view type,
                 std::string_view help, const Cell (&cells)[TurnStats::kTransports])
{
    out.family(name, type, help);
    for (int t = 0; t < TurnStats::kTransports; ++t)
        out.sample(name, {{"transport", kTransportName[t]}}, cells[t].get());
}

}  // namespace

std::string TurnStats::render() const
{
    metrics::Exposition out;
    byTransport(out, "qturn_allocations", "gauge", "Allocations active, by the client's transport.",
                allocations);
    byTransport(out, "qturn_allocations_created_total", "counter", "Allocations created.",
                allocationsCreated);
    out.family("qturn_relayed_bytes_total", "counter", "Payload bytes relayed, by direction.");
    out.sample("qturn_relayed_bytes_total", {{"direction", "to_peer"}}, toPeerBytes.get());
    out.sample("qturn_relayed_bytes_total", {{"direction", "from_peer"}}, fromPeerBytes.get());
    out.family("qturn_relayed_packets_total", "counter", "Datagrams relayed, by direction.");
    out.sample("qturn_relayed_packets_total", {{"direction", "to_peer"}}, toPeerPackets.get());
    out.sample("qturn_relayed_packets_total", {{"direction", "from_peer"}}, fromPeerPackets.get());
    out.single("qturn_auth_failures_total", "counter", "Requests whose credentials did not verify.",
               authFailures.get());
    out.single("qturn_permissions_installed_total", "counter", "Permissions installed or refreshed.",
               permissions.get());
    out.single("qturn_channels_bound_total", "counter", "Channel bindings made or refreshed.",
               channels.get());
    out.family("qturn_allocations_refused_total", "counter",
               "Allocate requests refused for a quota: the user's or the server's.");
    out.sample("qturn_allocations_refused_total", {{"quota", "user"}}, quotaRefused.get());
    out.sample("qturn_allocations_refused_total", {{"quota", "server"}}, capacityRefused.get());
    metrics::writeProcessMetrics(out);
    return out.text();
}

}  // namespace qturn
