// The real agent process against the station's end of the real socket: hello, replies,
// framing by reads, reconnection, signals and the peer check.
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "station/link/agent_link.h"
#include "vhandset/test_driver.h"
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
    // Bounds for a starved machine: the signal thread was just started when the hello came, and
    // a TSan run with every processor busy once did not log it within 3 s.
    ASSERT_TRUE(waitForLog("signalProcess(): On signal: 1", 10000));
    ASSERT_TRUE(waitForLog("[ test_Deinit -- ]", 10000));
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

// A signal that arrives while a handler runs is acted on at once, not when the loop comes round:
// a second one in that window then finds the shut-down done.
TEST_F(AgentE2eTest, HangUpDuringAHandlerShutsDownBeforeTheHandlerEnds) {
    startAgent();
    ASSERT_TRUE(vhandset::driver::loaded());
    send(station::buildFrame(18, {2}));  // the charger check samples its current for 500 ms
    ASSERT_TRUE(waitForLog("[ batGetRealTimeCurrent ++ ]", 3000));
    ASSERT_EQ(kill(agent_.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitForLog("[ test_Deinit -- ]", 2000));
    EXPECT_EQ(countLog("[ testCharger -- ]"), 0);  // the handler still runs
    EXPECT_EQ(countLog("signalProcess(): On signal: 1"), 1);
    std::string held;
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_lock", &held));
    EXPECT_EQ(held, "\n");
    EXPECT_FALSE(vhandset::driver::loaded());

    ASSERT_EQ(kill(agent_.pid(), SIGHUP), 0);
    int status = agent_.waitExit(5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

// A result the daemon does not take within its wait is not followed by its response on the same
// stream: the agent drops the connection, and the daemon never reads a reply out of step.
TEST_F(AgentE2eTest, ResultThatCannotBeWrittenDropsTheConnection) {
    startAgent();
    Bytes chunk = station::buildFrame(0, {0});  // one read, one version reply of 4 + 73 bytes
    chunk.resize(2048, 0);
    int fd = link_.agentFd();
    bool timedOut = false;
    for (int i = 0; i < 20000 && !timedOut; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            int err = errno;
            // The agent may give up and drop the connection between two looks at its log.
            ASSERT_TRUE(err == EAGAIN || err == EPIPE || err == ECONNRESET) << strerror(err);
            if (err != EAGAIN) {
                timedOut = waitForLog("poll() timeout: 3000 ms", 2000);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            timedOut = countLog("poll() timeout: 3000 ms") > 0;
        }
    }
    ASSERT_TRUE(timedOut) << "the agent's replies never filled the socket";

    Bytes got;
    bool ended = false;
    uint8_t buf[4096];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 6000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = n == 0 || errno == ECONNRESET;  // reset: the agent left requests unread
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(ended) << "the connection stayed open after the abandoned reply";
    ASSERT_EQ(got.size() % 77, 0u) << got.size();
    for (size_t off = 0; off < got.size(); off += 77)
        ASSERT_EQ(Bytes(got.begin() + off, got.begin() + off + 4), (Bytes{73, 0, 0, 0})) << off;
    EXPECT_EQ(countLog("poll() timeout: 4000 ms"), 0);  // no response after the lost result

    std::string e;
    ASSERT_TRUE(link_.accept(5000, &e)) << e;
    EXPECT_EQ(ask(0, {0}).result, 73);
}

// A daemon that closes only its sending side ends the stream: the agent reconnects instead of
// polling the finished stream again and again.
TEST_F(AgentE2eTest, HalfClosedPeerIsALostConnection) {
    startAgent();
    ASSERT_EQ(::shutdown(link_.agentFd(), SHUT_WR), 0);
    // The agent connects again on its own, while this end still holds the old connection open.
    EXPECT_TRUE(waitFor([] { return countLog("virelkan_main(): aha, im connect to server.") == 2; }, 3000));
    std::string e;
    ASSERT_TRUE(link_.accept(3000, &e)) << e;
    EXPECT_EQ(ask(0, {0}).result, 73);
    EXPECT_EQ(countLog("asynRead(): read 0 bytes"), 1);
}

// The byte behind an empty payload is the previous frame's: acting on it would take a driver
// reference that nothing drops, and the module would outlive the shut-down.
TEST_F(AgentE2eTest, EmptyPayloadAfterMipiOnIsRefusedAndTheModuleStillUnloads) {
    startAgent();
    EXPECT_EQ(ask(2, {0x11}).result, 0);  // MIPI on holds a reference until off
    EXPECT_EQ(ask(2, {}).result, -1);
    EXPECT_EQ(countLog("testLCD(): short payload: 0 bytes, need 1"), 1);
    EXPECT_EQ(ask(2, {0x12}).result, 0);
    ASSERT_EQ(kill(agent_.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitForLog("[ test_Deinit -- ]", 3000));
    EXPECT_TRUE(waitFor([] { return !vhandset::driver::loaded(); }, 2000));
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
