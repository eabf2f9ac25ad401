#pragma once
// The qss-sim stand-in streaming server as a child process of a test.
#include <string>
#include <vector>

#include "TestSupport.h"

namespace qptest {

// Starts the stand-in (binary) with args (which ask for "--port 0") and waits, up to limit, for
// its "listening on ADDRESS:PORT" line. The port, or 0 when it did not start or never said so.
int startSim(SpawnedProcess& sim, const std::string& binary, const std::vector<std::string>& args,
             Millis limit = Millis(5000));

}  // namespace qptest
