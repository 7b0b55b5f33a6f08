// The virtual handset's logcat: copies the handset's system log to a file and follows it,
// for as long as the agent that started it lives.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr useconds_t kFollowPauseUs = 100000;
constexpr const char* kMainLog = "/dev/log/main";

int usage() {
    std::fprintf(stderr, "usage: logcat -v time -f FILE   (run by the agent on a virtual handset)\n");
    return 2;
}

// The agent has ended once it is gone or a zombie its parent has not reaped yet.
bool alive(pid_t pid) {
    if (pid <= 0) return true;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    stat[n] = '\0';
    const char* end = std::strrchr(stat, ')');  // the name may hold anything, the state follows it
    return end == nullptr || (end[1] != '\0' && end[2] != 'Z' && end[2] != 'X');
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-v") && i + 1 < argc) {
            if (std::strcmp(argv[++i], "time") != 0) return usage();  // the handset's log is kept in this form
        } else if (!std::strcmp(argv[i], "-f") && i + 1 < argc) {
            out = argv[++i];
        } else {
            return usage();
        }
    }
    const char* root = std::getenv("VIRELKAN_ROOT");
    if (out == nullptr || root == nullptr) return usage();
    const char* agent = std::getenv("VIRELKAN_AGENT_PID");
    pid_t agentPid = agent ? static_cast<pid_t>(std::atoi(agent)) : 0;

    std::string log = std::string(root) + kMainLog;
    int dst = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (dst < 0) {
        std::fprintf(stderr, "logcat: cannot open %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    int src = -1;
    char buf[4096];
    while (alive(agentPid)) {
        if (src < 0) src = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = src >= 0 ? ::read(src, buf, sizeof buf) : 0;
        if (n > 0) {
            if (::write(dst, buf, static_cast<size_t>(n)) < 0) return 1;
            continue;
        }
        ::usleep(kFollowPauseUs);
    }
    return 0;
}
