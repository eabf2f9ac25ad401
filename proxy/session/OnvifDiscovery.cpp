/*
 * Runs a UDP responder as one thread: BCAST_Listener opens the socket, then loops receiving a
 * datagram, saving its text in a second buffer and passing both to answerProbe. That picks the
 * slots to answer from the address the datagram was sent to, and has ONVIF_CheckDiscovery turn the
 * probe into a reply once per slot. Probe and reply share one buffer, so the text is restored
 * before each slot, and an empty buffer means no answer. DiscoveryReplyBudget is asked only after
 * a reply has been built, just before it is sent. The receive buffers are static and the socket is
 * a global, so only one listener may run at a time.
 */
#include "session/OnvifDiscovery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/Startup.h"
#include "core/UdpSocket.h"
#include "metrics/ProxyMetrics.h"
#include "parse/XmlReader.h"

int BCASTClientSocket = -1;

namespace {

constexpr int kReceiveBuffer = 20000;
constexpr int kProbeCopy = 10000;
constexpr int kMessageIdMax = 259;
// One probe never draws more than this many replies (one per slot), and one source no
// more than kRepliesPerSecond a second, so a small datagram cannot be amplified at will.
constexpr int kRepliesPerProbe = 16;
constexpr int kRepliesPerSecond = 64;

// Types of a probe that this device answers: none at all (any device), or a
// NetworkVideoTransmitter or Device type under any prefix.
bool typesMatch(std::string_view types)
{
    // Walks a whitespace-separated list and stops at the first match. Prefixes are dropped, not
    // resolved to a namespace: "dn:NetworkVideoTransmitter" loses three characters and matches,
    // while "dn:Other" alone sets any and ends in false. A list of nothing but whitespace never
    // sets any and counts as no types.
    size_t at = 0;
    bool any = false;
    while (at < types.size()) {
        const size_t start = types.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        size_t end = types.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos) end = types.size();
        std::string_view qname = types.substr(start, end - start);
        const size_t colon = qname.find(':');
        if (colon != std::string_view::npos) qname.remove_prefix(colon + 1);
        if (qname == "NetworkVideoTransmitter" || qname == "Device") return true;
        any = true;
        at = end;
    }
    return !any;
}

// The MAC address without its colons, at most 12 characters plus the terminator; a shorter setting
// gives a shorter id.
void deviceId(char (&out)[13])
{
    int n = 0;
    for (const char* p = config.macAddress; *p && n < 12; ++p)
        if (*p != ':') out[n++] = *p;
    out[n] = 0;
}

}  // namespace

// Counts in fixed windows: a source's window opens with its first reply and restarts once windowMs
// has passed. Refused calls change neither count nor start, so a source that keeps asking still
// gets its next window on time. There is no lock; the budget belongs to the listener thread.
bool DiscoveryReplyBudget::take(uint32_t source, uint32_t now)
{
    Entry* slot = nullptr;
    for (Entry& e : entries_)
        if (e.live && e.source == source) slot = &e;
    if (!slot) {
        slot = &entries_[0];
        for (Entry& e : entries_) {
            if (!e.live) {
                slot = &e;
                break;
            }
            // Ages are unsigned differences, so they survive the millisecond clock wrapping: a
            // start of 4294967290 seen at 5 is 11 ms old. A free entry ends the search before any
            // live one is evicted.
            if (now - e.windowStart > now - slot->windowStart) slot = &e;
        }
        *slot = Entry{source, now, 0, true};
    }
    // With a 1000 ms window opened at 5000, a call at 5999 still counts in it and one at 6000
    // starts afresh.
    if (now - slot->windowStart >= windowMs_) {
        slot->windowStart = now;
        slot->used = 0;
    }
    if (slot->used >= perWindow_) return false;
    ++slot->used;
    return true;
}

