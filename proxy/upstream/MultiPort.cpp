/*
 * Finds out over UDP which server address and TCP port serve a camera or a host and port pair, and
 * caches the answers in a table. After Init and Start, a listener thread owns the socket; find()
 * looks in the table and sends a question, and ProcessPortResponse enters the answer for a later
 * look. mapLock_ guards the two maps, the open questions and the records' fields, while sendLock_
 * puts senders in turn.
 */
#include "upstream/MultiPort.h"

#include "core/WindowsIndependent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/Startup.h"

MultiPort multiPort;

namespace {

constexpr int DATAGRAM_MAX = 1500;
// Indexed by the round in find(), so it needs an entry for each of the three rounds there.
constexpr uint32_t ROUND_PAUSE_MS[] = {10, 100, 500};

void MP_Listener(void*)
{
    multiPort.ListenThread();
}

// The text split at its first nine commas (the tenth field keeps the rest).
std::vector<std::string_view> splitFields(std::string_view text)
{
    std::vector<std::string_view> f;
    while (f.size() < 9) {
        const size_t comma = text.find(',');
        if (comma == std::string_view::npos) break;
        f.push_back(text.substr(0, comma));
        text.remove_prefix(comma + 1);
    }
    f.push_back(text);
    return f;
}

}  // namespace

MultiPort::MultiPort()
{
    InitializeCriticalSection(&sendLock_);
    InitializeCriticalSection(&mapLock_);
}

MultiPort::~MultiPort()
{
    // Sessions keep pointers to records: they go only with the table itself.
    for (auto& [key, ref] : byHostPort_) delete ref;
    DeleteCriticalSection(&mapLock_);
    DeleteCriticalSection(&sendLock_);
}

// Belongs before Start(), because it writes the port range and query address without a lock and
// the listener reads the range. A range without a dash leaves lastPort as it was, and a null range
// gives port 0, which adds nothing.
void MultiPort::Init(const char* range, const char* address, CONFIG& cfg)
{
    const std::string_view r(range ? range : "");
    firstPort = std::atoi(std::string(r).c_str());
    if (const size_t dash = r.find('-'); dash != std::string_view::npos)
        lastPort = std::atoi(std::string(r.substr(dash + 1)).c_str());
    if (address && *address) {
        copyField(queryAddr, address);
        if (!std::strchr(queryAddr, ':')) appendField(queryAddr, ":4444");
    }
    int slot = cfg.webPortCount;
    // A first port configured without a count still occupies slot 0. With "80" there, the first
    // added port goes to slot 1 and the count becomes 2.
    if (slot == 0 && cfg.webPorts[0][0]) slot = 1;
    for (int port = firstPort; port <= lastPort && port > 0 && port < 65536; ++port) {
        if (slot >= MAX_PORT_SLOTS) break;
        logger.lprintf(LogUnit::LOG_INFO, "Adding port %d to port list\r\n", port);
        std::snprintf(cfg.webPorts[slot], sizeof cfg.webPorts[slot], "%d", port);
        copyField(cfg.slotServerHosts[slot], "qvp");
        cfg.webPortCount = ++slot;
    }
}

void MultiPort::Start()
{
    logger.lprintf(LogUnit::LOG_INFO, "Starting MP_Listener on %s to %s\r\n", config.mpLocalAddress,
                   queryAddr);
    if (_beginthread(MP_Listener, 0, nullptr) == 0)
        logger.lprintf(LogUnit::LOG_ERR, "MP listener thread could not be started\r\n");
}

void MultiPort::Stop()
{
    // Set before the shutdown, so that a listener woken by it finds the flag and leaves instead of
    // counting an error. The listener closes the socket itself.
    stopping_ = true;
    const int s = sock.load();
    if (s >= 0) shutdownSocket(s, SD_BOTH);
}

