/*
 * Launches the server and polls its captured stdout for the port, which is known only once the
 * child prints it.
 */
#include "StandIn.h"

#include <cstdlib>
#include <thread>

namespace qptest {

int startSim(SpawnedProcess& sim, const std::string& binary, const std::vector<std::string>& args,
             Millis limit)
{
    if (!sim.start(binary, args)) return 0;
    constexpr std::string_view kListening = "listening on ";
    const Millis step(25);
    for (auto waited = Millis(0); waited < limit; waited += step) {
        std::this_thread::sleep_for(step);
        const std::string out = sim.readFile("stdout.txt");
        const size_t at = out.find(kListening);
        const size_t colon = at == std::string::npos ? at : out.find(':', at);
        if (colon != std::string::npos) return std::atoi(out.c_str() + colon + 1);
    }
    return 0;
}

}  // namespace qptest
