// Windows has no per-process descriptor limit of this kind: nothing to raise or reserve.
#include "core/DescriptorLimit.h"

long RaiseDescriptorLimit()
{
    return 0;
}

DescriptorReserve::DescriptorReserve() = default;

DescriptorReserve::~DescriptorReserve() = default;

bool DescriptorReserve::acceptAndClose(SOCKET listenSocket)
{
    const SOCKET s = accept(listenSocket, nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}