void MultiPort::ListenThread()
{
    logger.SetThreadName("MPPL");
    int s;
    {
        CriticalSectionGuard g(winsockCS);
        s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            logger.lprintf(LogUnit::LOG_ERR, "MP socket failed with error: %ld\r\n", long(WSAGetLastError()));
            logger.ClearThreadName();
            return;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(std::atoi(config.mpListenPort)));
        if (::inet_pton(AF_INET, config.mpLocalAddress, &local.sin_addr) != 1)
            local.sin_addr.s_addr = INADDR_ANY;
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            logger.lprintf(LogUnit::LOG_ERR, "MP bind failed with error: %d\r\n", WSAGetLastError());
            closeSocketOnly(s);
            logger.ClearThreadName();
            return;
        }
    }
    // Published only once bound. MPSend uses this same socket, so answers come back to the port
    // that is being listened on.
    sock = s;
    RegisterShutdownSocket(s);
    logger.lprintf(LogUnit::LOG_INFO, "MP listen thread started with socket %d\r\n", s);
    int errors = 0;
    // The extra byte takes the NUL written at buf[got] when a datagram fills all 1500 bytes.
    char buf[DATAGRAM_MAX + 1];
    while (!stopping_ && !quit) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = ::recvfrom(s, buf, DATAGRAM_MAX, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (stopping_ || quit) break;
            ++errors;
            const int code = WSAGetLastError();
            const bool reset = code == ECONNRESET;
            // Resets are logged at the 1st, 10th, 100th and every 500th error in a row, other
            // errors each time. A received datagram starts the count again.
            if (!reset || errors == 1 || errors == 10 || errors == 100 || errors % 500 == 0)
                logger.lprintf(LogUnit::LOG_ERR, "MP recv failed with error: %d (%d times)\r\n", code,
                               errors);
            Sleep(5);
            continue;
        }
        // An empty datagram also reads as 0 bytes, so this is not an end of the socket unless the
        // listener was told to stop.
        if (got == 0) {
            if (stopping_ || quit) break;
            logger.lprintf(LogUnit::LOG_INFO, "MP Connection closing...\r\n");
            continue;
        }
        errors = 0;
        buf[got] = 0;
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        logger.lprintf(LogUnit::LOG_MSG, "MP received from %s: %s\r\n", sender, buf);
        ProcessPortResponse(buf, sender);
    }
    UnregisterShutdownSocket(s);
    // Cleared before the close, so a later MPSend does not pick up a number the system may have
    // given to another socket.
    sock = -1;
    closeSocketOnly(s);
    logger.lprintf(LogUnit::LOG_INFO, "MP listen thread ended.\r\n");
    logger.ClearThreadName();
}

bool MultiPort::ProcessPortResponse(const char* text, const char* sender)
{
    const std::string_view t(text);
    if (!t.starts_with("PRES") && !t.starts_with("ERES")) {
        logger.lprintf(LogUnit::LOG_ERR, "MultiPort response broke: %s\r\n", text);
        return false;
    }
    // The fields are tag, question number in hex, host, port, camera and server TCP port.
    // "PRES,1f,hostA,7001,cam1,5000" answers question 31 and gives the key "hostA,7001" for camera
    // cam1 on TCP port 5000.
    const auto f = splitFields(t);
    if (f.size() < 6) {
        logger.lprintf(LogUnit::LOG_ERR, "MultiPort response broke: %s\r\n", text);
        return false;
    }
    const bool camera = t[0] == 'E';
    const int port = std::atoi(std::string(f[3]).c_str());
    char key[100];
    std::snprintf(key, sizeof key, "%.*s,%.*s", int(f[2].size()), f[2].data(), int(f[3].size()), f[3].data());

    CriticalSectionGuard g(mapLock_);
    // Only answers to our own questions, about our own ports.
    const unsigned long number = std::strtoul(std::string(f[1]).c_str(), nullptr, 16);
    const auto asked = outstanding_.find(uint16_t(number));
    // The limit of four hex digits keeps the cut to 16 bits from matching a wrong question:
    // "1001f" would otherwise pass as 001f. A camera answer must repeat the camera asked about, a
    // port answer the port.
    const bool matches = asked != outstanding_.end() && f[1].size() <= 4 && asked->second.camera == camera &&
                         timeGetTime() - asked->second.sentAt < REQUEST_LIFE_MS &&
                         (camera ? asked->second.key == f[4] : asked->second.key == std::string(f[3]));
    if (!matches || port < firstPort || port > lastPort || f[4].empty()) {
        logger.lprintf(LogUnit::LOG_ERR, "MultiPort answer not asked for, ignored: %s\r\n", text);
        return false;
    }
    // Each question takes one answer, so a repeated datagram is ignored. asked must not be used
    // after this.
    outstanding_.erase(asked);

    MultiRef* ref;
    const auto found = byHostPort_.find(key);
    const bool fresh = found == byHostPort_.end();
    if (fresh) {
        // The limit holds only for new keys; known records are still updated when the table is
        // full.
        if (byHostPort_.size() >= MAX_RECORDS) {
            logger.lprintf(LogUnit::LOG_ERR, "MultiPort table full, %s not added\r\n", key);
            return false;
        }
        ref = new MultiRef;  // lives as long as the table
    } else {
        ref = found->second;
    }
    // Copied before the field is overwritten, since the old name is needed below to remove its
    // camera entry.
    const std::string oldCam = ref->camName;
    copyField(ref->camName, f[4]);
    copyField(ref->serverAddr, sender);
    copyField(ref->hostPort, key);
    ref->serverTcpPort = uint16_t(std::atoi(std::string(f[5]).c_str()));
    ref->proxyPort = uint16_t(port);
    ref->valid = true;
    if (fresh) {
        logger.lprintf(LogUnit::LOG_INFO, "MultiPort adding %s & %s\r\n", key, ref->camName);
        byHostPort_[ref->hostPort] = ref;
    } else if (oldCam != ref->camName) {
        // Without this, a search for the old camera name would still return the record that now
        // describes another camera.
        byCamera_.erase(oldCam);
    }
    byCamera_[ref->camName] = ref;
    return true;
}

