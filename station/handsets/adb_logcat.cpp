// The agent's log over adb: adb logcat of the agent's tag, followed in a thread of its own.
#include "station/handsets/adb_logcat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <unistd.h>

#include "station/handsets/failure_detail.h"

namespace station {
namespace {

constexpr const char* AGENT_LOG_TAG = "Virelkan";
constexpr size_t KEPT_LINES = 4096;      // far more than one request writes
// The agent wrote a request's lines before its reply, so once the reply is in they are on their
// way through logcat and adb only: no new line for this long and they are in.
constexpr int QUIET_MS = 40;
constexpr int CATCH_UP_MS = 1000;        // but never wait longer than this for them
constexpr size_t LOGCAT_READ_CHUNK = 4096;
// The agent's connection loop logs this as it takes a request in: a request's own lines follow
// it. Lines of the request before that come through adb late and stand in front of it.
constexpr const char* REQUEST_TAKEN = "(): rcv cnt = ";

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool AdbLogcat::start(std::string* why) {
    stop();
    fd_ = startReading(adb_.command(serial_, {"logcat", "-v", "time", "-s", AGENT_LOG_TAG}), &pid_);
    if (fd_ < 0) {
        *why = "cannot start adb logcat on " + serial_;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = false;
        lastLineMs_ = nowMs();
    }
    reader_ = std::thread([this] { read(); });
    return true;
}

void AdbLogcat::stop() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    endReading(pid_, fd_);
    pid_ = -1;
    fd_ = -1;
}

void AdbLogcat::read() {
    std::string partial;
    char buf[LOGCAT_READ_CHUNK];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> g(lock_);
        if (n <= 0) {
            ended_ = true;
            moved_.notify_all();
            return;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
            lines_.push_back(partial.substr(start, nl + 1 - start));
            if (lines_.size() > KEPT_LINES) lines_.pop_front();
            ++total_;
            start = nl + 1;
        }
        partial.erase(0, start);
        lastLineMs_ = nowMs();
        moved_.notify_all();
    }
}

void AdbLogcat::mark() {
    bool ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        ended = ended_;
    }
    std::string why;
    if (ended) start(&why);  // the last stream went with a transport that dropped
    std::lock_guard<std::mutex> g(lock_);
    marked_ = total_;
}

std::vector<std::string> AdbLogcat::errorsSinceMark() {
    std::unique_lock<std::mutex> g(lock_);
    int64_t asked = nowMs(), until = asked + CATCH_UP_MS;
    while (!ended_ && nowMs() < until && nowMs() - std::max(lastLineMs_, asked) < QUIET_MS)
        moved_.wait_for(g, std::chrono::milliseconds(QUIET_MS));
    // The newest lines are kept: when more came than that, the first of them are gone.
    uint64_t since = total_ - marked_;
    size_t take = static_cast<size_t>(std::min<uint64_t>(since, lines_.size()));
    std::string text;
    bool taken = false;  // a request that never reached the agent has no lines of its own
    for (size_t i = lines_.size() - take; i < lines_.size(); ++i) {
        if (taken) text += lines_[i];
        taken = taken || lines_[i].find(REQUEST_TAKEN) != std::string::npos;
    }
    return agentErrorLines(text);
}

bool AdbLogcat::awaitSinceMark(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(total_ - marked_, lines_.size()));
        for (size_t i = lines_.size() - take; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return true;
        if (ended_ || std::chrono::steady_clock::now() >= until) return false;
        moved_.wait_until(g, until);
    }
}

}  // namespace station
