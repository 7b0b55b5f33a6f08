// The virtual handset's logcat: copies the handset's system log to a file (rotated as logcat -r/-n
// does) or to its output, and follows it for as long as the agent that started it lives, or its
// reader reads; -d copies what is there and ends; -s keeps the lines of the tags named.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/unique_handle.h"
#include "vhandset/log_ring.h"
#include "vhandset/paths.h"

namespace {

// Without -r/-n the capture still stays bounded: these many KiB a file, these many older files.
constexpr long kDefaultRotateKb = 256;
constexpr long kDefaultRotations = 4;
constexpr long kMaxRotateKb = 1 << 20;
constexpr long kMaxRotations = 99;
// After each wake the copy lets a burst of lines gather, so a busy agent wakes it at most about
// twenty times a second instead of once a line; the capture trails the log by at most this.
constexpr int kGatherMs = 50;

int usage(const char* why) {
    std::fprintf(stderr,
                 "logcat: %s\nusage: logcat [-v time] [-f FILE [-r KBYTES] [-n COUNT]] [-d] [-s TAG...]   (run on a "
                 "virtual handset; VIRELKAN_ROOT names the handset)\n",
                 why);
    return 2;
}

bool number(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The capture file, cut at whole lines into FILE, FILE.1 ... FILE.N (the oldest).
// Without a file, the lines go to the output, never cut.
class Capture {
public:
    Capture(std::string path, size_t limit, long rotations) : path_(std::move(path)), limit_(limit), rotations_(rotations) {}

    bool open() {
        if (path_.empty()) {
            fd_ = STDOUT_FILENO;
            limit_ = SIZE_MAX;
            return true;
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct ::stat st;
        size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
        return fd_ >= 0;
    }

    bool put(const char* data, size_t n) {
        while (n > 0) {
            size_t room = size_ < limit_ ? limit_ - size_ : 0;
            size_t take = n;
            if (n > room) {
                const void* nl = room ? ::memrchr(data, '\n', room) : nullptr;
                take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : (size_ == 0 ? room : 0);
            }
            if (take > 0 && !writeAll(fd_, data, take)) return false;
            size_ += take;
            data += take;
            n -= take;
            if (n > 0 && !rotate()) return false;
        }
        return true;
    }

private:
    bool rotate() {
        ::close(fd_);
        for (long i = rotations_ - 1; i >= 1; --i)
            ::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
        ::rename(path_.c_str(), (path_ + ".1").c_str());
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        size_ = 0;
        return fd_ >= 0;
    }

    std::string path_;
    size_t limit_;
    long rotations_;
    int fd_ = -1;
    size_t size_ = 0;
};

// Passes on whole lines of the tags asked for (all lines when none are), in logcat's time form
// "MM-DD HH:MM:SS.mmm P/TAG(  PID): message"; a line's start waits here for its end.
class TagFilter {
public:
    TagFilter(Capture* capture, std::vector<std::string> tags) : capture_(capture), tags_(std::move(tags)) {}

    bool put(const char* data, size_t n) {
        if (tags_.empty()) return capture_->put(data, n);
        pending_.append(data, n);
        size_t start = 0;
        for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
            if (wanted(start, end) && !capture_->put(pending_.data() + start, end + 1 - start)) return false;
            start = end + 1;
        }
        pending_.erase(0, start);
        return true;
    }

private:
    bool wanted(size_t start, size_t end) const {
        size_t slash = pending_.find('/', start);
        size_t open = slash < end ? pending_.find('(', slash) : std::string::npos;
        if (open == std::string::npos || open > end) return false;
        for (const auto& tag : tags_)
            if (pending_.compare(slash + 1, open - slash - 1, tag) == 0) return true;
        return false;
    }

    Capture* capture_;
    std::vector<std::string> tags_;
    std::string pending_;
};

// Copies a half's text from *at up to `until` (or to its end when until is SIZE_MAX), moving *at;
// false when the capture cannot be written.
bool copyHalf(int src, size_t* at, size_t until, TagFilter* capture) {
    return vhandset::readLogText(src, at, until, [capture](const char* text, size_t n) { return capture->put(text, n); });
}

// A half of the log for reading, found as every handset path is; -1 when there is none.
int openHalf(const char* root, const char* suffix) {
    std::string host;
    return vhandset::logFile(root, suffix, true, &host) ? vhandset::openLogText(host) : -1;
}

// Watches the agent's end and wakes the follower for its last pass.
struct AgentWatch {
    int pidfd;
    std::atomic<vhandset::LogShared*> shared;
    std::atomic<bool> gone{false};
};

void* watchAgent(void* arg) {
    auto* w = static_cast<AgentWatch*>(arg);
    struct pollfd fd = {w->pidfd, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    w->gone = true;
    vhandset::logWakeAll(w->shared.load());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = nullptr;
    long rotateKb = kDefaultRotateKb, rotations = kDefaultRotations;
    bool dump = false;
    std::vector<std::string> tags;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-v") && i + 1 < argc) {
            if (std::strcmp(argv[++i], "time") != 0) return usage("only -v time: the handset's log is kept in this form");
        } else if (!std::strcmp(argv[i], "-f") && i + 1 < argc) {
            out = argv[++i];
        } else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
            if (!number(argv[++i], 1, kMaxRotateKb, &rotateKb)) return usage("-r takes 1 to 1048576 kilobytes");
        } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            if (!number(argv[++i], 1, kMaxRotations, &rotations)) return usage("-n takes 1 to 99 files");
        } else if (!std::strcmp(argv[i], "-d")) {
            dump = true;
        } else if (!std::strcmp(argv[i], "-s") && i + 1 < argc && argv[i + 1][0] != '-') {
            // TAG, or TAG:V / TAG:* (every priority): the only filters this log is read with.
            for (; i + 1 < argc && argv[i + 1][0] != '-'; ++i) {
                std::string filter = argv[i + 1];
                size_t colon = filter.find(':');
                if (colon != std::string::npos && filter.compare(colon, std::string::npos, ":V") != 0 &&
                    filter.compare(colon, std::string::npos, ":*") != 0)
                    return usage("-s takes TAG, TAG:V or TAG:*");
                tags.push_back(filter.substr(0, colon));
            }
        } else {
            return usage("unknown option");
        }
    }
    const char* root = std::getenv("VIRELKAN_ROOT");
    if (root == nullptr || *root == '\0') return usage("VIRELKAN_ROOT is not set");

    std::string dir;
    if (!vhandset::resolveInRoot(root, vhandset::kLogDir, true, &dir)) {
        std::fprintf(stderr, "logcat: the handset's log %s cannot be reached: %s\n", vhandset::kLogFile,
                     std::strerror(errno));
        return 1;
    }
    ::mkdir(dir.c_str(), 0755);
    vhandset::LogShared* shared = vhandset::mapLogShared(root);
    if (shared == nullptr) {
        std::fprintf(stderr, "logcat: cannot follow %s: %s\n", vhandset::kLogFile, std::strerror(errno));
        return 1;
    }

    Capture file(out ? out : "", static_cast<size_t>(rotateKb) * 1024, rotations);
    if (!file.open()) {
        std::fprintf(stderr, "logcat: cannot open %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    TagFilter capture(&file, tags);

    // The agent's end is seen through a process descriptor, so following costs nothing per line.
    const char* agent = std::getenv("VIRELKAN_AGENT_PID");
    long agentPid = 0;
    if (agent && !number(agent, 1, INT_MAX, &agentPid)) agentPid = 0;
    AgentWatch watch;
    watch.shared = shared;
    watch.pidfd = agentPid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(agentPid), 0)) : -1;
    if (agentPid > 0 && watch.pidfd < 0 && errno == ESRCH) watch.gone = true;
    pthread_t watcher;
    if (watch.pidfd >= 0 && pthread_create(&watcher, nullptr, watchAgent, &watch) != 0) {
        std::fprintf(stderr, "logcat: cannot watch the agent: %s\n", std::strerror(errno));
        return 1;
    }

    // As logcat does, the ring's older half first, then the newer one, then what follows. The
    // writers count each message in the shared state; between bursts the follower sleeps on that
    // count, so an idle agent wakes nobody and a busy one wakes it once a gathering.
    UniqueFd older(openHalf(root, vhandset::kLogOlderSuffix));
    size_t olderAt = 0;
    if (older && !copyHalf(older.get(), &olderAt, SIZE_MAX, &capture)) return 1;
    older.reset();
    int src = -1;
    uint32_t turns = 0;
    size_t at = 0;
    for (;;) {
        if (vhandset::logMappingLost(shared)) {
            // The shared state was cut short under us: follow the one set up again. The lost
            // mapping stays (private zeros now), since the watcher may still wake it.
            vhandset::LogShared* again = vhandset::mapLogShared(root);
            if (again == nullptr) {
                std::fprintf(stderr, "logcat: cannot follow %s: %s\n", vhandset::kLogFile, std::strerror(errno));
                return 1;
            }
            shared = again;
            watch.shared = again;
            // Set up again from the newer half's text, which is the one being copied: go on in it.
            turns = vhandset::logTurns(shared->position.load(std::memory_order_acquire));
        }
        uint32_t seen = shared->written.load();
        uint32_t position = shared->position.load(std::memory_order_acquire);
        if (src >= 0 && vhandset::logTurns(position) != turns) {
            // The ring turned: our half is the older one now; finish it, then take the new one.
            if (!copyHalf(src, &at, SIZE_MAX, &capture)) return 1;
            ::close(src);
            src = -1;
        }
        if (src < 0) {
            src = openHalf(root, "");
            // Opened after the position was read: a turn in between shows in the turn count (the
            // length alone moves with every message, which is no reason to open it again).
            if (src >= 0 && vhandset::logTurns(shared->position.load(std::memory_order_acquire)) !=
                                vhandset::logTurns(position)) {
                ::close(src);
                src = -1;
                continue;
            }
            turns = vhandset::logTurns(position);
            at = 0;
        }
        if (src >= 0 && !copyHalf(src, &at, vhandset::logUsed(position), &capture)) return 1;
        if (dump) return 0;
        if (watch.gone) {
            // The agent's end is what stops the watcher too: it is done, or about to be.
            if (watch.pidfd >= 0) pthread_join(watcher, nullptr);
            return 0;
        }
        // Let a burst of lines gather before the next look; a reader at the other end of the output
        // (adb logcat) is waiting for them, so there they go at once.
        struct pollfd end = {watch.pidfd, POLLIN, 0};
        int gatherMs = out ? kGatherMs : 0;
        if (watch.pidfd >= 0 ? ::poll(&end, 1, gatherMs) > 0 : (::usleep(gatherMs * 1000), false)) {
            watch.gone = true;  // one more pass copies its last lines
            continue;
        }
        if (shared->written.load() == seen) vhandset::logSleep(shared, seen);
    }
}
