/*
 * Stops a child process and turns sanitizer markers in its captured output into test failures.
 */
#include "CleanStop.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qptest {

void expectNoSanitizerReport(const SpawnedProcess& child)
{
    const std::string out = child.readFile("stderr.txt") + child.readFile("stdout.txt");
    for (std::string_view marker : {"Sanitizer", "runtime error"}) {
        const size_t at = out.find(marker);
        // The message is built only on failure, so substr never gets npos, which would throw.
        EXPECT_EQ(at, std::string::npos) << out.substr(at, 4000);
    }
}

void expectCleanStop(SpawnedProcess& child)
{
    EXPECT_TRUE(child.running()) << child.readFile("stderr.txt");
    child.stop();
    expectNoSanitizerReport(child);
}

}  // namespace qptest
