// The agent's log on a handset reached over adb: one `adb logcat` of the agent's tag kept
// running, its lines gathered as they come, so that marking before a request costs nothing and
// only a failure waits for the lines to catch up.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "station/handsets/agent_log.h"
#include "station/link/adb_client.h"

namespace station {

class AdbLogcat : public AgentLog {
public:
    AdbLogcat(AdbClient adb, std::string serial) : adb_(std::move(adb)), serial_(std::move(serial)) {}
    ~AdbLogcat() override { stop(); }
    AdbLogcat(const AdbLogcat&) = delete;
    AdbLogcat& operator=(const AdbLogcat&) = delete;

    // Starts following the handset's log (again, once the last one ended with its transport).
    bool start(std::string* why);
    void stop();
    void mark() override;
    // The agent's error lines since the mark, after the stream has been quiet a moment (the lines
    // of the failed request are on their way through adb) or a bound time has passed.
    std::vector<std::string> errorsSinceMark() override;
    // Whether a line since the mark holds text, waiting for it up to timeoutMs; false at once when
    // the stream has ended.
    bool awaitSinceMark(const std::string& text, int timeoutMs);

private:
    AdbClient adb_;
    std::string serial_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable moved_;
    std::deque<std::string> lines_;  // the newest ones, bounded
    uint64_t total_ = 0;             // lines seen since the start
    uint64_t marked_ = 0;
    bool ended_ = true;
    int64_t lastLineMs_ = 0;

    void read();
};

}  // namespace station
