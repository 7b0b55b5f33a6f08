// The virtual handset's adb daemon against Debian's real adb client: connecting, the shell, push,
// reverse rules carrying the agent's connection, logcat, and the faults virtual/adb switches on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/sockets.h"
#include "tests/support/adb_client.h"
#include "tests/support/handset_test.h"
#include "tests/support/wait_for.h"
#include "vhandset/handset.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentSocket = "eng_virelkan_sck";
constexpr int kWaitMs = 15000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads what arrives on fd within the time, up to n bytes; "" at end of stream.
std::string readSome(int fd, size_t n, int timeoutMs) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    return out;
}

class AdbdTest : public HandsetTest {
protected:
    void SetUp() override {
        HandsetTest::SetUp();
        ASSERT_EQ(runProgram({"adb", "version"}, {}, 10000).status, 0)
            << "the adb client is missing: install it with apt-get install adb (./build.sh installs it)";
        scope_ = useUniqueScope("adbd");
        pc_ = root_ + ".pc";
        server_ = std::make_unique<AdbServer>(pc_);
    }
    void TearDown() override {
        server_.reset();  // adb kill-server on its own port, before the handset goes
        adbd_.stop();
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(pc_, ignored);
        HandsetTest::TearDown();
    }

    void settings(const std::string& text) { ASSERT_TRUE(vhandset::writeFile("/virtual/adb", text)); }

    // Starts the daemon and connects this test's adb server to it.
    void plugIn() {
        std::string e;
        ASSERT_TRUE(adbd_.start(root_, scope_, &e)) << e;
        ProgramRun r = adb({"connect", adbd_.serial()});
        ASSERT_TRUE(has(r.output, "connected to " + adbd_.serial())) << r.output;
    }
    ProgramRun adb(std::vector<std::string> args) const { return server_->adb(args); }
    ProgramRun onHandset(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-s", adbd_.serial()});
        return server_->adb(args);
    }
    std::string state() const { return onHandset({"get-state"}).output; }

    std::string scope_, pc_;
    std::unique_ptr<AdbServer> server_;
    VirtualAdbd adbd_;
};

// The test's adb server listens on a port no connection can be given as its own: a client that
// polls for its server on an ephemeral port can connect to itself and read its request back.
TEST(AdbServerPort, IsFreeAndOutsideTheEphemeralPorts) {
    PortRange eph = ephemeralPorts();
    for (int i = 0; i < 3; ++i) {
        int port = freeLoopbackPort();
        EXPECT_GE(port, 1024);
        EXPECT_TRUE(port < eph.low || port > eph.high) << port << " is in " << eph.low << "-" << eph.high;
        TcpListener probe;  // and a bind to port 0 is never given it
        EXPECT_NE(probe.port, port);
    }
}

TEST_F(AdbdTest, ConnectsAndShowsTheHandsetsModel) {
    plugIn();
    ProgramRun devices = adb({"devices", "-l"});
    std::string line = devices.output.substr(devices.output.find(adbd_.serial()));
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(has(line, " device ") && has(line, "model:Vexo_V1")) << devices.output;
    EXPECT_EQ(vhandset::records("adb"), (std::vector<std::string>{"listening", "host connected", "online"}));
}