// Reads the probe and writes the reply in the same buffer, so whatever the reply needs from the
// probe is copied to locals first. After the snprintf, env and body no longer point at probe text,
// and address must not point into buf.
void ONVIF_CheckDiscovery(char* buf, size_t size, int slot, const char* address)
{
    if (!buf || size == 0) return;
    const char* env = XML_GetElementDataStart(buf, "Envelope");
    char name[16];
    const char* body = env ? XML_GetElementDataStart(env, "Body") : nullptr;
    if (!body || XML_GetElementName(body, name, sizeof name) != 5 || std::strcmp(name, "Probe") != 0) {
        buf[0] = 0;
        return;
    }
    // Types may be absent or self-closed: that probe asks for every kind of device.
    char types[1024];
    const int typesLen = XML_GetElementData(env, "Body.Probe.Types", types, sizeof types);
    char messageId[kMessageIdMax + 1];
    const int idLen = XML_GetElementData(env, "Header.MessageID", messageId, sizeof messageId);
    // Types that do not fit are refused rather than matched on a cut list. The MessageID is
    // mandatory because RelatesTo echoes it, and one over 259 characters is refused, since a
    // shortened id would not match the sender's.
    if (typesLen >= static_cast<int>(sizeof types) || (typesLen > 0 && !typesMatch(types)) || idLen <= 0 ||
        idLen > kMessageIdMax || slot < 0 || slot >= config.webPortCount || slot >= MAX_PORT_SLOTS) {
        buf[0] = 0;
        return;
    }
    char device[13];
    deviceId(device);
    const char* announced = address && address[0] && address[0] != '0' ? address : config.ourAddress;
    int id[4];
    for (int& r : id) r = std::rand();  // drawn in order: argument order is unspecified
    // Arguments match the placeholders by position, so a change to the text must keep both in
    // step. Slots count from 0 here but from 1 in the reply: slot 0 appears as 1 in the endpoint
    // address and 01 in the scopes. The endpoint address holds no random part, so a slot keeps its
    // identity from probe to probe while its settings and the announced address stay the same;
    // only the MessageID is drawn anew.
    const int n = std::snprintf(
        buf, size,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsadis=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
        "<soapenv:Header>"
        "<wsadis:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsadis:To>"
        "<wsadis:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsadis:Action>"
        "<wsadis:MessageID>uuid:%d-%d-%d-%d</wsadis:MessageID>"
        "<wsadis:RelatesTo>%s</wsadis:RelatesTo>"
        "<d:AppSequence MessageNumber=\"1\" InstanceId=\"1\"></d:AppSequence>"
        "</soapenv:Header>"
        "<soapenv:Body><d:ProbeMatches><d:ProbeMatch>"
        "<wsadis:EndpointReference><wsadis:Address>urn:uuid:%s-%d-%s%s-%s</wsadis:Address>"
        "</wsadis:EndpointReference>"
        "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
        "<d:Scopes>onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/model/QProxy/QProxy "
        "onvif://www.onvif.org/hardware/QProxy onvif://www.onvif.org/name/Quorvel-%02d "
        "onvif://www.onvif.org/location/QSS/%s-%s-%02d</d:Scopes>"
        "<d:XAddrs>http://%s:%s/onvif/device_service</d:XAddrs>"
        "<d:MetadataVersion>21</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches></soapenv:Body></soapenv:Envelope>",
        id[0], id[1], id[2], id[3], messageId, device, slot + 1, config.slotServerHosts[slot],
        config.slotServerPorts[slot], announced, slot + 1, config.slotServerHosts[slot],
        config.slotServerPorts[slot], slot + 1, announced, config.webPorts[slot]);
    // snprintf returns the length it needed: with 20000 bytes of room 19999 fits and 20000 was
    // cut. A cut reply would be broken XML, so it is dropped whole.
    if (n < 0 || static_cast<size_t>(n) >= size) buf[0] = 0;
}

namespace {

// Socket set-up under winsockCS; -1 when the responder cannot run.
int openDiscoverySocket()
{
    CriticalSectionGuard guard(winsockCS);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (const int rc = getaddrinfo(nullptr, "3702", &hints, &result); rc != 0 || !result) {
        logger.lprintf(LogUnit::LOG_ERR, "getaddrinfo failed with error: %d\r\n", rc);
        return -1;
    }
    const int sock = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (sock < 0) {
        logger.lprintf(LogUnit::LOG_ERR, "socket failed with error: %ld\r\n", long(WSAGetLastError()));
        freeaddrinfo(result);
        return -1;
    }
    const int on = 1;
    // A failed option is logged but does not stop the responder. The line is passed in because
    // __LINE__ inside the lambda would name the lambda for every caller.
    auto option = [&](int level, int name, const void* value, socklen_t len, int line) {
        if (setsockopt(sock, level, name, value, len) != 0)
            logger.lprintf(LogUnit::LOG_ERR, "Socket Opt failed in %s at line %d code %d\r\n",
                           "BCAST_Listener", line, WSAGetLastError());
    };
    option(SOL_SOCKET, SO_BROADCAST, &on, sizeof on, __LINE__);
    // Has to come before bind to have an effect on it.
    option(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, __LINE__);
    // Asks the kernel for each datagram's destination address, on which answerProbe bases its
    // choice of slots.
    option(IPPROTO_IP, IP_PKTINFO, &on, sizeof on, __LINE__);
    if (bind(sock, result->ai_addr, result->ai_addrlen) != 0) {
        logger.lprintf(LogUnit::LOG_ERR, "Multicast bind failed with error: %d\r\n", WSAGetLastError());
        closeSocketOnly(sock);
        freeaddrinfo(result);
        return -1;
    }
    freeaddrinfo(result);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = inet_addr(config.ourAddress);
    option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group, __LINE__);
    return sock;
}

