/*
 * Runs the privileged setup once per process and keeps its outcome, so a failure is reported again
 * on later calls and not retried.
 */
#include "PrivateNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qptest {

std::string enterPrivateNetwork()
{
    static const std::string result = []() -> std::string {
        if (geteuid() != 0) return "needs root to make a network namespace for discovery";
        // Moves the calling thread and whatever it starts afterwards; threads already running stay
        // in the old namespace.
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        // The order matters: lo must be up before a route through it can be added.
        const char* commands[] = {
            "ip link set lo up",
            "ip link set lo multicast on",
            "ip route add 224.0.0.0/4 dev lo src 127.0.0.1",
            "ip addr add 192.0.2.7/32 dev lo",
        };
        for (const char* c : commands) {
            const std::string line = std::string("PATH=\"$PATH:/usr/sbin:/sbin\" ") + c;
            if (std::system(line.c_str()) != 0) return std::string("failed: ") + c;
        }
        return "";
    }();
    return result;
}

}  // namespace qptest
