// Network faults between the real binaries, made with tc netem on a veth pair into a network
// namespace of the test's own: a UDP viewer behind a lossy, jittery link keeps decoding, and a
// link to the streaming server that goes silent and then loses its server leaves nothing behind
// in the proxy. Needs root (namespaces, tc); skipped otherwise. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "StandIn.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qptest::runCommand;

bool makeMedia()
{
    const std::string cmd =
        std::string("timeout 300 bash ") + QP_MAKE_MEDIA + " " + QP_MEDIA_DIR + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A namespace joined to the root one by a veth pair on a /30 of its own, both named after the
// pid so that parallel runs do not meet; removed (with the pair) on destruction.
class VethNamespace {
public:
    VethNamespace()
    {
        const int pid = ::getpid();
        const std::string tag = "qpnf" + std::to_string(pid);
        ns = tag;
        rootIf = tag + "r";
        nsIf = tag + "n";
        const std::string net =
            "10." + std::to_string(100 + pid % 100) + "." + std::to_string(pid / 100 % 250) + ".";
        rootAddr = net + "1";
        nsAddr = net + "2";
        // The proxy cuts a server name at its first dot, so the server is named by the address's
        // dotless 32-bit form, which the resolver accepts as well.
        nsAddrNumber =
            std::to_string((10UL << 24) + ((100UL + pid % 100) << 16) + ((pid / 100 % 250UL) << 8) + 2);
        up_ = ::geteuid() == 0 && sh("ip netns add " + ns) &&
              sh("ip link add " + rootIf + " type veth peer name " + nsIf + " netns " + ns) &&
              sh("ip addr add " + rootAddr + "/30 dev " + rootIf + " && ip link set " + rootIf + " up") &&
              sh(inNs("ip addr add " + nsAddr + "/30 dev " + nsIf) + " && " +
                 inNs("ip link set " + nsIf + " up") + " && " + inNs("ip link set lo up"));
    }
    ~VethNamespace()
    {
        runCommand("ip link del " + rootIf + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null", 10);
    }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    bool up() const { return up_; }
    std::string inNs(const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }
    // The same netem discipline on both ends, so that both directions see it.
    bool netem(const std::string& args) const
    {
        return sh("tc qdisc replace dev " + rootIf + " root netem " + args) &&
               sh(inNs("tc qdisc replace dev " + nsIf + " root netem " + args));
    }

    // Whether the kernel has the netem discipline (some minimal kernels are built without it).
    bool hasNetem() const { return netem("delay 0ms"); }
    bool setLink(bool on) const { return sh("ip link set " + rootIf + (on ? " up" : " down")); }

    std::string ns, rootIf, nsIf, rootAddr, nsAddr, nsAddrNumber;

private:
    static bool sh(const std::string& cmd)
    {
        const qptest::CommandResult r = runCommand(cmd, 10);
        if (r.status != 0) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.output.c_str());
        return r.status == 0;
    }
    bool up_ = false;
};

#define NEED_NAMESPACE(net)                                                                                  \
    do {                                                                                                     \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and tc";                    \
        ASSERT_TRUE((net).up()) << "could not make the namespace and its veth pair";                         \
    } while (0)

// Frame counts from ffmpeg's "-progress" reports, one per report, in order.
std::vector<long> progressFrames(const std::string& out)
{
    std::vector<long> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("frame=")) frames.push_back(std::atol(line.c_str() + 6));
    return frames;
}

std::vector<std::string> proxyArgs(int port)
{
    return {"-t", std::to_string(port),
            "-w", std::to_string(port),
            "-u", std::to_string(qptest::freeLoopbackPort())};
}

const std::vector<std::string> kSimArgs = {
    "--port",       "0",        "--users",
    "admin:secret", "--camera", std::string("front=") + QP_MEDIA_DIR + "/h264_320x240.h264"};

// Between player and proxy: 2 % loss each way and 50 ms ± 20 ms of delay, which reorders
// packets. A viewer over RTP/UDP loses frames to the loss but keeps receiving and decoding:
// every one-second progress report shows new frames, and ten seconds of stream arrive.
TEST(NetFaults, UdpViewerKeepsDecodingThroughLossDelayAndReordering)
{
    VethNamespace net;
    NEED_NAMESPACE(net);
    ASSERT_TRUE(makeMedia()) << "tools/make-media.sh failed";
    if (!net.hasNetem()) GTEST_SKIP() << "the kernel has no netem queueing discipline";
    qptest::SpawnedProcess sim;
    const int simPort = qptest::startSim(sim, QP_SIM_BIN, kSimArgs);
    ASSERT_GT(simPort, 0);
    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, proxyArgs(port)));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    ASSERT_TRUE(net.netem("delay 50ms 20ms loss 2% reorder 5% 50%"));

    const std::string url = "rtsp://admin:secret@" + net.rootAddr + ":" + std::to_string(port) +
                            "/localhost:" + std::to_string(simPort) + "/front";
    const qptest::CommandResult r =
        runCommand(net.inNs("ffmpeg -hide_banner -nostdin -loglevel error -rtsp_transport udp -i '" + url +
                            "' -t 10 -f null -progress pipe:1 -stats_period 1 -"),
                   60);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("progress=end"), std::string::npos) << r.output;
    const std::vector<long> frames = progressFrames(r.output);
    ASSERT_GE(frames.size(), 5u) << r.output;
    // 25 frames a second: ten seconds less what the loss took.
    EXPECT_GE(frames.back(), 200) << r.output;
    // No stall: the count grows across every two consecutive reports (one may land between frames).
    for (size_t i = 2; i + 1 < frames.size(); ++i)
        EXPECT_GT(frames[i], frames[i - 2]) << "report " << i << "\n" << r.output;
}

