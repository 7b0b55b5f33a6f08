// The timed receive and write steps of the connection loop, on a local socket pair.
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/connection.h"
#include "tests/support/agent_test.h"
#include "tests/support/log_checks.h"

namespace {

// Runs asynRead and asynWrite on one end of a Unix stream socket pair while the test plays the
// peer on the other. The end under test is fds_[0]; the peer, fds_[1], writes, closes, half-closes
// or stays idle to bring about each outcome. Results are judged by the returned count, the exact
// log lines and, for the waits, the elapsed time.
class ConnectionStepTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    }
    void TearDown() override {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
        AgentTest::TearDown();
    }
    // -1 marks an end that is not open. A test that closes the peer early must put -1 back, or
    // TearDown would close that number a second time.
    int fds_[2] = {-1, -1};
    uint8_t buf_[2048];
};

TEST_F(ConnectionStepTest, ReadGivesWhatArrivedUpToTheSize) {
    std::vector<uint8_t> sent(3000, 7);
    ASSERT_EQ(write(fds_[1], sent.data(), sent.size()), 3000);
    EXPECT_EQ(asynRead(fds_[0], buf_, 2048, 1000), 2048);
    // The first read is capped at the buffer size and the rest stays in the stream: 3000 - 2048 =
    // 952.
    EXPECT_EQ(asynRead(fds_[0], buf_, 2048, 1000), 952);
    EXPECT_EQ(vhandset::logTexts(), (std::vector<std::string>{"asynRead(): read 2048 bytes", "asynRead(): read 952 bytes"}));
}

TEST_F(ConnectionStepTest, SilenceIsATimeOutNotAFailure) {
    int64_t start = vhandset::monotonicMs();
    EXPECT_EQ(asynRead(fds_[0], buf_, 2048, 300), 0);
    // 10 ms below the wait, to allow for clock rounding.
    EXPECT_GE(vhandset::monotonicMs() - start, 290);
    EXPECT_EQ(vhandset::logTexts(), std::vector<std::string>{"poll() timeout: 300 ms"});
}

TEST_F(ConnectionStepTest, HangUpIsAFailureWithItsRevents) {
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(asynRead(fds_[0], buf_, 2048, 1000), -1);
    auto texts = vhandset::logTexts();
    ASSERT_EQ(texts.size(), 1u);
    // Only the start is compared, so the bits of the mask stay open.
    EXPECT_EQ(texts[0].rfind("asynRead(): poll() returned  success (1), but with an unexpected revents bitmask: 0x", 0), 0u)
        << texts[0];
}

TEST_F(ConnectionStepTest, EndOfStreamIsALostConnection) {
    ASSERT_EQ(shutdown(fds_[1], SHUT_WR), 0);  // poll reports readable, not hung up
    // The result must be negative here, because 0 already tells the caller that nothing came in
    // time.
    EXPECT_LT(asynRead(fds_[0], buf_, 2048, 1000), 0);
    EXPECT_EQ(vhandset::logTexts(), std::vector<std::string>{"asynRead(): read 0 bytes"});
}

TEST_F(ConnectionStepTest, WriteToAHungUpPeerFailsWithoutEndingTheProcess) {
    // By default SIGPIPE would end the whole test process before asynWrite could return an error.
    signal(SIGPIPE, SIG_IGN);  // as the loop sets it before it connects
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_LT(asynWrite(fds_[0], "abcd", 4, 1000), 0);
}

TEST_F(ConnectionStepTest, WriteSendsEverythingWhenThereIsRoom) {
    EXPECT_EQ(asynWrite(fds_[0], "abcd", 4, 1000), 4);
    char got[4];
    ASSERT_EQ(read(fds_[1], got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
    EXPECT_EQ(vhandset::logTexts(), std::vector<std::string>{"asynWrite(): write 4 bytes"});
}

// A descriptor that takes part of a write (here a non-blocking one with a small buffer) gets the
// rest within the same wait.
TEST_F(ConnectionStepTest, ShortWritesAreCompletedWithinTheWait) {
    int small = 4096;
    ASSERT_EQ(setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Non-blocking, so that a write takes what fits and returns short instead of waiting inside
    // write().
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<uint8_t> sent(100000);
    // The pattern repeats only every 256 bytes, so a lost or repeated 1000-byte piece shifts it
    // and the comparison fails.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t piece[1000];
        while (got.size() < sent.size()) {
            ssize_t n = read(fds_[1], piece, sizeof piece);
            if (n <= 0) break;
            got.insert(got.end(), piece, piece + n);
            // The slow reader keeps the buffer full: 100000 bytes need at least 100 reads, so at
            // least 100 ms, well within the 3000 ms wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int written = asynWrite(fds_[0], sent.data(), static_cast<int>(sent.size()), 3000);
    // The reader fills got without a lock, so it may be compared only after the join.
    reader.join();
    EXPECT_EQ(written, static_cast<int>(sent.size()));
    EXPECT_EQ(got, sent);
}

TEST_F(ConnectionStepTest, WriteThatCannotFinishStopsAtTheWaitWithWhatWentOut) {
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<uint8_t> sent(4 * 1024 * 1024);  // far more than the socket holds; nobody reads
    int64_t start = vhandset::monotonicMs();
    int written = asynWrite(fds_[0], sent.data(), static_cast<int>(sent.size()), 300);
    int64_t took = vhandset::monotonicMs() - start;
    // A partial write returns the count that went out, not -1.
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(sent.size()));
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(countLog("poll() timeout: 300 ms"), 1);
}

}  // namespace
