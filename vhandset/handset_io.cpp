// File and device access on the virtual handset: handset paths map into the root, device nodes
// go to their stand-ins, signals reach only the handset's own processes.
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
#include <sys/stat.h>
#include <unistd.h>

#include "platform/handset_io.h"
#include "vhandset/handset.h"

namespace vhandset {
Device* deviceFor(const std::string& handsetPath);
}

namespace {

constexpr const char* kProcDir = "/proc";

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

// Rewrites a command line for the host: each word is quoted, so nothing in it reaches the
// shell as syntax; every absolute path (also right after > or >>) becomes its path in the root;
// logcat becomes the stand-in that follows the handset's log. Redirections pass as they are.
// A relative redirection target is taken from the handset's "/", the working directory init
// gives its daemons.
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
            mapped = word.substr(0, body) + quoted(vhandset::hostPath(("/" + word.substr(body)).c_str()));
        } else {
            mapped = quoted(word);
        }
        out += (out.empty() ? "" : " ") + mapped;
    }
    return out;
}

bool removeTree(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ::unlink(dir.c_str()) == 0;
    while (struct dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string child = dir + "/" + e->d_name;
        struct ::stat st;
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeTree(child);
        else ::unlink(child.c_str());
    }
    ::closedir(d);
    return ::rmdir(dir.c_str()) == 0;
}

}  // namespace

namespace platform {

int open(const char* path, int flags, mode_t mode) {
    std::string file = vhandset::hostPath(path);
    vhandset::Device* device = vhandset::deviceFor(path);
    if (device == nullptr) return ::open(file.c_str(), flags | O_CLOEXEC, mode);
    int fd = device->open(path, file, flags);
    struct ::stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(sNodeLock);
        sNodes[fd] = OpenNode{device, path, st.st_dev, st.st_ino};
    }
    return fd;
}

int stat(const char* path, struct ::stat* st) { return ::stat(vhandset::hostPath(path).c_str(), st); }
int lstat(const char* path, struct ::stat* st) { return ::lstat(vhandset::hostPath(path).c_str(), st); }
int access(const char* path, int mode) { return ::access(vhandset::hostPath(path).c_str(), mode); }
DIR* opendir(const char* path) { return ::opendir(vhandset::hostPath(path).c_str()); }
int unlink(const char* path) { return ::unlink(vhandset::hostPath(path).c_str()); }

// Device nodes opened as streams go through their stand-in like any other open.
FILE* fopen(const char* path, const char* mode) {
    if (vhandset::deviceFor(path) == nullptr) return std::fopen(vhandset::hostPath(path).c_str(), mode);
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags = mode[0] == 'r' ? (plus ? O_RDWR : O_RDONLY)
                               : (plus ? O_RDWR : O_WRONLY) | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    int fd = open(path, flags, 0644);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
}

// Links inside the handset point at handset paths, so the target is returned as it is.
ssize_t readlink(const char* path, char* buf, size_t size) {
    return ::readlink(vhandset::hostPath(path).c_str(), buf, size);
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
    std::string dir = vhandset::hostPath((std::string(kProcDir) + "/" + std::to_string(pid)).c_str());
    struct ::stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ESRCH;
        return -1;
    }
    vhandset::record("signals", "kill %d %d", static_cast<int>(pid), sig);
    if (sig == SIGTERM || sig == SIGKILL) removeTree(dir);  // the process ends; its entry goes
    return 0;
}

int system(const char* command) {
    if (command == nullptr) return 1;  // a shell is there
    vhandset::record("shell", "%s", command);
    std::string host = mapCommand(command);
    std::string env = "VIRELKAN_ROOT=" + quoted(vhandset::root()) +
                      " VIRELKAN_AGENT_PID=" + std::to_string(::getpid()) + " ";
    return std::system((env + host).c_str());
}

void* load_file(const char* path, unsigned* size) {
    int fd = ::open(vhandset::hostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct ::stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1));
    ssize_t got = data ? ::read(fd, data, static_cast<size_t>(st.st_size)) : -1;
    int saved = errno;
    ::close(fd);
    if (got != st.st_size) {
        std::free(data);
        errno = got < 0 ? saved : EIO;
        return nullptr;
    }
    data[got] = '\0';
    if (size) *size = static_cast<unsigned>(got);
    return data;
}

}  // namespace platform