bool MultiPort::MPSend(const char* text, const char* hostPort, int len)
{
    std::string host(hostPort ? hostPort : "");
    int port = 0;
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    // A host without a port, or with port 0, is sent to 5060.
    if (port == 0) port = 5060;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        logger.lprintf(LogUnit::LOG_ERR, "MPSend failed with code %d\r\n", WSAGetLastError());
        return false;
    }
    sockaddr_in to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    to.sin_port = htons(uint16_t(port));
    // Taken only after the name lookup, so a slow lookup does not hold up other senders.
    CriticalSectionGuard g(sendLock_);
    const int s = sock.load();
    // True means the whole datagram was handed to the system, not that it arrived. Before the
    // listener has bound its socket, nothing is sent.
    return s >= 0 && ::sendto(s, text, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == len;
}

// The caller must hold mapLock_.
MultiRef* MultiPort::lookup(const std::string& key, bool camera)
{
    auto& map = camera ? byCamera_ : byHostPort_;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

void MultiPort::ask(const std::string& key, bool camera)
{
    uint16_t number;
    {
        CriticalSectionGuard g(mapLock_);
        // The 16-bit counter wraps from 65535 to 0, and a question still open under the same
        // number is then replaced. A key without a comma is kept whole, because npos + 1 is 0.
        number = requestCounter_++;
        // The port a PREQ asks about is the part after the comma.
        const std::string asked = camera ? key : key.substr(key.find(',') + 1);
        // Expired questions go first; if that frees nothing, one open question is given up and its
        // answer will be ignored.
        if (outstanding_.size() >= MAX_OUTSTANDING) {
            const uint32_t now = timeGetTime();
            for (auto it = outstanding_.begin(); it != outstanding_.end();)
                it = now - it->second.sentAt >= REQUEST_LIFE_MS ? outstanding_.erase(it) : std::next(it);
            if (outstanding_.size() >= MAX_OUTSTANDING) outstanding_.erase(outstanding_.begin());
        }
        // Entered before the question is sent, because a fast answer would otherwise find no
        // question to match.
        outstanding_[number] = {camera, asked, timeGetTime()};
    }
    char text[160];
    const int len =
        std::snprintf(text, sizeof text, "%s,%x,%s", camera ? "EREQ" : "PREQ", number, key.c_str());
    // snprintf returns the length it wanted, so a cut text is sent with the 159 characters that
    // fit. A failed send is not reported, as it looks the same as a lost answer.
    MPSend(text, queryAddr, len < int(sizeof text) ? len : int(sizeof text) - 1);
}

// Asks in each round even when the record is known, so cached data is renewed for the next search.
// Without wait there is a single look and a single question, whose answer can only help a later
// call.
MultiRef* MultiPort::find(const std::string& key, bool camera, bool wait)
{
    for (int round = 0; round < 3; ++round) {
        logger.lprintf(LogUnit::LOG_INFO, "REMOVE ME Searching for %s %s\r\n", camera ? "MC" : "PA",
                       key.c_str());
        MultiRef* ref;
        MultiRef copy;
        {
            CriticalSectionGuard g(mapLock_);
            ref = lookup(key, camera);
            if (!ref && !camera) {
                const size_t comma = key.find(',');
                if (comma != std::string::npos) {
                    logger.lprintf(LogUnit::LOG_INFO, "REMOVE ME Searching for PA %s\r\n",
                                   key.c_str() + comma);
                    // For "hostA,7001" this tries ",7001", the key of an answer whose host field
                    // was empty.
                    ref = lookup(key.substr(comma), false);
                }
            }
            // The listener may rewrite the record once the lock is released, so the log line below
            // uses a copy.
            if (ref) copy = *ref;
        }
        ask(key, camera);
        if (ref) {
            logger.lprintf(LogUnit::LOG_INFO, "Found %s %s as %s on %s:%u\r\n", camera ? "MC" : "PA",
                           key.c_str(), camera ? copy.hostPort : copy.camName, copy.serverAddr,
                           copy.serverTcpPort);
            return ref;
        }
        if (!wait) return nullptr;
        Sleep(ROUND_PAUSE_MS[round]);
    }
    return nullptr;
}

MultiRef* MultiPort::FindFromPort(const char* key, bool wait)
{
    return find(key ? key : "", false, wait);
}

MultiRef* MultiPort::FindFromCam(const char* camera, bool wait)
{
    return find(camera ? camera : "", true, wait);
}

// Records are updated in place while sessions keep pointers to them, so this copy under the lock
// gives fields that belong together. A null ref gives a default record.
MultiRef MultiPort::Snapshot(const MultiRef* ref)
{
    CriticalSectionGuard g(mapLock_);
    return ref ? *ref : MultiRef{};
}