struct ShellCase {
    const char* name;
    std::vector<std::string> args;  // after adb -s SERIAL
    int status;
    const char* output;  // a part of it
};
// By name: the case's bytes (its pointers) would make its test's name differ from build to build.
void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class AdbdShellTest : public AdbdTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(AdbdShellTest, RunsThroughTheHandsetsShell) {
    plugIn();
    ProgramRun r = onHandset(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.output;
    EXPECT_TRUE(has(r.output, GetParam().output)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AdbdShellTest,
    ::testing::Values(ShellCase{"getprop", {"shell", "getprop", "ro.product.model"}, 0, "Vexo V1\n"},
                      ShellCase{"getprop_unset", {"shell", "getprop", "ro.nothing.here"}, 0, "\n"},
                      // Handset paths are the root's: the handset's own build properties come back.
                      ShellCase{"paths_in_the_root", {"shell", "cat", "/system/build.prop"}, 0, "ro.product.model=Vexo V1"},
                      ShellCase{"exit_code", {"shell", "false"}, 1, ""},
                      ShellCase{"no_such_program", {"shell", "no-such-program"}, 127, "not found"},
                      // The first shell protocol has no exit codes: adb says 0 whatever the command did.
                      ShellCase{"v1_loses_the_exit_code", {"shell", "-x", "false"}, 0, ""},
                      ShellCase{"no_interactive_shell", {"shell"}, 1, "no interactive shell"}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

TEST_F(AdbdTest, PushWritesIntoTheRootWithItsMode) {
    plugIn();
    // More than one DATA request's worth, so the pieces must come together in order.
    std::string content(200 * 1024, '\0');
    std::mt19937 gen(7);
    for (char& c : content) c = static_cast<char>(gen());
    std::string local = pc_ + "/agent";
    std::ofstream(local, std::ios::binary) << content;
    // Set-user-id on the PC: the pushed program keeps its permissions but not that, as a PC program
    // made by the handset's daemon (which may run as root) must not run as the daemon's user.
    ::chmod(local.c_str(), 04755);
    ProgramRun r = onHandset({"push", local, "/data/local/tmp/virelkan"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string pushed;
    ASSERT_TRUE(vhandset::readFile("/data/local/tmp/virelkan", &pushed));
    EXPECT_TRUE(pushed == content);
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/data/local/tmp/virelkan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(vhandset::records("adb").back(), "pushed /data/local/tmp/virelkan 204800 bytes");

    // A path that climbs stays on the handset.
    std::string outside = fs::path(root_).parent_path() / "escaped-by-push";
    r = onHandset({"push", local, "/../../escaped-by-push"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(root_ + "/escaped-by-push"));
}

TEST_F(AdbdTest, ReverseCarriesTheAgentsConnectionToThePc) {
    plugIn();
    TcpListener station;
    std::string rule = "localabstract:" + std::string(kAgentSocket);
    std::string target = "tcp:" + std::to_string(station.port);
    ProgramRun r = onHandset({"reverse", rule, target});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(onHandset({"reverse", "--list"}).output, "(reverse) " + rule + " " + target));

    // The agent connects to its scoped name on the handset and reaches the PC's port.
    int agent = socket_local_client(kAgentSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(agent, 0) << std::strerror(errno);
    ASSERT_EQ(::write(agent, "ImVirelkan", 10), 10);
    int peer = station.accept(kWaitMs);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(readSome(peer, 10, kWaitMs), "ImVirelkan");
    ASSERT_EQ(::write(peer, "request", 7), 7);
    EXPECT_EQ(readSome(agent, 7, kWaitMs), "request");
    // The station hanging up ends the agent's connection.
    ::close(peer);
    EXPECT_EQ(readSome(agent, 1, kWaitMs), "");
    ::close(agent);

    r = onHandset({"reverse", "--no-rebind", rule, "tcp:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "cannot rebind existing socket")) << r.output;
    r = onHandset({"reverse", "--remove", rule});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LT(socket_local_client(kAgentSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), 0);
    r = onHandset({"reverse", "--remove", rule});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "listener '" + rule + "' not found")) << r.output;

    ASSERT_EQ(onHandset({"reverse", "localabstract:a", target}).status, 0);
    ASSERT_EQ(onHandset({"reverse", "localabstract:b", target}).status, 0);
    EXPECT_EQ(onHandset({"reverse", "--remove-all"}).status, 0);
    EXPECT_FALSE(has(onHandset({"reverse", "--list"}).output, "(reverse)"));
}

TEST_F(AdbdTest, LogcatGivesOnlyTheTagAskedFor) {
    __android_log_print(6, "Virelkan", "E drvOpen(): cannot open /dev/virelkan\n");
    __android_log_print(4, "OtherTag", "not the agent\n");
    __android_log_print(3, "Virelkan", "D [ test_Init ++ ]\n");
    plugIn();
    ProgramRun r = onHandset({"logcat", "-d", "-v", "time", "-s", "Virelkan"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "E/Virelkan(") && has(r.output, "drvOpen(): cannot open /dev/virelkan")) << r.output;
    EXPECT_TRUE(has(r.output, "[ test_Init ++ ]")) << r.output;
    EXPECT_FALSE(has(r.output, "OtherTag")) << r.output;
}

TEST_F(AdbdTest, AuthRequiredLeavesTheHandsetUnauthorised) {
    settings("auth required\n");
    std::string e;
    ASSERT_TRUE(adbd_.start(root_, scope_, &e)) << e;
    adb({"connect", adbd_.serial()});
    EXPECT_TRUE(waitFor([&] { return has(adb({"devices"}).output, adbd_.serial() + "\tunauthorized"); }, kWaitMs, 200))
        << adb({"devices"}).output;
    ProgramRun r = onHandset({"shell", "true"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.output, "unauthorized")) << r.output;
    std::vector<std::string> rec = vhandset::records("adb");
    EXPECT_NE(std::find(rec.begin(), rec.end(), "asked the host to authorise"), rec.end());
    EXPECT_EQ(std::find(rec.begin(), rec.end(), "online"), rec.end());
}

TEST_F(AdbdTest, UnpluggedDropsTheLinkAndPluggedBackServesAgain) {
    plugIn();
    settings("plugged no\n");
    EXPECT_TRUE(waitFor([&] { return state() != "device\n"; }, kWaitMs, 100)) << state();
    EXPECT_NE(onHandset({"shell", "true"}).status, 0);
    adb({"disconnect", adbd_.serial()});
    EXPECT_TRUE(has(adb({"connect", adbd_.serial()}).output, "failed to connect"));

    // The server would try the address again in ten seconds; connecting again is at once.
    settings("plugged yes\n");
    EXPECT_TRUE(waitFor([&] { return has(adb({"connect", adbd_.serial()}).output, "connected to"); }, kWaitMs, 200));
    EXPECT_TRUE(waitFor([&] { return state() == "device\n"; }, kWaitMs, 100)) << state();
    ProgramRun r = onHandset({"shell", "getprop", "ro.product.model"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Vexo V1\n");
    std::vector<std::string> rec = vhandset::records("adb");
    EXPECT_NE(std::find(rec.begin(), rec.end(), "unplugged (settings)"), rec.end());
    EXPECT_NE(std::find(rec.begin(), rec.end(), "plugged back"), rec.end());
}

// A handset pulled out while a request is on its way: the request never reaches the agent, the
// station's connection ends, and the handset comes back by itself later.
TEST_F(AdbdTest, UnplugAfterRequestsLosesThatRequest) {
    settings("unplug_after_requests 2\nplug_back_ms 300\n");
    plugIn();
    TcpListener station;
    ASSERT_EQ(onHandset({"reverse", "localabstract:" + std::string(kAgentSocket), "tcp:" + std::to_string(station.port)}).status, 0);
    int agent = socket_local_client(kAgentSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(agent, 0);
    int peer = station.accept(kWaitMs);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "one", 3), 3);
    EXPECT_EQ(readSome(agent, 3, kWaitMs), "one");
    ASSERT_EQ(::write(peer, "two", 3), 3);
    EXPECT_EQ(readSome(agent, 3, kWaitMs), "");  // the cable went instead
    EXPECT_EQ(readSome(peer, 1, kWaitMs), "");
    ::close(agent);
    ::close(peer);
    EXPECT_TRUE(waitFor([&] {
        std::vector<std::string> rec = vhandset::records("adb");
        return std::find(rec.begin(), rec.end(), "plugged back") != rec.end();
    }, kWaitMs));
    std::vector<std::string> rec = vhandset::records("adb");
    EXPECT_NE(std::find(rec.begin(), rec.end(), "unplugged (after requests)"), rec.end());
}

TEST_F(AdbdTest, SlowLinkDelaysEveryMessage) {
    plugIn();
    auto timed = [&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(onHandset({"shell", "true"}).status, 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    settings("slow_ms 300\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read again at its next look
    // The stream's OKAY, the exit packet and the close: at least three messages late.
    EXPECT_GE(timed(), 900);
}

}  // namespace
