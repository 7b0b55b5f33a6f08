// The virtual handset's logcat: copies the handset's system log to a file and follows it for as
// long as the agent that started it lives, rotating the file as logcat -r/-n does.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vhandset/log_ring.h"
#include "vhandset/paths.h"

namespace {

constexpr size_t kCopyChunk = 16384;
// Without -r/-n the capture still stays bounded: these many KiB a file, these many older files.
constexpr long kDefaultRotateKb = 256;
constexpr long kDefaultRotations = 4;
constexpr long kMaxRotateKb = 1 << 20;
constexpr long kMaxRotations = 99;
// After each wake the copy lets a burst of lines gather, so a busy agent wakes it at most about
// twenty times a second instead of once a line; the capture trails the log by at most this.
constexpr int kGatherMs = 50;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
constexpr uint32_t kRenameMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

int usage(const char* why) {
    std::fprintf(stderr,
                 "logcat: %s\nusage: logcat -v time -f FILE [-r KBYTES] [-n COUNT]   (run by the agent on a "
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
class Capture {
public:
    Capture(std::string path, size_t limit, long rotations) : path_(std::move(path)), limit_(limit), rotations_(rotations) {}

    bool open() {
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

// Copies what src holds beyond what was read before; false when the capture cannot be written.
bool drain(int src, Capture* capture) {
    static char buf[kCopyChunk];
    for (;;) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        if (!capture->put(buf, static_cast<size_t>(n))) return false;
    }
}

bool sameFile(int fd, const std::string& path) {
    struct ::stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the batch of events touched the name of the log file (it was turned, made or removed).
bool renamed(const char* events, ssize_t len, const std::string& name) {
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + off);
        if ((e->mask & (kRenameMask | IN_Q_OVERFLOW)) && (e->len == 0 || name == e->name)) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = nullptr;
    long rotateKb = kDefaultRotateKb, rotations = kDefaultRotations;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-v") && i + 1 < argc) {
            if (std::strcmp(argv[++i], "time") != 0) return usage("only -v time: the handset's log is kept in this form");
        } else if (!std::strcmp(argv[i], "-f") && i + 1 < argc) {
            out = argv[++i];
        } else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
            if (!number(argv[++i], 1, kMaxRotateKb, &rotateKb)) return usage("-r takes 1 to 1048576 kilobytes");
        } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            if (!number(argv[++i], 1, kMaxRotations, &rotations)) return usage("-n takes 1 to 99 files");
        } else {
            return usage("unknown option");
        }
    }
    const char* root = std::getenv("VIRELKAN_ROOT");
    if (out == nullptr) return usage("-f FILE is needed");
    if (root == nullptr || *root == '\0') return usage("VIRELKAN_ROOT is not set");

    std::string log;
    if (!vhandset::resolveInRoot(root, vhandset::kLogFile, true, &log)) {
        std::fprintf(stderr, "logcat: the handset's log %s cannot be reached: %s\n", vhandset::kLogFile,
                     std::strerror(errno));
        return 1;
    }
    std::string dir = log.substr(0, log.rfind('/'));
    std::string name = log.substr(log.rfind('/') + 1);
    ::mkdir(dir.c_str(), 0755);

    Capture capture(out, static_cast<size_t>(rotateKb) * 1024, rotations);
    if (!capture.open()) {
        std::fprintf(stderr, "logcat: cannot open %s: %s\n", out, std::strerror(errno));
        return 1;
    }

    // The agent's end is seen through a process descriptor, so following costs nothing per chunk.
    const char* agent = std::getenv("VIRELKAN_AGENT_PID");
    long agentPid = 0;
    if (agent && !number(agent, 1, INT_MAX, &agentPid)) agentPid = 0;
    int pidfd = agentPid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(agentPid), 0)) : -1;
    bool agentGone = agentPid > 0 && pidfd < 0 && errno == ESRCH;

    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), kWatchMask) < 0) {
        std::fprintf(stderr, "logcat: cannot follow %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }

    // As logcat does, the ring's older half first, then the newer one, then what follows.
    int older = ::open((log + vhandset::kLogOlderSuffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (older >= 0) {
        bool ok = drain(older, &capture);
        ::close(older);
        if (!ok) return 1;
    }
    int src = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    bool check = false;
    for (;;) {
        if (src >= 0 && !drain(src, &capture)) return 1;
        if (check || src < 0) {
            check = false;
            if (src >= 0 && !sameFile(src, log)) {  // the ring turned: finish the old half, take the new
                if (!drain(src, &capture)) return 1;
                ::close(src);
                src = -1;
            }
            if (src < 0 && (src = ::open(log.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) continue;
        }
        if (agentGone) return 0;
        struct pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, pidfd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return 1;
        if (pidfd >= 0 && fds[1].revents) agentGone = true;  // one more pass copies its last lines
        if (fds[0].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            ssize_t n = ::read(watch, events, sizeof events);
            check = n > 0 && renamed(events, n, name);
        }
        if (!agentGone && pidfd >= 0) {
            struct pollfd end = {pidfd, POLLIN, 0};
            if (::poll(&end, 1, kGatherMs) > 0) agentGone = true;
        } else if (!agentGone) {
            ::usleep(kGatherMs * 1000);
        }
    }
}
