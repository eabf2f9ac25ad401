#include "core/DescriptorLimit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

long RaiseDescriptorLimit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

namespace {

int openSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

DescriptorReserve::DescriptorReserve() : spare_(openSpare()) {}

DescriptorReserve::~DescriptorReserve()
{
    if (spare_ >= 0) ::close(spare_);
}

bool DescriptorReserve::acceptAndClose(SOCKET listenSocket)
{
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
    }
    bool taken = false;
    // Only when a connection is waiting: the listening socket blocks.
    pollfd p{listenSocket, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            ::close(s);
            taken = true;
        }
    }
    spare_ = openSpare();
    return taken;
}
