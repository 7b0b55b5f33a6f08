// File and device access on the virtual handset: handset paths resolve inside the root, device
// nodes go to their stand-ins, signals reach only the handset's own processes.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "platform/handset_io.h"
#include "vhandset/handset.h"

namespace vhandset {
Device* deviceFor(const std::string& handsetPath);
}

namespace {

constexpr const char* kProcDir = "/proc";
constexpr const char* kShell = "/bin/sh";

// Descriptors handed out by stand-in devices, checked by inode so that a recycled number
// never reaches the wrong device.
struct OpenNode {
    vhandset::Device* device;
    std::string path;
    dev_t dev;
    ino_t ino;
};
// Never destroyed: detached agent threads may use their devices while the process exits.
std::mutex& sNodeLock = *new std::mutex;
auto& sNodes = *new std::map<int, OpenNode>;

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sNodeLock);
    sNodes.clear();
});

bool lookupNode(int fd, OpenNode* out) {
    struct ::stat st;
    if (::fstat(fd, &st) != 0) return false;
    std::lock_guard<std::mutex> lock(sNodeLock);
    auto it = sNodes.find(fd);
    if (it == sNodes.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) return false;
    *out = it->second;
    return true;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string selfDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string exe(buf);
    return exe.substr(0, exe.rfind('/'));
}

// The logcat stand-in: beside the running program, else where the build put it.
std::string logcatProgram() {
    std::string beside = selfDir() + "/" VIRELKAN_LOGCAT_NAME;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
#ifdef VIRELKAN_LOGCAT_PATH
    return VIRELKAN_LOGCAT_PATH;
#else
    return beside;
#endif
}

// The process's working directory as a handset path: where it lies inside the root, or, for one
// outside the root, its own path, which the handset does not have (so that what is relative to it
// misses the handset's files, as it would for an agent started elsewhere on a handset).
std::string handsetWorkingDir() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "/";
    char root[PATH_MAX];
    std::string top = ::realpath(vhandset::root().c_str(), root) != nullptr ? root : vhandset::root();
    std::string here(cwd);
    if (here == top) return "/";
    if (here.compare(0, top.size() + 1, top + "/") == 0) return here.substr(top.size());
    return here;
}

// Rewrites a command line for the host: each word is quoted, so nothing in it reaches the
// shell as syntax; every absolute path (also right after > or >>) becomes its path in the root;
// logcat becomes the stand-in that follows the handset's log. Redirections pass as they are.
// A relative redirection target is taken from the process's working directory in the handset:
// "/" when the agent runs there, as init starts its daemons.
std::string mapCommand(const char* command) {
    std::istringstream in(command);
    std::string word, out;
    bool targetNext = false;  // the word before was a bare > or <
    while (in >> word) {
        std::string mapped;
        size_t body = word.find_first_not_of("0123456789<>&");
        bool redirected = targetNext || (body != std::string::npos && word.find_first_of("<>") < body);
        targetNext = false;
        if (out.empty() && word == "logcat") {
            mapped = quoted(logcatProgram());
        } else if (body == std::string::npos && word.find_first_of("<>") != std::string::npos) {
            mapped = word;  // a redirection operator such as > or 2>&1
            targetNext = word.back() == '>' || word.back() == '<';
        } else if (body != std::string::npos && word[body] == '/' && (body == 0 || redirected)) {
            mapped = word.substr(0, body) + quoted(vhandset::hostPath(word.c_str() + body));
        } else if (redirected) {
            mapped = word.substr(0, body) + quoted(vhandset::hostPath((handsetWorkingDir() + "/" + word.substr(body)).c_str()));
        } else {
            mapped = quoted(word);
        }
        out += (out.empty() ? "" : " ") + mapped;
    }
    return out;
}

