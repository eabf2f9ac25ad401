#pragma once
// Checks that a child process under test ended without a sanitizer report.
#include "TestSupport.h"

namespace qptest {

// A test failure for each sanitizer report ("Sanitizer", "runtime error") in the output of a
// stopped child (stderr, then stdout), showing the report.
void expectNoSanitizerReport(const SpawnedProcess& child);

// The child served to the end: still running, then stopped, with no sanitizer report.
void expectCleanStop(SpawnedProcess& child);

}  // namespace qptest
