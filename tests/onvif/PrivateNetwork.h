#pragma once
// Discovery clients multicast along the default route: tests that run them move the whole
// test process (and every process it starts) into a network namespace of its own.
#include <string>

namespace qptest {

// Enters a fresh network namespace with loopback up, multicast routed through it and
// 192.0.2.7 as a second local address. Empty on success, else the reason it cannot
// (not root, no unshare). Only the first call does the work.
std::string enterPrivateNetwork();

}  // namespace qptest