// Removes name under the directory parentFd, and everything below it, never through a link: a link
// is removed itself, so nothing outside the entry can go.
bool removeTreeAt(int parentFd, const char* name) {
    UniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ::unlinkat(parentFd, name, 0) == 0;
    UniqueDir d(::fdopendir(fd.get()));
    if (!d) return false;
    (void)fd.release();  // the directory stream owns it now
    while (struct dirent* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            removeTreeAt(::dirfd(d.get()), e->d_name);
    d.reset();
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// Resolves a handset path for a call; false with errno (ENOENT for a path that would leave the root).
bool mapped(const char* path, bool followLast, std::string* host, std::string* handset = nullptr) {
    return vhandset::resolvePath(path, followLast, host, handset);
}

}  // namespace

namespace vhandset {

std::string shellCommandLine(const char* command) {
    return "VIRELKAN_ROOT=" + quoted(root()) + " " + mapCommand(command);
}

}  // namespace vhandset

namespace platform {

int open(const char* path, int flags, mode_t mode) {
    std::string file, handset;
    if (!mapped(path, (flags & O_NOFOLLOW) == 0, &file, &handset)) return -1;
    vhandset::Device* device = vhandset::deviceFor(handset);
    if (device == nullptr) return ::open(file.c_str(), flags | O_CLOEXEC, mode);
    int fd = device->open(handset.c_str(), file, flags);
    struct ::stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(sNodeLock);
        sNodes[fd] = OpenNode{device, handset, st.st_dev, st.st_ino};
    }
    return fd;
}

int stat(const char* path, struct ::stat* st) {
    std::string file;
    return mapped(path, true, &file) ? ::stat(file.c_str(), st) : -1;
}
int lstat(const char* path, struct ::stat* st) {
    std::string file;
    return mapped(path, false, &file) ? ::lstat(file.c_str(), st) : -1;
}
int access(const char* path, int mode) {
    std::string file;
    return mapped(path, true, &file) ? ::access(file.c_str(), mode) : -1;
}
DIR* opendir(const char* path) {
    std::string file;
    return mapped(path, true, &file) ? ::opendir(file.c_str()) : nullptr;
}
int unlink(const char* path) {
    std::string file;
    return mapped(path, false, &file) ? ::unlink(file.c_str()) : -1;
}

// Device nodes opened as streams go through their stand-in like any other open.
FILE* fopen(const char* path, const char* mode) {
    std::string file, handset;
    if (!mapped(path, true, &file, &handset)) return nullptr;
    if (vhandset::deviceFor(handset) == nullptr) return std::fopen(file.c_str(), mode);
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags = mode[0] == 'r' ? (plus ? O_RDWR : O_RDONLY)
                               : (plus ? O_RDWR : O_WRONLY) | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    UniqueFd fd(open(path, flags, 0644));
    if (!fd) return nullptr;
    FILE* f = ::fdopen(fd.get(), mode);
    if (f != nullptr) (void)fd.release();  // the stream owns it now
    return f;
}

// Links inside the handset point at handset paths, so the target is returned as it is.
ssize_t readlink(const char* path, char* buf, size_t size) {
    std::string file;
    return mapped(path, false, &file) ? ::readlink(file.c_str(), buf, size) : -1;
}

int ioctl(int fd, unsigned long request, unsigned long value) {
    OpenNode node;
    if (!lookupNode(fd, &node)) {
        errno = ENOTTY;  // plain files of the handset take no requests
        return -1;
    }
    return node.device->ioctl(fd, node.path.c_str(), request, value);
}

int ioctl(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
}

int kill(pid_t pid, int sig) {
    if (pid <= 0) {  // process groups and "everyone" are out of the handset's reach here
        vhandset::record("signals", "refused kill %d %d", static_cast<int>(pid), sig);
        errno = EPERM;
        return -1;
    }
    // A process is a real directory proc/PID; a link of that name is no process.
    std::string procDir;
    std::string entry = std::to_string(pid);
    struct ::stat st;
    UniqueFd fd(mapped(kProcDir, true, &procDir) ? ::open(procDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!fd || ::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ESRCH;
        return -1;
    }
    vhandset::record("signals", "kill %d %d", static_cast<int>(pid), sig);
    if (sig == SIGTERM || sig == SIGKILL) removeTreeAt(fd.get(), entry.c_str());  // the process ends; its entry goes
    return 0;
}

// Runs the command through /bin/sh -c and waits for it, leaving this process's signal dispositions
// as they are (system() would ignore SIGINT and SIGQUIT here while the command runs, and the
// log capture's command lasts as long as the agent). The shell starts with no signal blocked.
int system(const char* command) {
    if (command == nullptr) return 1;  // a shell is there
    vhandset::record("shell", "%s", command);
    std::string line = "VIRELKAN_AGENT_PID=" + std::to_string(::getpid()) + " " + vhandset::shellCommandLine(command);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    int err = ::posix_spawn(&child, kShell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

void* load_file(const char* path, unsigned* size) {
    std::string file;
    UniqueFd fd(mapped(path, true, &file) ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!fd) return nullptr;
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1));
    ssize_t got = data ? ::read(fd.get(), data, static_cast<size_t>(st.st_size)) : -1;
    if (got != st.st_size) {
        int saved = errno;
        std::free(data);
        errno = got < 0 ? saved : EIO;
        return nullptr;
    }
    data[got] = '\0';
    if (size) *size = static_cast<unsigned>(got);
    return data;
}

}  // namespace platform
