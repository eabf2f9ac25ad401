/*
 * Caps the open connections per address and carries each connection's count to whoever ends it. A
 * connection counted by tryAdd is served on a new thread or the calling one; both paths meet in
 * ServeAdmittedConnection, which notes the count in a thread-local record. The connection thread
 * may move it into an AdmittedPeer; otherwise it is released when that thread function returns.
 * Clearing a flag at each hand-over keeps a count from being released twice.
 */
#include "core/ConnectionAdmission.h"

#include "core/DescriptorLimit.h"
#include "core/WindowsIndependent.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// The whole text must be a non-negative decimal that fits an int: "12x", "-1", "+5" and
// overflowing numbers give the fallback.
int numberOr(const char* text, int fallback)
{
    if (!text || !*text) return fallback;
    const std::string_view t(text);
    int value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && value >= 0 ? value : fallback;
}

bool parseAddress(std::string_view word, uint32_t& address)
{
    uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        unsigned octet = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), octet);
        if (ec != std::errc() || octet > 255 || end == word.data()) return false;
        result = (result << 8) | octet;
        word.remove_prefix(static_cast<size_t>(end - word.data()));
        if (part < 3) {
            if (!word.starts_with('.')) return false;
            word.remove_prefix(1);
        }
    }
    if (!word.empty()) return false;
    address = result;
    return true;
}

}  // namespace

std::vector<uint32_t> ParseAddressList(std::string_view text)
{
    std::vector<uint32_t> out;
    constexpr std::string_view separators = ", \t";
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(separators);
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        // The last word has no separator after it; min turns npos into the remaining length.
        const size_t end = std::min(text.find_first_of(separators), text.size());
        if (uint32_t a = 0; parseAddress(text.substr(0, end), a)) out.push_back(a);
        text.remove_prefix(end);
    }
    return out;
}

AdmissionSettings AdmissionSettings::FromTexts(const char* maxPerAddress, const char* firstRequestSeconds,
                                               const char* exemptAddresses, const char* maxWaiting,
                                               long descriptorLimit)
{
    AdmissionSettings s;
    // Dividing first keeps the product from overflowing: a limit of 1024 gives 768.
    if (descriptorLimit > 0) s.maxWaiting = static_cast<int>(std::min(descriptorLimit / 4 * 3, 1L << 30));
    if (const int n = numberOr(maxWaiting, s.maxWaiting); n > 0)
        s.maxWaiting = n;
    else
        s.maxWaiting = 1 << 30;  // 0: no bound
    s.maxPerAddress = numberOr(maxPerAddress, s.maxPerAddress);
    s.firstRequestSeconds = numberOr(firstRequestSeconds, s.firstRequestSeconds);
    s.exempt = ParseAddressList(exemptAddresses ? exemptAddresses : "");
    s.exempt.push_back(FRONT_END_MARKER_ADDRESS);
    return s;
}

AdmissionSettings AdmissionSettings::FromEnvironment()
{
    return FromTexts(std::getenv("QPROXY_MAX_PER_ADDRESS"), std::getenv("QPROXY_FIRST_REQUEST_SECONDS"),
                     std::getenv("QPROXY_EXEMPT_ADDRESSES"), std::getenv("QPROXY_MAX_WAITING"),
                     RaiseDescriptorLimit());
}

bool AdmissionSettings::isExempt(uint32_t address) const
{
    return std::find(exempt.begin(), exempt.end(), address) != exempt.end();
}

bool AddressCounter::tryAdd(uint32_t address)
{
    // Uncapped addresses never enter the map, which is why remove() accepts an address it does not
    // find.
    if (settings_.maxPerAddress <= 0 || settings_.isExempt(address)) return true;
    std::lock_guard guard(lock_);
    // A new address starts at 0, below any cap that gets here, so a refusal never leaves an empty
    // entry behind.
    int& n = open_[address];
    if (n >= settings_.maxPerAddress) return false;
    ++n;
    return true;
}

