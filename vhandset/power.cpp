// Wake locks of the virtual handset, kept the way the kernel's wake_lock/wake_unlock files show them.
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "platform/power.h"
#include "vhandset/handset.h"

namespace {

// Keeps held and released lock names in two sets under one mutex and writes each set out as a
// whole file. Acquiring moves a name into the held set and releasing moves it to the released set,
// so no name is in both. On success either call returns the name's length.
constexpr const char* kWakeLockFile = "/sys/power/wake_lock";
constexpr const char* kWakeUnlockFile = "/sys/power/wake_unlock";

std::mutex sWakeLock;
std::set<std::string> sHeld, sReleased;

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sWakeLock);
    sHeld.clear();
    sReleased.clear();
});

// Names come out in sorted order: b and a give "a b" and a newline, an empty set just the newline.
std::string joined(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
    return out + "\n";
}

// Both files must exist, as on a kernel with wake locks; reading them lists the locks.
int update(const char* file, const std::set<std::string>& ids) {
    std::string ignored;
    if (!vhandset::readFile(file, &ignored)) return -ENOENT;
    return vhandset::writeFile(file, joined(ids)) ? 0 : -EIO;
}

}  // namespace

int acquire_wake_lock(int lock, const char* id) {
    std::lock_guard<std::mutex> guard(sWakeLock);
    // An unknown lock type is turned away before the sets change or anything is recorded.
    if (lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK) return -EINVAL;
    // A set does not count, so one release undoes repeated acquires of the same name.
    sHeld.insert(id);
    sReleased.erase(id);
    int r = update(kWakeLockFile, sHeld);
    vhandset::record("wakelock", "acquire %d %s%s", lock, id, r < 0 ? " failed" : "");
    return r < 0 ? r : static_cast<int>(std::string(id).size());
}

int release_wake_lock(const char* id) {
    std::lock_guard<std::mutex> guard(sWakeLock);
    sHeld.erase(id);
    // A name that was never held is listed as released too.
    sReleased.insert(id);
    int r = update(kWakeLockFile, sHeld);
    // Runs only once the held list is written, so the first error is the one returned.
    if (r >= 0) r = update(kWakeUnlockFile, sReleased);
    vhandset::record("wakelock", "release %s%s", id, r < 0 ? " failed" : "");
    return r < 0 ? r : static_cast<int>(std::string(id).size());
}
