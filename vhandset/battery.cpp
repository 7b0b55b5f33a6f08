// The battery stand-in: each open of a current file gives a descriptor holding the value of that
// moment, taken from the settings for the charging switch's present state.
#include "vhandset/battery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <cstdint>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace vhandset {
namespace {

constexpr const char* kStopChargePath = "/sys/class/power_supply/battery/stop_charge";
constexpr const char* kRealTimePath = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* kFguPath = "/sys/class/power_supply/vexofgu/fgu_current";
constexpr const char* kSettingsDir = "/virtual/battery/";
constexpr const char* kRecordKind = "power_supply";
constexpr const char* kStopChargeName = "stop_charge";
constexpr long long kCurrentMin = INT32_MIN, kCurrentMax = INT32_MAX;

std::mutex sOpenLock;
std::map<std::string, int> sOpenCounts;  // per file, in this process

const ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sOpenLock);
    sOpenCounts.clear();
});

bool charging() {
    std::string bytes = stopChargeBytes();
    return !bytes.empty() && bytes[0] == '0';
}

// The n-th value (from 0) of the setting's blank-separated list; the last value repeats; no value
// gives 0, and so does a list that holds a word that is no current.
long nthValue(const std::string& name, int n) {
    std::string file = kSettingsDir + name;
    std::vector<long> values;
    for (const auto& line : settingLines(file.c_str())) {
        for (const auto& word : line.words) {
            long v;
            if (!settingNumber(file.c_str(), line.number, word, "current", kCurrentMin, kCurrentMax, &v)) return 0;
            values.push_back(v);
        }
    }
    if (values.empty()) return 0;
    return values[std::min(static_cast<size_t>(n), values.size() - 1)];
}

// A whole number from a one-value setting file; 0 when it is absent or no number in range.
long long settingValue(const std::string& name, long long min, long long max) {
    std::string file = kSettingsDir + name;
    long long v = 0;
    for (const auto& line : settingLines(file.c_str()))
        if (!settingNumber(file.c_str(), line.number, line.words[0], name.c_str(), min, max, &v)) v = 0;
    return v;
}

int memFile(const std::string& text) {
    UniqueFd fd(::memfd_create("virelkan-current", MFD_CLOEXEC));
    if (!fd) return -1;
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        errno = EIO;
        return -1;
    }
    return fd.release();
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
        long long failFrom = settingValue(name_ + ".read_fail_from", 0, INT32_MAX);
        if (failFrom > 0 && n >= failFrom) {
            record(kRecordKind, "%s read fails", name_.c_str());
            // A directory's descriptor: read on it fails with EISDIR.
            return ::open(hostPath(kSettingsDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        long value = nthValue(name_ + (charging() ? ".charging" : ".stopped"), n - 1);
        record(kRecordKind, "%s %ld", name_.c_str(), value);
        return memFile(std::to_string(value) + "\n");
    }

private:
    std::string name_;
};

// The charging switch: a plain file of the root, unless its setting makes writes fail.
class StopChargeFile : public Device {
public:
    int open(const char* handsetPath, const std::string& hostFile, int flags) override {
        if ((flags & O_ACCMODE) != O_RDONLY && settingValue(std::string(kStopChargeName) + ".write_fails", 0, 1)) {
            struct ::stat st;
            if (::stat(hostFile.c_str(), &st) != 0) return -1;  // node removed: ENOENT
            record(kRecordKind, "%s write fails", kStopChargeName);
            return writeFailingFd();
        }
        return Device::open(handsetPath, hostFile, flags);
    }
};

CurrentFile sRealTime(kRealTimeCurrent);
StopChargeFile sStopCharge;
const DeviceRegistrar sStopChargeRegistrar(kStopChargePath, &sStopCharge);
CurrentFile sFgu(kFguCurrent);
const DeviceRegistrar sRealTimeRegistrar(kRealTimePath, &sRealTime);
const DeviceRegistrar sFguRegistrar(kFguPath, &sFgu);

}  // namespace

bool setCurrents(const char* file, bool chargingOn, const std::string& values) {
    return writeFile((std::string(kSettingsDir) + file + (chargingOn ? ".charging" : ".stopped")).c_str(),
                     values + "\n");
}

bool setStopChargeWriteFails(bool fails) {
    return writeFile((std::string(kSettingsDir) + kStopChargeName + ".write_fails").c_str(), fails ? "1\n" : "0\n");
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
