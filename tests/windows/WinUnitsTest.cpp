// Windows-only behaviour of the portability layer and the start-up code, under Wine.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "core/Startup.h"
#include "core/TcpListener.h"
#include "core/WindowsIndependent.h"
#include "core/pevents.h"

namespace {

std::filesystem::path freshDir(const char* name)
{
    auto dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string slurp(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

uint16_t boundPort(SOCKET s)
{
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// Winsock takes time-outs as milliseconds in a DWORD: a 1 s time-out must not end after 1 ms.
TEST(WinSockets, ReceiveTimeoutIsSecondsNotMilliseconds)
{
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(setSocketRecvTimeout(s, 1), 0);
    char buf[16];
    const uint32_t t0 = timeGetTime();
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    const uint32_t waited = timeGetTime() - t0;
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(waited, 900u);
    EXPECT_LT(waited, 5000u);
    closeSocketOnly(s);
}

// A message marked with UDP_SEGMENT stands for several datagrams; Winsock knows no such
// mark, so each segment must arrive as a datagram of its own, contents intact.
TEST(WinSockets, SegmentedMessageArrivesAsSeparateDatagrams)
{
    const SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(rx, INVALID_SOCKET);
    ASSERT_NE(tx, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    to.sin_port = htons(boundPort(rx));
    ASSERT_EQ(setSocketRecvTimeout(rx, 2), 0);

    // Segments of 100 bytes, each in two buffers (head and tail), the last one short.
    std::string data(240, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('A' + i % 26);
    iovec iov[5] = {{&data[0], 90}, {&data[90], 10}, {&data[100], 60}, {&data[160], 40}, {&data[200], 40}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    mmsghdr msgs[2] = {};
    for (auto& m : msgs) {
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof to;
    }
    msgs[0].msg_hdr.msg_iov = iov;
    msgs[0].msg_hdr.msg_iovlen = 5;
    msgs[0].msg_hdr.msg_control = control;
    msgs[0].msg_hdr.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msgs[0].msg_hdr);
    ASSERT_NE(c, nullptr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = 100;
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    // A plain message after it still goes whole.
    char plain[7] = "plain!";
    iovec one{plain, 6};
    msgs[1].msg_hdr.msg_iov = &one;
    msgs[1].msg_hdr.msg_iovlen = 1;

    ASSERT_EQ(sendmmsg(tx, msgs, 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(msgs[0].msg_hdr.msg_iovlen, 5u);
    const std::string expected[] = {data.substr(0, 100), data.substr(100, 100), data.substr(200), "plain!"};
    for (const auto& want : expected) {
        char buf[300];
        const int n = recv(rx, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), want);
    }
    closeSocketOnly(tx);
    closeSocketOnly(rx);
}

TEST(WinSockets, KeepAliveTimingIsAccepted)
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(setSocketKeepAliveTiming(s), 0) << WSAGetLastError();
    EXPECT_EQ(setSocketKeepAlive(s), 0);
    closeSocketOnly(s);
}

// A shutdown does not wake a blocked accept on Windows: RTSPShutdown closes the
// listener, and the accept loop must then leave it alone (no second close).
TEST(WinSockets, ShutdownClosesTheListenerAndEndsTheAcceptLoop)
{
    struct Loop {
        SOCKET listener;
        neosmart::neosmart_event_t ended;
    };
    static Loop loop;
    loop.listener = OpenTcpListener("0", ListenerLabels{"", "Main", "test", 0});
    ASSERT_NE(loop.listener, INVALID_SOCKET);
    const uint16_t port = boundPort(loop.listener);
    loop.ended = neosmart::CreateEvent(true, false);
    auto run = [](void*) {
        RunAcceptLoop(loop.listener, [](void*) {});
        neosmart::SetEvent(loop.ended);
    };
    ASSERT_NE(_beginthread(run, 0, nullptr), BEGINTHREAD_FAILED);
    Sleep(200);  // let accept block
    EXPECT_EQ(neosmart::WaitForEvent(loop.ended, 0), neosmart::TIMED_OUT);

    RTSPShutdown();
    EXPECT_EQ(neosmart::WaitForEvent(loop.ended, 3000), 0) << "accept was not woken";
    quit = false;

    const SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "the listener is still open";
    closeSocketOnly(c);
    neosmart::DestroyEvent(loop.ended);
}

// The configuration file holds the console password: SYSTEM and Administrators only.
TEST(WinFiles, OwnerOnlyFileHasAProtectedAclForSystemAndAdministrators)
{
    const auto dir = freshDir("qp-acl");
    const std::string path = (dir / "QProxy.cfg").string();
    spit(path, "readable by anyone before");
    for (bool mustBeNew : {false, true}) {
        FILE* f = fopenOwnerOnly(path.c_str(), mustBeNew);
        if (mustBeNew) {
            EXPECT_EQ(f, nullptr) << "an existing file is never overwritten when it must be new";
            continue;
        }
        ASSERT_NE(f, nullptr);
        std::fputs(" QProxy -p secret", f);
        std::fclose(f);
    }
    EXPECT_EQ(slurp(path), " QProxy -p secret");

    // Wine keeps no access lists on files (it maps them to mode bits): there the
    // access list can only be checked on Windows itself.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine does not store file access lists";

    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    LPSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::string text(sddl);
    LocalFree(sddl);
    LocalFree(sd);
    EXPECT_EQ(text, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

// Windows' rename does not replace: rotation must still move every generation along.
TEST(WinFiles, MainLogRotationKeepsFourteenAndSurvivesLeftOvers)
{
    const auto dir = freshDir("qp-rotate");
    spit(dir / "QPRX.log", "today");
    for (int n = 1; n <= 15; ++n) spit(dir / ("QPRX.log." + std::to_string(n)), "gen" + std::to_string(n));
    spit(dir / "hddrdbg.log", "headers");
    spit(dir / "hddrdbg.log.2", "left over");

    const std::string saved = logger.logPath;
    std::snprintf(logger.logPath, sizeof logger.logPath, "%s", dir.string().c_str());
    const int savedOutputs = logger.outputs;
    logger.outputs = LogUnit::OUT_FILE;
    SYSTEMTIME day{};
    GetSystemTime(&day);
    day.wDay = static_cast<WORD>(day.wDay % 28 + 1);  // another day than the last rotation
    EXPECT_TRUE(logger.RotateLogs(day));
    std::snprintf(logger.logPath, sizeof logger.logPath, "%s", saved.c_str());
    logger.outputs = savedOutputs;

    EXPECT_EQ(slurp(dir / "QPRX.log.1"), "today");
    EXPECT_EQ(slurp(dir / "QPRX.log.2"), "gen1");
    EXPECT_EQ(slurp(dir / "QPRX.log.14"), "gen13");
    EXPECT_FALSE(std::filesystem::exists(dir / "QPRX.log.15")) << "the oldest generation is dropped";
    EXPECT_EQ(slurp(dir / "hddrdbg.log.1"), "headers");
    EXPECT_FALSE(std::filesystem::exists(dir / "QPRX.log"));
    EXPECT_EQ(slurp(dir / "QPRX.log.1").find("Log Rotate"), std::string::npos);

    EXPECT_EQ(replaceFile((dir / "missing").string().c_str(), (dir / "x").string().c_str()), ENOENT);
}

TEST(WinStartup, AdapterMacMatchesOnlyAnAdapterWithThatAddress)
{
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(GetAdapterMac("203.0.113.77", mac));
    EXPECT_EQ(mac[0], 1) << "left unchanged when nothing matches";
    char text[18] = "unchanged";
    EXPECT_FALSE(getLocalMacAddress(text, "203.0.113.77"));
    EXPECT_STREQ(text, "unchanged");
}

TEST(WinStartup, HostNameIsTheComputerName)
{
    char name[33] = "";
    ASSERT_EQ(getHostName(name, sizeof name), 0);
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD len = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &len));
    EXPECT_STREQ(name, computer);
    char tiny[3];
    ASSERT_EQ(getHostName(tiny, sizeof tiny), 0);
    EXPECT_EQ(std::string(tiny), std::string(computer).substr(0, 2));
}
