// The virtual handset's root, path mapping, records and device routing.
#include "vhandset/handset.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "formats/data_file.h"
#include "vhandset/log_ring.h"
#include "vhandset/paths.h"
#include "vhandset/profile.h"

namespace vhandset {
namespace {

// Keeps one current root directory and sends the handset's file access through it. The root is
// chosen on first use, from the environment or by making a fresh handset, and useRoot replaces it
// and then runs the reset hooks so that other modules drop their old state. hostPath maps a
// handset path into that root; the file helpers build on it, and the records and log readers build
// on those. Devices register by path prefix, and deviceFor picks the one that handles a path.
void splitLines(const std::string& text, std::vector<std::string>* out) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out->push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

constexpr const char* kRecordsDir = "/virtual/records";
constexpr size_t kRecordLineMax = 1024;
// The largest handset file read whole as data: far above any setting, record or log half.
constexpr size_t kDataFileMaxBytes = 16 * 1024 * 1024;
// What hostPath() gives for a path that would leave the root: a path below a file that is not a
// directory, so that every call on it fails and nothing can be made there.
constexpr const char* kNowhere = "/dev/null/outside-the-handset";

// The handset's state is never destroyed: the agent's detached threads may still use it while
// the process exits.
std::mutex& rootLock() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::string& rootDir() {
    static std::string& dir = *new std::string;
    return dir;
}
// Built on first call, not at load, because static objects in other source files register hooks
// and devices during their own initialisation, whose order across files is not fixed.
std::vector<std::function<void()>>& resetHooks() {
    static auto& hooks = *new std::vector<std::function<void()>>;
    return hooks;
}
std::vector<std::pair<std::string, Device*>>& devices() {
    static auto& list = *new std::vector<std::pair<std::string, Device*>>;
    return list;
}

// Works on the text alone, without looking at the file system or its links. "/a/./b//../c" gives
// "/a/c"; a ".." at the top is dropped, so "/../x" gives "/x", and an empty path gives "/". The
// end of the string is treated like a slash so that the last part is handled too.
std::string normalise(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    std::string out;
    for (const auto& s : parts) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

const std::string& root() {
    // Held through the whole choice, so two threads arriving first cannot each make a handset. The
    // mutex is not recursive: makeFreshHandset must not call back into root().
    std::lock_guard<std::mutex> lock(rootLock());
    std::string& dir = rootDir();
    if (dir.empty()) {
        const char* env = std::getenv("VIRELKAN_ROOT");
        // An empty variable counts as unset. A set one that names no directory ends the process
        // instead of falling back to a fresh handset.
        if (env && *env) {
            struct ::stat st;
            if (::stat(env, &st) != 0 || !S_ISDIR(st.st_mode)) {
                std::fprintf(stderr, "virelkan: VIRELKAN_ROOT=%s is not a directory\n", env);
                std::exit(2);
            }
            dir = env;
        } else {
            std::string error;
            dir = makeFreshHandset(&error);
            if (dir.empty()) {
                std::fprintf(stderr, "virelkan: cannot make a virtual handset: %s\n", error.c_str());
                std::exit(2);
            }
            std::fprintf(stderr, "virelkan: no VIRELKAN_ROOT given; fresh virtual handset at %s\n",
                         dir.c_str());
            ::setenv("VIRELKAN_ROOT", dir.c_str(), 1);  // the logcat stand-in finds it there
        }
    }
    return dir;
}

// The new root is in place before the hooks run, and the lock is released by then, because a hook
// may call root() or hostPath(), which take it. The environment variable passes the choice on to
// child processes.
void useRoot(const std::string& dir) {
    {
        std::lock_guard<std::mutex> lock(rootLock());
        rootDir() = dir;
    }
    ::setenv("VIRELKAN_ROOT", dir.c_str(), 1);
    for (auto& hook : resetHooks()) hook();
}

std::string useFreshRoot() {
    std::string error;
    std::string dir = makeFreshHandset(&error);
    if (dir.empty()) {
        std::fprintf(stderr, "virelkan: cannot make a virtual handset: %s\n", error.c_str());
        std::abort();
    }
    useRoot(dir);
    return dir;
}

bool resolvePath(const char* handsetPath, bool followLast, std::string* host, std::string* handset) {
    return resolveInRoot(root(), handsetPath, followLast, host, handset);
}

// Follows a symbolic link in the last component. Callers can use the result unchecked: for a path
// that does not resolve, the later system call fails with ENOTDIR.
std::string hostPath(const char* handsetPath) {
    std::string host;
    return resolvePath(handsetPath, true, &host) ? host : std::string(kNowhere);
}

// Hooks run in the order they were added and stay for the life of the process, so whatever a hook
// captures must live as long.
void addResetHook(std::function<void()> hook) { resetHooks().push_back(std::move(hook)); }

// Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Appends one line, "<ms> <text>", to the file named after kind. Failures are silent, so recording
// does not disturb the caller's result, but the calls inside may change errno: a caller that
// reports an error through errno has to set it after recording.
void record(const char* kind, const char* fmt, ...) {
    char line[kRecordLineMax];
    int head = std::snprintf(line, sizeof line, "%lld ", static_cast<long long>(monotonicMs()));
    va_list ap;
    va_start(ap, fmt);
    // Text that is too long is cut. With a head of 5 characters, 1018 bytes are offered, so at
    // most 1017 characters fit before the terminating null.
    std::vsnprintf(line + head, sizeof line - head - 1, fmt, ap);
    va_end(ap);
    size_t len = std::strlen(line);
    for (size_t i = static_cast<size_t>(head); i < len; ++i)
        if (line[i] == '\n') line[i] = ' ';  // one record, one line
    // The newline overwrites the terminating null; from here on the line is bounded by len and is
    // no longer a C string.
    line[len++] = '\n';
    std::string file = hostPath((std::string(kRecordsDir) + "/" + kind).c_str());
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // The first record of this handset makes the folder; a handset whose root was removed (a
    // module unloaded as its test's process exits) is not made again for it.
    if (!fd && errno == ENOENT && ::access(root().c_str(), F_OK) == 0 && makeDirs(kRecordsDir))
        fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return;
    ssize_t ignored = ::write(fd.get(), line, len);  // O_APPEND: one write is one whole line
    (void)ignored;
}

// Splits at the first space: "12345 tune 87500" becomes 12345 and "tune 87500". Lines without a
// space are left out.
std::vector<std::pair<int64_t, std::string>> timedRecords(const char* kind) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& line : readLines((std::string(kRecordsDir) + "/" + kind).c_str())) {
        size_t space = line.find(' ');
        if (space != std::string::npos)
            out.emplace_back(std::strtoll(line.c_str(), nullptr, 10), line.substr(space + 1));
    }
    return out;
}

std::vector<std::string> records(const char* kind) {
    std::vector<std::string> out;
    for (auto& r : timedRecords(kind)) out.push_back(r.second);
    return out;
}

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    // The older half is read first, which keeps the lines oldest first. A half that cannot be read
    // is skipped, as before the log has first rolled over.
    for (const std::string& half : {std::string(kLogFile) + kLogOlderSuffix, std::string(kLogFile)}) {
        std::string text;
        if (!readFile(half.c_str(), &text)) continue;
        text.resize(logTextEnd(text.data(), text.size()));  // the room set aside after the text
        splitLines(text, &lines);
    }
    return lines;
}

