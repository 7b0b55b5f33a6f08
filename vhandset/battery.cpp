// The battery stand-in: each open of a current file gives a descriptor holding the value of that
// moment, taken from the settings for the charging switch's present state.
#include "vhandset/battery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vhandset/handset.h"

namespace vhandset {
namespace {

constexpr const char* kStopChargePath = "/sys/class/power_supply/battery/stop_charge";
constexpr const char* kRealTimePath = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* kFguPath = "/sys/class/power_supply/vexofgu/fgu_current";
constexpr const char* kSettingsDir = "/virtual/battery/";
constexpr const char* kRecordKind = "power_supply";

std::mutex sOpenLock;
std::map<std::string, int> sOpenCounts;  // per file, in this process

const ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sOpenLock);
    sOpenCounts.clear();
});

std::string setting(const std::string& name) {
    std::string content;
    readFile((kSettingsDir + name).c_str(), &content);
    return content;
}

bool charging() {
    std::string bytes = stopChargeBytes();
    return !bytes.empty() && bytes[0] == '0';
}

// The n-th value (from 0) of a blank-separated list; the last value repeats; no value gives 0.
long nthValue(const std::string& list, int n) {
    std::istringstream in(list);
    std::string word;
    long value = 0;
    for (int i = 0; i <= n && in >> word; ++i) value = std::strtol(word.c_str(), nullptr, 10);
    return value;
}

int memFile(const std::string& text) {
    int fd = ::memfd_create("virelkan-current", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

class CurrentFile : public Device {
public:
    explicit CurrentFile(const char* name) : name_(name) {}

    int open(const char* handsetPath, const std::string& hostFile, int flags) override {
        struct ::stat st;
        if (::stat(hostFile.c_str(), &st) != 0) return -1;  // node removed: ENOENT
        if ((flags & O_ACCMODE) != O_RDONLY) {
            errno = EACCES;  // a read-only attribute
            return -1;
        }
        int n;
        {
            std::lock_guard<std::mutex> lock(sOpenLock);
            n = ++sOpenCounts[name_];
        }
        int failFrom = std::atoi(setting(name_ + ".read_fail_from").c_str());
        if (failFrom > 0 && n >= failFrom) {
            record(kRecordKind, "%s read fails", name_.c_str());
            // A directory's descriptor: read on it fails with EISDIR.
            return ::open(hostPath(kSettingsDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        long value = nthValue(setting(name_ + (charging() ? ".charging" : ".stopped")), n - 1);
        record(kRecordKind, "%s %ld", name_.c_str(), value);
        return memFile(std::to_string(value) + "\n");
    }

private:
    std::string name_;
};

CurrentFile sRealTime(kRealTimeCurrent);
CurrentFile sFgu(kFguCurrent);
const DeviceRegistrar sRealTimeRegistrar(kRealTimePath, &sRealTime);
const DeviceRegistrar sFguRegistrar(kFguPath, &sFgu);

}  // namespace

bool setCurrents(const char* file, bool chargingOn, const std::string& values) {
    return writeFile((std::string(kSettingsDir) + file + (chargingOn ? ".charging" : ".stopped")).c_str(),
                     values + "\n");
}

bool setCurrentReadFailFrom(const char* file, int n) {
    return writeFile((std::string(kSettingsDir) + file + ".read_fail_from").c_str(), std::to_string(n) + "\n");
}

bool removeCurrentNode(const char* file) {
    const char* path = std::strcmp(file, kFguCurrent) == 0 ? kFguPath : kRealTimePath;
    return ::unlink(hostPath(path).c_str()) == 0 || errno == ENOENT;
}

std::string stopChargeBytes() {
    std::string bytes;
    readFile(kStopChargePath, &bytes);
    return bytes;
}

std::vector<std::string> currentOpens() { return records(kRecordKind); }

}  // namespace vhandset
