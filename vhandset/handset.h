// The virtual handset: its root directory, path mapping, records and stand-in devices.
// Tests use this as the handset's control API; vhandset/ uses it to implement platform/.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vhandset {

// The handset's root: the directory given by useRoot(), else $VIRELKAN_ROOT, else a fresh
// handset made from the default profile on first use (its place is printed on stderr).
const std::string& root();

// Points the virtual handset at dir and forgets every stand-in's state (tests call this first).
void useRoot(const std::string& dir);

// Makes a fresh handset from the default profile and uses it; returns its directory.
std::string useFreshRoot();

// Maps an absolute handset path into the root, following links only while they stay inside it
// (see vhandset/paths.h). ".." never climbs above the root. A path that would leave the root maps
// to a place where every call fails; resolvePath() says so instead, with ENOENT or ELOOP.
std::string hostPath(const char* handsetPath);
bool resolvePath(const char* handsetPath, bool followLast, std::string* host, std::string* handset = nullptr);

// Records: what the agent did, as plain lines, one file per kind under virtual/records/ in the
// root, so that other processes see them too. Each line is "<monotonic ms> <text>".
void record(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::vector<std::string> records(const char* kind);                      // texts only
std::vector<std::pair<int64_t, std::string>> timedRecords(const char* kind);
int64_t monotonicMs();

// The handset's system log (dev/log/main and its older half main.1, oldest line first): whole
// lines, and the message texts alone.
std::vector<std::string> logLines();
std::vector<std::string> logTexts();

// What the handset's shell runs for command, as the PC's /bin/sh -c takes it: every word quoted,
// so nothing in it reaches the shell as syntax; handset paths mapped into the root; logcat the
// stand-in that follows the handset's log. platform::system and the adb stand-in's shell use it.
std::string shellCommandLine(const char* command);

// Small file helpers on handset paths, for stand-ins and tests.
bool writeFile(const char* handsetPath, const std::string& content);
// readFile reads only a regular file of a bounded size, never waiting to open it (a FIFO or a
// device in its place is refused).
bool readFile(const char* handsetPath, std::string* content);
bool makeDirs(const char* handsetPath);
// s without the blanks, tabs and CRs around it: how the handset's setting files are read.
std::string trim(const std::string& s);
// The lines of a handset text file, without their line breaks; none when it cannot be read.
std::vector<std::string> readLines(const char* handsetPath);

// Descriptors for stand-ins whose driver refuses a transfer. writeFailingFd: reads and polls as a
// quiet line, every write fails with EIO (a terminal whose other end hung up). readFailingFd: polls
// readable and takes writes, every read fails (EBADF). -1 with errno when none can be made.
int writeFailingFd();
int readFailingFd();

// Called by useRoot() so that each stand-in drops the state it holds for the old root.
void addResetHook(std::function<void()> hook);

struct ResetHook {
    explicit ResetHook(std::function<void()> hook) { addResetHook(std::move(hook)); }
};

// A stand-in device: the virtual handset opens it instead of a plain file, and routes the
// ioctl requests on its descriptors to it.
class Device {
public:
    virtual ~Device() = default;
    // Returns a real descriptor that read, write, poll and close work on, or -1 with errno.
    // The default opens the node's file in the root.
    virtual int open(const char* handsetPath, const std::string& hostFile, int flags);
    virtual int ioctl(int fd, const char* handsetPath, unsigned long request, uintptr_t arg);
};

// Claims the handset paths that begin with prefix for device (which lives for ever).
void addDevice(const char* prefix, Device* device);

struct DeviceRegistrar {
    DeviceRegistrar(const char* prefix, Device* device) { addDevice(prefix, device); }
};

}  // namespace vhandset
