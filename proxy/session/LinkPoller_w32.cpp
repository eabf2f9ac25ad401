// Windows: no link poller; every link keeps its own thread reading.
#include "session/LinkPoller.h"

LinkPoller& LinkPoller::shared()
{
    static LinkPoller* poller = new LinkPoller(0);
    return *poller;
}

LinkPoller::LinkPoller(size_t wanted) : wanted_(wanted) {}

LinkPoller::Link::~Link() = default;

UpstreamReader::Got LinkPoller::carry(Link&, int)
{
    return UpstreamReader::Got::WouldBlock;
}

size_t LinkPoller::threadsRunning()
{
    return 0;
}
