#include "session/Session.h"

#include <cstring>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/KeepAliveTimer.h"

volatile long ss_connections = 0;
volatile long max_ss_connections = 0;

namespace {

// Address the local TLS front end connects from; its connections count as secure.
constexpr char TLS_FRONT_END_ADDR[] = "127.5.5.1";

bool isSignalled(neosmart::neosmart_event_t e)
{
    return e && neosmart::WaitForEvent(e, 0) == 0;
}

}  // namespace

Session::Session()
{
    // Manual-reset events stay signalled, so polling one with a zero time-out does not consume it.
    for (auto* e :
         {&upstreamEnded, &receiveEnding, &pingEnded, &upstreamStarted, &pingStarted, &stopRequested})
        *e = neosmart::CreateEvent(true, false);
    lastInboundTime = timeGetTime();
    lastDataTime = lastInboundTime;
}

Session::~Session()
{
    for (auto* e :
         {&upstreamEnded, &receiveEnding, &pingEnded, &upstreamStarted, &pingStarted, &stopRequested}) {
        if (*e) neosmart::DestroyEvent(*e);
        *e = nullptr;
    }
}

bool Session::IdleBetweenRequests() const
{
    return protocolMode == 1 && !streamingResponse && clientSoc.sock >= 0 && clientSoc.pendingTail.empty() &&
           (!isSignalled(upstreamStarted) || isSignalled(upstreamEnded)) &&
           (!isSignalled(pingStarted) || isSignalled(pingEnded));
}

void Session::ThreadEnding(int kind)
{
    neosmart::SetEvent(stopRequested);
    switch (kind) {
    case 1:
        neosmart::SetEvent(receiveEnding);
        logger.lprintf(LogUnit::LOG_INFO, "Thread Waiting to end\r\n");
        if (isSignalled(upstreamStarted)) neosmart::WaitForEvent(upstreamEnded, neosmart::WAIT_INFINITE);
        if (isSignalled(pingStarted)) {
            // Still listed: unlisted here, and the timer never touches this session again.
            if (KeepAliveTimer::shared().remove(*this)) neosmart::SetEvent(pingEnded);
            neosmart::WaitForEvent(pingEnded, neosmart::WAIT_INFINITE);
        }
        logger.lprintf(LogUnit::LOG_INFO, "Thread ended\r\n");
        break;
    case 2:
        neosmart::SetEvent(upstreamEnded);
        logger.lprintf(LogUnit::LOG_INFO, "Thread ended SSCount=%d\r\n", static_cast<int>(ss_connections));
        break;
    case 3:
        neosmart::SetEvent(pingEnded);
        logger.lprintf(LogUnit::LOG_INFO, "Thread ended\r\n");
        break;
    default:
        logger.lprintf(LogUnit::LOG_INFO, "Thread ended\r\n");
        break;
    }
}

void Session::FinishCommands(uint32_t ms)
{
    if (!isSignalled(upstreamStarted)) return;
    // Closing a socket that still holds unread replies resets the link, and a server that
    // sees the reset before it has read the command drops it. Our FIN goes after the command
    // instead; the server closes once it has read both.
    neosmart::SetEvent(stopRequested);  // no keep-alive into a half-closed link
    SafeShutdown(&qssSoc, SD_SEND);
    if (neosmart::WaitForEvent(upstreamEnded, ms) != 0)
        logger.lprintf(LogUnit::LOG_INFO, "Streaming server kept the link open %ums after a command\r\n", ms);
}

void Session::SetConnectionAddr(const char* addr)
{
    copyField(connectionAddr, addr ? addr : "");
    if (addr && std::strcmp(addr, TLS_FRONT_END_ADDR) == 0) {
        request.viaTls = true;
        config.useTls = true;
    }
}
