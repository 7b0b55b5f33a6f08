// The legacy hardware library's vibrator and screen state on the virtual handset: the vibrator
// is the kernel's timed-output file, as on a handset; virtual/vibrator can make it refuse.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/unique_handle.h"
#include "platform/legacy.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

constexpr const char* kEnableFile = "/sys/class/timed_output/vibrator/enable";
constexpr const char* kSettingsFile = "/virtual/vibrator";
constexpr const char* kVibratorKind = "vibrator";
constexpr const char* kScreenKind = "screen";

// The errno of a "refuses ERRNO" line in the settings; 0 when the vibrator obeys.
int refusal() {
    for (const auto& line : vhandset::settingLines(kSettingsFile)) {
        if (line.words[0] != "refuses") continue;
        int err = 0;
        if (line.words.size() != 2) vhandset::settingError(kSettingsFile, line.number, "a refusal is refuses ERRNO");
        else if (vhandset::settingNumber(kSettingsFile, line.number, line.words[1], "errno", vhandset::kErrnoMin,
                                         vhandset::kErrnoMax, &err))
            return err;
    }
    return 0;
}

// The driver takes the milliseconds as decimal text; 0 stops it.
int sendit(int timeoutMs) {
    int err = refusal();
    if (err == 0) {
        // A plain file stands for the attribute.
        UniqueFd fd(::open(vhandset::hostPath(kEnableFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd) {
            err = errno;
        } else {
            std::string text = std::to_string(timeoutMs);
            if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno ? errno : EIO;
        }
    }
    std::string what = timeoutMs ? "on " + std::to_string(timeoutMs) : std::string("off");
    if (err != 0) {
        vhandset::record(kVibratorKind, "%s failed: errno %d", what.c_str(), err);
        errno = err;
        return -err;
    }
    vhandset::record(kVibratorKind, "%s", what.c_str());
    return 0;
}

}  // namespace

int vibrator_on(int timeout_ms) { return sendit(timeout_ms > 0 ? timeout_ms : 0); }

int vibrator_off() { return sendit(0); }

int set_screen_state(int on) {
    vhandset::record(kScreenKind, "set_screen_state %d", on);
    return 0;
}
