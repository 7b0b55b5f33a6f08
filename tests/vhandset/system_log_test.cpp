// The handset's system log and its capture stay bounded as on a handset, and keep their form.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/trace.h"
#include "platform/log.h"
#include "station/base/regex.h"
#include "tests/support/handset_test.h"
#include "tests/support/wait_for.h"
#include "vhandset/handset.h"
#include "vhandset/log_ring.h"

namespace {

namespace fs = std::filesystem;

const std::regex kLine(R"(^(\d\d-\d\d \d\d:\d\d:\d\d)\.\d\d\d ([VDIWEF])/Virelkan\(\s*(\d+)\): (.*)$)");

// A message of about 100 bytes with its number, so that order and gaps show.
std::string numbered(int i) {
    char text[128];
    std::snprintf(text, sizeof text, "message %06d %s", i, std::string(70, 'x').c_str());
    return text;
}

std::vector<std::string> hostLines(const std::string& file) {
    std::vector<std::string> out;
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return out;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        out.push_back(line);
    }
    std::fclose(f);
    return out;
}

// The message numbers of log lines, in order; -1 for a line that is not a whole log line.
std::vector<int> numbers(const std::vector<std::string>& lines) {
    std::vector<int> out;
    std::smatch m;
    for (const auto& line : lines) {
        int n = -1;
        if (std::regex_match(line, m, kLine)) std::sscanf(m[4].str().c_str(), "message %d", &n);
        out.push_back(n);
    }
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

TEST_F(HandsetTest, TheSystemLogIsARingThatKeepsTheNewestLines) {
    const int count = static_cast<int>(3 * vhandset::kLogRingBytes / 100);
    for (int i = 0; i < count; ++i) __android_log_print(ANDROID_LOG_DEBUG, "Virelkan", "%s", numbered(i).c_str());
    std::string newer = vhandset::hostPath(vhandset::kLogFile);
    uintmax_t kept = fs::file_size(newer) + fs::file_size(newer + vhandset::kLogOlderSuffix);
    EXPECT_LE(kept, vhandset::kLogRingBytes);
    EXPECT_GE(kept, vhandset::kLogRingBytes / 2);
    std::vector<int> got = numbers(vhandset::logLines());
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.front(), 0);  // the oldest went
    EXPECT_EQ(got, range(got.front(), count));  // whole lines, none lost or doubled in what is kept
}

TEST_F(HandsetTest, EachLineCarriesTheMomentAndTheProcessThatLoggedIt) {
    // The clock the log reads: time() reads the kernel's coarse clock, which can still name the
    // last second for a tick after the log's clock has passed into the next.
    auto clock = [] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm tm;
        localtime_r(&now.tv_sec, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &tm);
        return std::string(text);
    };
    std::string before = clock();
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "first\nsecond");
    std::string after = clock();
    usleep(1100 * 1000);  // into the next second: the date and time are formatted again
    std::string later = clock();
    __android_log_print(ANDROID_LOG_WARN, "Virelkan", "third");
    pid_t child = fork();
    if (child == 0) {
        __android_log_print(ANDROID_LOG_ERROR, "Virelkan", "from the child");
        _exit(0);
    }
    waitpid(child, nullptr, 0);

    auto lines = vhandset::logLines();
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m[4];
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::regex_match(lines[i], m[i], kLine)) << lines[i];
    EXPECT_EQ(m[0][4], "first");
    EXPECT_EQ(m[1][4], "second");
    EXPECT_EQ(lines[0].substr(0, lines[0].find("): ")), lines[1].substr(0, lines[1].find("): ")));
    EXPECT_TRUE(m[0][1] == before || m[0][1] == after) << m[0][1];
    EXPECT_NE(m[2][1], m[0][1]);
    EXPECT_EQ(m[2][1], later);
    EXPECT_EQ(m[2][2], "W");
    EXPECT_EQ(m[0][3], std::to_string(getpid()));
    EXPECT_EQ(m[3][3], std::to_string(child));
}