std::vector<std::string> logTexts() {
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
        // The first mark ends the prefix, so a later "): " inside the message is kept: "D/tag(
        // 12): a): b" gives "a): b". A line without the mark is returned whole.
        size_t mark = line.find("): ");
        out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    return out;
}

bool writeFile(const char* handsetPath, const std::string& content) {
    // The normalised path starts with a slash, so rfind below finds one. For "/virtual/battery/x"
    // the folder made is "/virtual/battery".
    std::string handset = normalise(handsetPath);
    makeDirs(handset.substr(0, handset.rfind('/')).c_str());
    std::string file = hostPath(handset.c_str());
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    // A short write counts as failure. The old content is gone by then, since opening truncated
    // the file.
    bool ok = ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return fd.reset() == 0 && ok;  // a failed close may be where the write failed
}

bool readFile(const char* handsetPath, std::string* content) {
    std::string why;
    return formats::readDataFile(hostPath(handsetPath), kDataFileMaxBytes, content, &why);
}

// A text of blanks alone gives an empty string. For " a b \r", b is 1 and e is 3, so the three
// characters "a b" remain.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// An unreadable or absent file gives the same empty list as an empty one; use readFile where the
// difference matters.
std::vector<std::string> readLines(const char* handsetPath) {
    std::vector<std::string> out;
    std::string content;
    if (readFile(handsetPath, &content)) splitLines(content, &out);
    return out;
}

bool makeDirs(const char* handsetPath) { return makeHostDirs(hostPath(handsetPath)); }

// Returns the terminal side of a pseudo-terminal whose other side is closed, so the descriptor
// opens normally and its writes fail with EIO. The caller owns it.
int writeFailingFd() {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return -1;
    // Has to be opened before the master closes, as the name disappears with it. O_NOCTTY keeps it
    // from becoming the controlling terminal, where the hang-up would send a signal to the
    // process.
    int fd = ::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC);
    master.reset();  // the line hangs up: writes fail from now on
    return fd;
}

int readFailingFd() {
    UniqueFd file(::memfd_create("virelkan-read-fails", MFD_CLOEXEC));
    if (!file) return -1;
    // Opening through /proc makes a separate, write-only descriptor, so reads on it fail with
    // EBADF. The memory file survives the closing of the first descriptor for as long as this one
    // is open.
    return ::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_WRONLY | O_CLOEXEC);
}

int Device::open(const char* handsetPath, const std::string& hostFile, int flags) {
    return ::open(hostFile.c_str(), flags | O_CLOEXEC);
}

// ENOTTY is the usual answer of a file that does not know the request; devices with requests of
// their own override this.
int Device::ioctl(int fd, const char* handsetPath, unsigned long request, uintptr_t arg) {
    errno = ENOTTY;
    return -1;
}

// The prefix is copied but the device is kept as a bare pointer, so the object must outlive every
// later look-up.
void addDevice(const char* prefix, Device* device) { devices().emplace_back(prefix, device); }

// Used by the file-access layer: the device that claims a handset path, if any.
Device* deviceFor(const std::string& handsetPath) {
    Device* best = nullptr;
    size_t bestLen = 0;
    for (auto& d : devices()) {
        // The longest matching prefix wins, and between equal ones the first registered. The match
        // is on characters, not on path components, so a prefix "/dev/fm" also claims "/dev/fm0".
        // An empty prefix is never chosen.
        if (handsetPath.compare(0, d.first.size(), d.first) == 0 && d.first.size() > bestLen) {
            best = d.second;
            bestLen = d.first.size();
        }
    }
    return best;
}

}  // namespace vhandset
