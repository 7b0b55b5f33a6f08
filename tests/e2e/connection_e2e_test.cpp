// The real agent process against the station's end of the real socket: hello, replies,
// framing by reads, reconnection, signals and the peer check.
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "station/protocol.h"
#include "tests/support/log_checks.h"
#include "tests/support/real_agent_test.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
class AgentE2eTest : public RealAgentTest {
protected:
    // Everything the agent sends until it has been quiet for quietMs.
    Bytes collect(int quietMs = 600) {
        Bytes got;
        uint8_t buf[4096];
        for (;;) {
            struct pollfd pfd = {link_.agentFd(), POLLIN, 0};
            if (poll(&pfd, 1, quietMs) <= 0) break;
            ssize_t n = recv(link_.agentFd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    void send(const Bytes& bytes) {
        std::string e;
        ASSERT_TRUE(link_.sendBytes(bytes, &e)) << e;
    }
    bool waitForLog(const std::string& text, int ms) {
        return waitFor([&] { return countLog(text) > 0; }, ms, 50);
    }
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(AgentE2eTest, SaysHelloAndAnswersItsVersion) {
    startAgent();  // accept() checks the 10-byte hello
    station::Reply reply;
    std::string e;
    ASSERT_TRUE(link_.transact(0, {0}, 5000, &reply, &e)) << e;
    EXPECT_EQ(reply.result, 73);
    std::string text(reply.data.begin(), reply.data.end());
    EXPECT_EQ(text.rfind("Virelkan Version: Virelkan for android 2.3.7, ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 7), " v0.3.1");
}

TEST_F(AgentE2eTest, ReplyIsTheResultAndOnlyThatManyBytes) {
    startAgent("virelkan-e2e-agent");
    struct Case {
        const char* name;
        uint8_t cmd, sub;
        Bytes reply;
    } cases[] = {
        {"five bytes", 4, 0, {5, 0, 0, 0, 1, 2, 3, 4, 5}},
        {"failure", 3, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"nothing", 0, 1, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(station::buildFrame(c.cmd, {c.sub}));
        EXPECT_EQ(collect(), c.reply);
    }
}

TEST_F(AgentE2eTest, TwoFramesInOneReadAreOneRequest) {
    startAgent("virelkan-e2e-agent");
    send(concat(station::buildFrame(0, {1}), station::buildFrame(4, {0})));
    EXPECT_EQ(collect(), (Bytes{0, 0, 0, 0}));  // the first header governs; no second reply
    EXPECT_EQ(countLog("virelkan_main(): rcv cnt = 18"), 1);
}

TEST_F(AgentE2eTest, LongFrameIsDispatchedAs2048And952) {
    startAgent();
    Bytes frame = station::buildFrame(3, Bytes(3000 - 8, 0));
    // Bytes 2048.. read as a frame of their own: command 0, sub-command 0 (the version).
    frame[2048 + 6] = 0x38;
    frame[2048 + 7] = 0;
    frame[2048 + 8] = 0;
    send(frame);
    Bytes got = collect();
    ASSERT_EQ(got.size(), 4u + 4u + 73u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 73, 0, 0, 0}));
    EXPECT_EQ(countLog("virelkan_main(): rcv cnt = 2048"), 1);
    EXPECT_EQ(countLog("virelkan_main(): rcv cnt = 952"), 1);
}

int64_t msOfDay(const std::string& logLine) {  // "MM-DD HH:MM:SS.mmm ..."
    return ((std::stoi(logLine.substr(6, 2)) * 60 + std::stoi(logLine.substr(9, 2))) * 60 +
            std::stoi(logLine.substr(12, 2))) * 1000 + std::stoi(logLine.substr(15, 3));
}

TEST_F(AgentE2eTest, DaemonHangUpMeansReconnectAtOnceThenEverySecond) {
    startAgent();
    link_.closeAgent();
    auto start = std::chrono::steady_clock::now();
    std::string e;
    ASSERT_TRUE(link_.accept(3000, &e)) << e;
    auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(back.count(), 500);

    link_.closeAgent();
    link_.closeListener();  // the daemon is gone
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    std::vector<int64_t> attempts;
    for (const auto& line : vhandset::logLines())
        if (line.find("virelkan_main(): error: sck = -1, errno = 111") != std::string::npos)
            attempts.push_back(msOfDay(line));
    ASSERT_GE(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 950);
        EXPECT_LT(attempts[i] - attempts[i - 1], 1400);
    }
    EXPECT_EQ(agent_.waitExit(0), -1);  // still running
}

TEST_F(AgentE2eTest, FirstHangUpSignalShutsDownAndServesOnSecondEndsTheProcess) {
    startAgent();
    ASSERT_EQ(kill(agent_.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitForLog("signalProcess(): On signal: 1", 3000));
    ASSERT_TRUE(waitForLog("[ test_Deinit -- ]", 3000));
    std::string held;
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_lock", &held));
    EXPECT_EQ(held, "\n");

    // Still serving: on this connection, or on the one it opened again after the interrupted poll.
    station::Reply reply;
    std::string e;
    if (!link_.transact(0, {0}, 5000, &reply, &e)) {
        ASSERT_TRUE(link_.accept(5000, &e)) << e;
        ASSERT_TRUE(link_.transact(0, {0}, 5000, &reply, &e)) << e;
    }
    EXPECT_EQ(reply.result, 73);
    EXPECT_EQ(countLog("[ test_Deinit ++ ]"), 1);

    ASSERT_EQ(kill(agent_.pid(), SIGHUP), 0);
    int status = agent_.waitExit(5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST_F(AgentE2eTest, PeerOfAnotherUserGetsNoHello) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    constexpr uid_t kNobody = 65534;
    pid_t peer = fork();
    if (peer == 0) {  // a daemon impostor running as nobody
        if (setuid(kNobody) != 0) _exit(3);
        station::AgentLink impostor;
        std::string e;
        if (!impostor.listen(&e)) _exit(4);
        bool served = impostor.accept(kAcceptMs, &e);
        _exit(served ? 1 : impostor.lastError() == station::LinkError::BadHello ? 0 : 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string e;
    ASSERT_TRUE(agent_.start(testBinary("virelkan"), root_, scope_, &e)) << e;
    int status;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: hello sent to the impostor, 2: no connection";
    bool logged = false;
    for (const auto& t : vhandset::logTexts())
        logged |= t.rfind("peerAllowed(): refused peer pid ", 0) == 0 && t.find(" uid 65534") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