void answerProbe(int sock, char* buf, const char* probe, const sockaddr_in& from, const in_pktinfo& info,
                 DiscoveryReplyBudget& budget)
{
    char sender[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    const auto* dest = reinterpret_cast<const unsigned char*>(&info.ipi_addr.s_addr);
    // The address is in network order, so dest[0] is its first octet on any host. An all-zero
    // info, as the listener initialises it, lands here too.
    const bool groupOrBroadcast = dest[0] == 239 || dest[0] == 255 || dest[0] == 0;
    // A directed broadcast arrives at an address that is not the local one it reached.
    const bool directedBroadcast = !groupOrBroadcast && info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr &&
                                   info.ipi_spec_dst.s_addr != 0;
    char address[INET_ADDRSTRLEN] = {};
    if (!groupOrBroadcast)
        inet_ntop(AF_INET, directedBroadcast ? &info.ipi_spec_dst : &info.ipi_addr, address, sizeof address);
    // A probe sent straight to one address is answered for slot 0 only; group and broadcast probes
    // get every slot. For group probes address stays empty, which makes the reply announce
    // ourAddress.
    const int slots = groupOrBroadcast || directedBroadcast ? config.webPortCount : 1;
    for (int slot = 0; slot < slots && slot < kRepliesPerProbe && slot < MAX_PORT_SLOTS; ++slot) {
        // The previous round left its reply in buf.
        copyField(buf, kReceiveBuffer, probe);
        ONVIF_CheckDiscovery(buf, kReceiveBuffer, slot, address);
        if (!buf[0]) return;  // not a probe: the same for every slot
        // Asked after the check above, so datagrams that are no probe use up nothing. At 16
        // replies a probe, 64 a second cover four full probes; when the budget runs out midway,
        // the remaining slots stay silent.
        if (!budget.take(from.sin_addr.s_addr, timeGetTime())) return;
        sendtofrom(sock, buf, static_cast<int>(std::strlen(buf)), reinterpret_cast<const sockaddr*>(&from),
                   sizeof from, &info);
        metrics::proxy.discoveryReplies.add();
        logger.lprintf(LogUnit::LOG_MSG, "Multicast response %d to %s %d\r\n", slot + 1, sender,
                       ntohs(from.sin_port));
    }
}

}  // namespace

void BCAST_Listener(void*)
{
    logger.SetThreadName("MCST");
    const int sock = openDiscoverySocket();
    if (sock < 0) {
        logger.ClearThreadName();
        return;
    }
    BCASTClientSocket = sock;
    RegisterShutdownSocket(sock);
    setSocketRecvTimeout(sock, 1);  // notices shutdown even when nobody wakes the receive
    logger.lprintf(LogUnit::LOG_INFO, "Multicast listen thread started with socket %d\r\n", sock);

    static char buf[kReceiveBuffer + 2];
    static char probe[kProbeCopy + 1];
    DiscoveryReplyBudget budget(kRepliesPerSecond, 1000);
    while (!quit) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        in_pktinfo info{};
        // Two bytes stay free for the line break and the terminator.
        const int n =
            recvfromto(sock, buf, kReceiveBuffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen, &info);
        // Tested before the result, so an error caused by shutdown is not logged as a failure.
        if (quit) break;
        if (n < 0) {
            const int err = WSAGetLastError();
            // The one-second receive timeout ends up here; it only leads back to the quit test.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            logger.lprintf(LogUnit::LOG_ERR, "recv failed with error: %d\r\n", err);
            // Keeps a lasting error from spinning the loop.
            Sleep(5);
            continue;
        }
        // UDP allows empty datagrams; this is no end of stream, so the loop goes on.
        if (n == 0) {
            logger.lprintf(LogUnit::LOG_INFO, "Connection closing...\r\n");
            continue;
        }
        // At most 19999 bytes arrive, putting the line break at index 19999 and the terminator at
        // 20000 of 20002.
        buf[n] = '\n';
        buf[n + 1] = 0;
        logger.lprintf(LogUnit::LOG_FMSG, "Multicast Service Discovery Bytes received: %d\r\n", n + 1);
        copyField(probe, buf);
        answerProbe(sock, buf, probe, from, info, budget);
    }
    // Unregistered before the close: the system may reuse the descriptor number at once, and a
    // leftover registration would then name another socket.
    UnregisterShutdownSocket(sock);
    BCASTClientSocket = -1;
    closeSocketOnly(sock);
    logger.lprintf(LogUnit::LOG_INFO, "BCAST listen thread ended.\r\n");
    logger.ClearThreadName();
}