// A log kept from before goes on where its text ends, and its text ends at the first NUL.
TEST_F(HandsetTest, TheLogGoesOnWhereAKeptLogsTextEnds) {
    ASSERT_TRUE(vhandset::writeFile(vhandset::kLogFile, "12-20 10:00:00.000 I/Virelkan(  1): kept\n"));
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "new");
    auto texts = vhandset::logTexts();
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", "new"}));
    EXPECT_EQ(fs::file_size(vhandset::hostPath(vhandset::kLogFile)), vhandset::kLogHalfBytes);  // room set aside
}

// Processes that share a handset share its log: neither loses nor tears the other's lines, also
// while the ring turns under both, and one killed while it held the log's lock does not stop it.
TEST_F(HandsetTest, ProcessesShareTheLogAndADeadWriterDoesNotStopIt) {
    const int each = static_cast<int>(vhandset::kLogHalfBytes * 3 / 4 / 100);  // the ring turns while both write
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < each; ++i) __android_log_print(ANDROID_LOG_DEBUG, "Virelkan", "%s", numbered(2 * i + 1).c_str());
        _exit(0);
    }
    for (int i = 0; i < each; ++i) __android_log_print(ANDROID_LOG_DEBUG, "Virelkan", "%s", numbered(2 * i).c_str());
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<int> got = numbers(vhandset::logLines());
    EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0) << "a torn line";
    std::vector<int> evens, odds;
    for (int n : got) (n % 2 ? odds : evens).push_back(n);
    ASSERT_FALSE(evens.empty());
    ASSERT_FALSE(odds.empty());
    EXPECT_TRUE(std::is_sorted(evens.begin(), evens.end()));
    EXPECT_TRUE(std::is_sorted(odds.begin(), odds.end()));
    EXPECT_EQ(evens.back(), 2 * (each - 1));
    EXPECT_EQ(odds.back(), 2 * (each - 1) + 1);

    // A writer that dies holding the lock: the next one takes it over after a short wait.
    vhandset::LogShared* shared = vhandset::mapLogShared(root_);
    ASSERT_NE(shared, nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        vhandset::logLock(shared, static_cast<uint32_t>(getpid()));
        _exit(0);
    }
    waitpid(holder, nullptr, 0);
    auto t0 = std::chrono::steady_clock::now();
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "after the dead writer");
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(vhandset::logTexts().back(), "after the dead writer");
    vhandset::unmapLogShared(shared);
}