// Between proxy and streaming server: the link goes down for ten seconds,
// comes back, then the server is killed. The viewer is either still served or told (its
// connection ends), never left hanging; once the server dies its session ends; a new viewer
// plays as soon as the server is back; and the proxy returns to its threads and descriptors.
TEST(NetFaults, ServerLinkLossAndServerRestartLeaveNothingBehind)
{
    VethNamespace net;
    NEED_NAMESPACE(net);
    ASSERT_TRUE(makeMedia()) << "tools/make-media.sh failed";
    std::vector<std::string> simArgs = {"netns", "exec", net.ns, QP_SIM_BIN, "--bind", net.nsAddr};
    simArgs.insert(simArgs.end(), kSimArgs.begin(), kSimArgs.end());
    auto sim = std::make_unique<qptest::SpawnedProcess>();
    const int simPort = qptest::startSim(*sim, "/usr/sbin/ip", simArgs);
    ASSERT_GT(simPort, 0) << sim->readFile("stderr.txt");
    // Fixed from now on, so that the restarted server is found where the first one was.
    for (std::string& a : simArgs)
        if (a == "0") a = std::to_string(simPort);

    const int port = qptest::freeLoopbackPort();
    qptest::SpawnedProcess proxy;
    ASSERT_TRUE(proxy.start(QP_PROXY_BIN, proxyArgs(port)));
    ASSERT_TRUE(qptest::waitForPort(port, 10s));
    const std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(port) + "/" + net.nsAddrNumber +
                            ":" + std::to_string(simPort) + "/front";
    const std::string probe =
        "ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" + url + "'";
    // One session first, so that whatever the proxy sets up once is in the baseline.
    const qptest::CommandResult first = runCommand(probe, 30);
    ASSERT_NE(first.output.find("h264"), std::string::npos) << first.output;
    const qptest::Footprint idle = qptest::steadyFootprint(proxy.pid(), 5s);

    qptest::SpawnedProcess viewer;
    ASSERT_TRUE(viewer.start("/usr/bin/ffmpeg",
                             {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                              "-i", url, "-f", "null", "-progress", "pipe:1", "-stats_period", "1", "-"}));
    auto framesSoFar = [&] {
        const std::vector<long> f = progressFrames(viewer.readFile("stdout.txt"));
        return f.empty() ? 0L : f.back();
    };
    auto framesPassWithin = [&](long mark, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (framesSoFar() <= mark && viewer.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(250ms);
        return framesSoFar() > mark;
    };
    ASSERT_TRUE(framesPassWithin(25, 20s)) << viewer.readFile("stderr.txt");

    ASSERT_TRUE(net.setLink(false));
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(net.setLink(true));
    // Served again, or told: a viewer that neither plays nor ends is the fault.
    const long before = framesSoFar();
    const bool resumed = framesPassWithin(before + 25, 30s);
    EXPECT_TRUE(resumed || viewer.waitExit(1s)) << viewer.readFile("stderr.txt");

    ASSERT_EQ(::kill(sim->pid(), SIGKILL), 0);
    ASSERT_TRUE(sim->waitExit(5s));
    EXPECT_TRUE(viewer.waitExit(40s)) << "the viewer was not told that its server went away";

    sim = std::make_unique<qptest::SpawnedProcess>();
    ASSERT_EQ(qptest::startSim(*sim, "/usr/sbin/ip", simArgs), simPort) << sim->readFile("stderr.txt");
    const qptest::CommandResult again = runCommand(probe, 30);
    EXPECT_NE(again.output.find("h264"), std::string::npos) << again.output;

    const qptest::Footprint after = qptest::settleTo(proxy.pid(), idle, 40s);
    std::printf("after the outage the viewer %s; threads %zu -> %zu, descriptors %zu -> %zu\n",
                resumed ? "played on" : "was ended", idle.threads, after.threads, idle.fds, after.fds);
    EXPECT_LE(after.threads, idle.threads);
    EXPECT_LE(after.fds, idle.fds);
    EXPECT_TRUE(proxy.running());
}

}  // namespace
