// The station's adb side without a handset: the loopback port's peer check and the reading of
// `adb devices -l`.
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/link/adb_client.h"
#include "station/link/agent_link.h"

namespace {

// Connects to the station's loopback port as user uid (from a child process) and says hello.
pid_t helloFrom(uid_t uid, int port) {
    // A child process is needed because setuid would change the user of the whole test process,
    // and because the parent has to be free to accept. The child leaves through _exit, so it runs
    // none of the exit handlers inherited from the test program.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Each failing step has its own exit code, 2 for the user change and 3 for the connection,
        // so the parent can tell them from a refusal.
        if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        (void)!::write(fd, AGENT_HELLO, AGENT_HELLO_SIZE);
        char c;
        (void)!::read(fd, &c, 1);  // until the station hangs up
        ::_exit(0);
    }
    return pid;
}

TEST(AdbLinkPort, ListensOnLoopbackAndTakesAPeerOfItsOwnUser) {
    station::AgentLink link;
    std::string e;
    ASSERT_TRUE(link.listenLoopbackTcp(&e)) << e;
    EXPECT_GT(link.tcpPort(), 0);
    EXPECT_EQ(link.place(), "127.0.0.1:" + std::to_string(link.tcpPort()));
    pid_t child = helloFrom(::getuid(), link.tcpPort());
    EXPECT_TRUE(link.accept(5000, &e)) << e;
    // Hanging up must come before waitpid: the child blocks in read until the connection closes,
    // and the wait would not end.
    link.closeAgent();
    ::waitpid(child, nullptr, 0);
}

TEST(AdbLinkPort, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to be made";
    station::AgentLink link;
    std::string e;
    ASSERT_TRUE(link.listenLoopbackTcp(&e)) << e;
    constexpr uid_t kNobody = 65534;
    pid_t child = helloFrom(kNobody, link.tcpPort());
    EXPECT_FALSE(link.accept(5000, &e));
    // The child sent the correct hello, so BadHello also covers a peer refused for its user.
    EXPECT_EQ(link.lastError(), station::LinkError::BadHello);
    EXPECT_EQ(e, "refused a peer of another user (uid 65534)");
    int status = 0;
    ::waitpid(child, &status, 0);
    // Neither 2 nor 3, so the user change and the connection both worked.
    EXPECT_EQ(WEXITSTATUS(status), 0);  // it did connect: the refusal was the station's
}

TEST(AdbDevices, ListingIsReadIntoSerialStateAndModel) {
    // Daemon messages, the heading and the blank line must yield no device. The serial may contain
    // colons, the gap before the state varies in width, and a missing model field gives an empty
    // string.
    std::string listing =
        "* daemon not running; starting now at tcp:5037\n"
        "* daemon started successfully\n"
        "List of devices attached\n"
        "0123456789ABCDEF       device usb:1-1.2 product:vexo_v1 model:Vexo_V1 device:v1 transport_id:3\n"
        "127.0.0.1:40001        offline transport_id:4\n"
        "R58M12345             unauthorized usb:1-1.3 transport_id:5\n"
        "\n";
    auto d = station::parseDevices(listing);
    // Asserted rather than expected, because the lines below index all three entries.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].serial + "|" + d[0].state + "|" + d[0].model, "0123456789ABCDEF|device|Vexo_V1");
    EXPECT_EQ(d[1].serial + "|" + d[1].state + "|" + d[1].model, "127.0.0.1:40001|offline|");
    EXPECT_EQ(d[2].serial + "|" + d[2].state + "|" + d[2].model, "R58M12345|unauthorized|");
}

}  // namespace
