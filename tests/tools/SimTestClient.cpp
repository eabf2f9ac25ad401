#include "SimTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace simtest {

SimTestClient::~SimTestClient()
{
    if (fd_ >= 0) ::close(fd_);
}

bool SimTestClient::connect(int port, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool SimTestClient::sendRaw(std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed link into an error instead of a SIGPIPE that would end the test program.
        const ssize_t r = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool SimTestClient::sendBody(std::string_view body)
{
    return sendRaw(str(body));
}

// The deadline is a point in time, so several calls can share one limit. On failure the bytes
// received so far stay in pending_ for a later read.
bool SimTestClient::fill(size_t n, std::chrono::steady_clock::time_point deadline)
{
    char buf[65536];
    while (pending_.size() < n) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        // poll waits without end on a negative timeout, so an expired deadline must return first.
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return false;
        pending_.append(buf, static_cast<size_t>(r));
    }
    return true;
}

std::optional<std::string> SimTestClient::readFrame(Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!fill(4, deadline)) return std::nullopt;
    const uint32_t n = u32At(pending_, 0);
    // The 64 MiB cap also keeps 4 + n from overflowing 32 bits. A refused length stays in
    // pending_.
    if (n > (64u << 20) || !fill(4 + n, deadline)) return std::nullopt;
    std::string frame = pending_.substr(0, 4 + n);
    pending_.erase(0, 4 + n);
    return frame;
}

std::optional<std::string> SimTestClient::readType(uint8_t type, Millis limit)
{
    // One deadline for all skipped frames: a steady flow of other types cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = readFrame(left);
        if (!frame) return std::nullopt;
        if (frame->size() > 4 && static_cast<uint8_t>((*frame)[4]) == type) return frame;
    }
}

bool SimTestClient::waitClosed(Millis limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (true) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        // An error such as a connection reset counts as closed too.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
}

std::string SimTestClient::readUntilClosed(Millis limit, bool* closed)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Earlier reads may have received more than their own frame, so those bytes come first.
    std::string all = std::move(pending_);
    pending_.clear();
    char buf[65536];
    if (closed) *closed = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return all;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return all;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) {
            if (closed) *closed = true;
            return all;
        }
        all.append(buf, static_cast<size_t>(r));
    }
}

bool SimTestClient::authenticate(std::string_view user, std::string_view password, std::string_view created,
                                 std::string_view nonce)
{
    // The empty third string is sent in both forms; created and nonce follow as a pair when either
    // is given.
    std::string body = "\x0b" + str(user) + str(password) + str("");
    if (!created.empty() || !nonce.empty()) body += str(created) + str(nonce);
    return sendBody(body);
}

// "front" becomes 00 00 00 05 66 72 6f 6e 74.
std::string str(std::string_view text)
{
    const auto n = static_cast<uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out.append(text);
}

// Going through uint8_t stops bytes from 0x80 up being sign-extended. The caller makes sure that 4
// bytes exist at the offset.
uint32_t u32At(std::string_view b, size_t at)
{
    return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | static_cast<uint8_t>(b[at + 3]);
}

std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += kDigits[static_cast<uint8_t>(c) >> 4];
        out += kDigits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// nibble is -1 while no first digit waits. "4e" gives 4 * 16 + 14 = 78; a single digit left at the
// end is dropped.
std::string unhex(std::string_view text)
{
    std::string out;
    int nibble = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace simtest