// Whatever the lock word says, a holder that is not a live writer of this log never blocks one
// for long: a process that is not a writer (init, a reused number), a zombie, garbage.
TEST_F(HandsetTest, ALockWordThatNamesNoLiveWriterIsTakenOver) {
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "before");
    vhandset::LogShared* shared = vhandset::mapLogShared(root_);
    ASSERT_NE(shared, nullptr);
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    pid_t sleeper = fork();  // alive, but it never mapped this log
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    ASSERT_TRUE(waitFor([&] {
        char state = 0;
        FILE* f = std::fopen(("/proc/" + std::to_string(zombie) + "/stat").c_str(), "r");
        if (f) std::fscanf(f, "%*d %*s %c", &state), std::fclose(f);
        return state == 'Z';
    }, 2000));
    const struct {
        const char* name;
        uint32_t word;
    } cases[] = {
        {"init", 1u},
        {"init_with_waiters", 1u | 0x80000000u},
        {"zombie", static_cast<uint32_t>(zombie)},
        {"not_a_writer", static_cast<uint32_t>(sleeper) | 0x80000000u},
        {"waiters_mark_alone", 0x80000000u},
        {"garbage", 0x7ffffff0u},
        {"the_writer_itself", 0},  // its own number, left from a process that had it before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared->lock.store(c.word);
        // In a child, so that a writer that waits for ever fails the case instead of the run.
        auto t0 = std::chrono::steady_clock::now();
        pid_t writer = fork();
        if (writer == 0) {
            if (c.word == 0) shared->lock.store(static_cast<uint32_t>(getpid()));
            __android_log_print(ANDROID_LOG_INFO, "Virelkan", "after %s", c.name);
            _exit(0);
        }
        int status = -1;
        bool ended = waitFor([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, 3000);
        if (!ended) ::kill(writer, SIGKILL), ::waitpid(writer, nullptr, 0);
        EXPECT_TRUE(ended) << "the writer waited for the lock";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
        EXPECT_EQ(vhandset::logTexts().back(), std::string("after ") + c.name);
        EXPECT_EQ(shared->lock.load(), 0u);
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
    vhandset::unmapLogShared(shared);
}

// A person who clears the log (": > dev/log/main", or its shared state cut short) clears it; the
// writer goes on, in a fresh half, and so does every later message.
TEST_F(HandsetTest, ClearingTheLogWhileItIsWrittenClearsIt) {
    const struct {
        const char* name;
        const char* suffix;
        std::vector<std::string> kept;  // what is left of "before" besides the new lines
    } cases[] = {
        {"newer_half", "", {}},
        {"shared_state", vhandset::kLogStateSuffix, {"before"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t writer = fork();
        if (writer == 0) {
            __android_log_print(ANDROID_LOG_INFO, "Virelkan", "before");
            if (::truncate(vhandset::hostPath((std::string(vhandset::kLogFile) + c.suffix).c_str()).c_str(), 0) != 0)
                _exit(2);
            __android_log_print(ANDROID_LOG_INFO, "Virelkan", "after");
            __android_log_print(ANDROID_LOG_INFO, "Virelkan", "and on");
            _exit(0);
        }
        int status = -1;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended with " << status;
        std::vector<std::string> expected = c.kept;
        expected.push_back("after");
        expected.push_back("and on");
        EXPECT_EQ(vhandset::logTexts(), expected);
        ::truncate(vhandset::hostPath(vhandset::kLogFile).c_str(), 0);  // the next case starts empty
        __android_log_print(ANDROID_LOG_INFO, "Virelkan", "between");
        ::truncate(vhandset::hostPath(vhandset::kLogFile).c_str(), 0);
    }
}

// The logcat stand-in as the agent runs it, following a stand-in for the agent's process.
class CaptureTest : public HandsetTest {
protected:
    void TearDown() override {
        if (agent_ > 0) ::kill(agent_, SIGKILL), ::waitpid(agent_, nullptr, 0);
        if (logcat_ > 0) ::kill(logcat_, SIGKILL), ::waitpid(logcat_, nullptr, 0);
        HandsetTest::TearDown();
    }
    void startLogcat(const std::vector<std::string>& options) {
        agent_ = fork();
        if (agent_ == 0) {
            pause();
            _exit(0);
        }
        std::string program = VIRELKAN_LOGCAT_PROGRAM;  // a PC program, also beside a cross tree
        logcat_ = fork();
        if (logcat_ == 0) {
            setenv("VIRELKAN_ROOT", root_.c_str(), 1);
            setenv("VIRELKAN_AGENT_PID", std::to_string(agent_).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& o : options) argv.push_back(const_cast<char*>(o.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    // logcat's wait status once it has ended within ms, else -1.
    int logcatEnded(int ms) {
        int status = -1;
        if (!waitFor([&] { return ::waitpid(logcat_, &status, WNOHANG) == logcat_; }, ms)) return -1;
        logcat_ = -1;
        return status;
    }
    pid_t agent_ = -1, logcat_ = -1;
};

TEST_F(CaptureTest, RotatesAtWholeLinesLikeLogcatAndEndsWithTheAgent) {
    std::string capture = root_ + "/data/capture.log";
    startLogcat({"-v", "time", "-f", capture, "-r", "1", "-n", "2"});
    const int count = 100;
    for (int i = 0; i < count; ++i) __android_log_print(ANDROID_LOG_DEBUG, "Virelkan", "%s", numbered(i).c_str());
    auto last = [&] {
        auto got = numbers(hostLines(capture));
        return !got.empty() && got.back() == count - 1;
    };
    ASSERT_TRUE(waitFor(last, 5000)) << "the capture never got the last line";

    std::vector<int> kept;
    for (const char* suffix : {".2", ".1", ""}) {
        std::string file = capture + suffix;
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), 1024u) << file;
        auto got = numbers(hostLines(file));
        kept.insert(kept.end(), got.begin(), got.end());
    }
    EXPECT_FALSE(fs::exists(capture + ".3"));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, range(kept.front(), count));  // the newest lines, each whole, in order

    ::kill(agent_, SIGKILL);
    ::waitpid(agent_, nullptr, 0);
    agent_ = -1;
    int status = logcatEnded(2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The older half links to a file outside the root: the capture copies none of its text.
TEST_F(CaptureTest, TheCaptureReadsNothingThroughALinkOutOfTheRoot) {
    std::string outside = root_ + "-outside";
    FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("12-20 10:00:00.000 I/Outside(  1): outside text\n", f);
    std::fclose(f);
    fs::create_directories(root_ + "/dev/log");
    ASSERT_EQ(::symlink(("../../../" + fs::path(outside).filename().string()).c_str(),
                        (root_ + "/dev/log/main.1").c_str()),
              0);
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "inside");
    std::string capture = root_ + "/data/capture.log";
    startLogcat({"-v", "time", "-f", capture});
    auto inside = [&] {
        for (const auto& l : hostLines(capture))
            if (l.find("inside") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(inside, 5000));
    for (const auto& l : hostLines(capture)) EXPECT_EQ(l.find("outside"), std::string::npos) << l;
    fs::remove(outside);
}

// The capture goes on after the log was cleared under it, and after its shared state was.
TEST_F(CaptureTest, TheCaptureGoesOnAfterTheLogIsCleared) {
    std::string capture = root_ + "/data/capture.log";
    __android_log_print(ANDROID_LOG_INFO, "Virelkan", "first");
    startLogcat({"-v", "time", "-f", capture});
    auto captured = [&](const std::string& text) {
        return waitFor([&] {
            for (const auto& l : hostLines(capture))
                if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
            return false;
        }, 5000);
    };
    ASSERT_TRUE(captured("): first"));
    for (const char* suffix : {"", vhandset::kLogStateSuffix}) {
        SCOPED_TRACE(suffix);
        ASSERT_EQ(::truncate(vhandset::hostPath((std::string(vhandset::kLogFile) + suffix).c_str()).c_str(), 0), 0);
        usleep(200 * 1000);  // the capture looks at the cleared file
        std::string text = std::string("after clearing main") + suffix;
        __android_log_print(ANDROID_LOG_INFO, "Virelkan", "%s", text.c_str());
        EXPECT_TRUE(captured("): " + text));
    }
    int status = -1;
    EXPECT_EQ(::waitpid(logcat_, &status, WNOHANG), 0) << "the capture ended with " << status;
}

TEST_F(CaptureTest, BadOptionsAreRefusedWithUsage) {
    startLogcat({"-v", "time", "-f", root_ + "/data/capture.log", "-r", "0"});
    int status = logcatEnded(2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// The agent's own capture command keeps every line while the ring turns under it.
TEST_F(HandsetTest, TheCaptureFollowsTheLogAcrossTurnsOfTheRing) {
    logcatCapture(LOGCAT_CAPTURE_PATH);
    ASSERT_TRUE(waitFor([] { return vhandset::records("shell").size() == 2; }, 5000));
    const int count = static_cast<int>(vhandset::kLogRingBytes * 5 / 4 / 100);  // the ring turns three times
    for (int i = 0; i < count; ++i) {
        __android_log_print(ANDROID_LOG_DEBUG, "Virelkan", "%s", numbered(i).c_str());
        if (i % 100 == 99) usleep(20 * 1000);  // an agent's pace, not a flood
    }
    std::string capture = vhandset::hostPath(LOGCAT_CAPTURE_PATH);
    auto last = [&] {
        auto got = numbers(hostLines(capture));
        return !got.empty() && got.back() == count - 1;
    };
    ASSERT_TRUE(waitFor(last, 5000)) << "the capture never got the last line";
    std::vector<int> got;
    for (const char* suffix : {".4", ".3", ".2", ".1", ""}) {  // it rotates too, oldest file first
        auto part = numbers(hostLines(capture + suffix));
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, range(0, count));
}

}  // namespace