void AddressCounter::remove(uint32_t address)
{
    std::lock_guard guard(lock_);
    const auto it = open_.find(address);
    if (it == open_.end()) return;  // exempt, or counted before the cap was on
    // Erasing at zero keeps the map down to addresses that have counted connections open.
    if (--it->second <= 0) open_.erase(it);
}

int AddressCounter::count(uint32_t address) const
{
    std::lock_guard guard(lock_);
    const auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
}

bool FirstRequestReady(std::string_view received, int headerLimit)
{
    int stored = 0;
    char previous = 0;
    for (const char c : received) {
        // Skipped before previous is set, so "\r\n\r\n" is seen as two adjacent newlines; skipped
        // bytes do not count towards headerLimit either.
        if (c == '\r') continue;
        if (stored == 0 && c == '$') return true;
        if (previous == '\n' && c == '\n') return true;
        previous = c;
        if (++stored >= headerLimit) return true;
    }
    return false;
}

// With a 10 s interval, single events at 0, 3, 5 and 12 s return 1, 0, 0 and 3. Held-back events
// are reported only when a later event comes.
int LogThrottle::event(int count, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    pending_ += count;
    if (logged_ && now - last_ < interval_) return 0;
    logged_ = true;
    last_ = now;
    return std::exchange(pending_, 0);
}

AdmissionSettings& admissionSettings()
{
    static AdmissionSettings settings = AdmissionSettings::FromEnvironment();
    return settings;
}

AddressCounter& addressCounter()
{
    // The counter keeps a reference to the settings, so a changed maxPerAddress applies from the
    // next tryAdd.
    static AddressCounter counter(admissionSettings());
    return counter;
}

namespace {

// The connection the thread serves in ServeAdmittedConnection, until its thread takes the count.
struct ServedHere {
    uint32_t peer = 0;
    bool counted = false;
};
// One record per thread suffices because a thread serves one connection at a time.
thread_local ServedHere servedHere;

struct Admitted {
    intptr_t client;
    uint32_t peer;
    void (*connectionThread)(void*);
};

void runAdmitted(void* arg)
{
    const std::unique_ptr<Admitted> a(static_cast<Admitted*>(arg));
    ServeAdmittedConnection(a->client, a->peer, a->connectionThread);
}

}  // namespace

void ServeAdmittedConnection(intptr_t client, uint32_t peer, void (*connectionThread)(void*))
{
    servedHere = {peer, true};
    connectionThread(reinterpret_cast<void*>(client));
    // Already false when the connection thread took the count; the AdmittedPeer then releases it.
    if (std::exchange(servedHere.counted, false)) addressCounter().remove(peer);
}

AdmittedPeer AdmittedPeer::takeFromThisThread()
{
    AdmittedPeer a;
    a.peer_ = servedHere.peer;
    // Clearing the flag makes a second take on this thread come back empty.
    a.held_ = std::exchange(servedHere.counted, false);
    return a;
}

AdmittedPeer& AdmittedPeer::operator=(AdmittedPeer&& o) noexcept
{
    if (this != &o) {
        // Gives back the count held so far, which overwriting peer_ would leave in the map for
        // good.
        release();
        peer_ = o.peer_;
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

void AdmittedPeer::release()
{
    if (std::exchange(held_, false)) addressCounter().remove(peer_);
}

bool StartAdmittedConnection(intptr_t client, uint32_t peer, void (*connectionThread)(void*))
{
    auto a = std::make_unique<Admitted>(Admitted{client, peer, connectionThread});
    // Until the start succeeds the record belongs to a, which frees it on failure.
    if (_beginthread(runAdmitted, 0, a.get()) == BEGINTHREAD_FAILED) {
        addressCounter().remove(peer);
        return false;
    }
    // The new thread may already have deleted the record; release() only forgets the pointer and
    // does not touch what it points to.
    a.release();  // the thread owns it now
    return true;
}
