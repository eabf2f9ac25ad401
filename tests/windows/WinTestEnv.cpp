// Winsock is started once for every Windows test program, as executeMain does.
#include <gtest/gtest.h>

#include "core/WindowsIndependent.h"

namespace {
class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(socketLibraryStart(), 0); }
    void TearDown() override { socketLibraryEnd(); }
};
const auto* const winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);
}  // namespace
