/*
 * Gives the core tests temporary folders, whole-file reads and writes, and log text with thread
 * identifiers masked. It also registers a global environment that sends the logger's output to
 * such a folder before the first test runs.
 */
#include "CoreTestEnv.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"

namespace coretest {

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "qpcoreXXXXXX").string();
    // mkdtemp fills in the X characters in place, so templ then holds the real name; on failure
    // path_ stays empty.
    if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    // A missing file reads as an empty string, which the log tests rely on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string maskThreadIds(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t at = text.find("0x", pos);
        if (at == std::string::npos) {
            out += text.substr(pos);
            break;
        }
        size_t end = at + 2;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) &&
               !std::isupper(static_cast<unsigned char>(text[end])))
            ++end;
        out += text.substr(pos, at - pos);
        // "0x1a2b3" has five digits and is masked; "0x1f" has two and stays.
        out += end - at - 2 >= 4 ? std::string("0xTID") : text.substr(at, end - at);
        pos = end;
    }
    return out;
}

namespace {
// Keeps the log of the tests themselves out of the build folder and off stdout.
class QuietLogger : public ::testing::Environment {
public:
    void SetUp() override
    {
        copyField(logger.logPath, dir_.path().string());
        logger.outputs = LogUnit::OUT_FILE;
    }

private:
    TempDir dir_;
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new QuietLogger);
}  // namespace

}  // namespace coretest
