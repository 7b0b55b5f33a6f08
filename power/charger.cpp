// The charger test: the stop_charge switch, the real-time current and the fuel gauge's current.
#include "power/charger.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "core/unique_handle.h"
#include "platform/handset_io.h"

namespace {

// Switches battery charging through a sysfs file and judges from driver readings whether current
// flows. testCharger picks the action from the payload's first byte; the check goes through
// batStatus, which asks the averaged real-time current first and the fuel gauge second. Readings
// end as 0 for pass or -1 for fail, so callers never see the current itself. The functions share
// no state but the driver's switch, which a check leaves as it finds it.
constexpr const char* BAT_STOP_CHARGE = "/sys/class/power_supply/battery/stop_charge";
constexpr const char* BAT_REAL_TIME_CURRENT = "/sys/class/power_supply/battery/real_time_current";
constexpr const char* BAT_FGU_CURRENT = "/sys/class/power_supply/vexofgu/fgu_current";
constexpr int BAT_CURRENT_SAMPLES = 20;
constexpr useconds_t BAT_SAMPLE_PAUSE_US = 25000;
constexpr useconds_t BAT_SWITCH_SETTLE_US = 300000;
constexpr int BAT_MIN_CURRENT = 50;  // the average must be above it
constexpr int BAT_MIN_FGU_CURRENT = 0;
constexpr size_t BAT_READ_SIZE = 64;

constexpr uint8_t CHARGER_ON = 1;
constexpr uint8_t CHARGER_CHECK = 2;
constexpr uint8_t CHARGER_OFF = 3;

// The driver's decimal text as a number: blanks skipped, stops at the first non-digit, no digits
// give 0; values beyond int are held at its limits.
int currentValue(const char* text) {
    // Where long is 32 bits strtol already saturates at these limits; the two tests below matter
    // on the 64-bit PC, where the cast would otherwise cut off high bits.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

int batEnableCharger(int enable) {
    FUN_ENTER();
    UniqueFd fd(platform::open(BAT_STOP_CHARGE, O_WRONLY));
    if (!fd) {
        LOGE("%s(): open '%s' error: %s\n", __func__, BAT_STOP_CHARGE, std::strerror(errno));
        return -1;
    }
    // The file's sense is inverted, since it stops charging: enable 1 writes '0' and enable 0
    // writes '1'. The terminator is written too, so two bytes go out.
    const char cmd[2] = {enable ? '0' : '1', '\0'};
    int ret = 0;
    if (write(fd.get(), cmd, sizeof cmd) < 0) {
        LOGE("%s(): write error: %s\n", __func__, std::strerror(errno));
        ret = -1;
    }
    fd.reset();
    // Waits 300 ms even after a failed write, so that a check that follows does not sample a
    // current still changing.
    usleep(BAT_SWITCH_SETTLE_US);
    FUN_EXIT();
    return ret;
}

int batGetRealTimeCurrent() {
    FUN_ENTER();
    long long sum = 0;  // twenty driver values cannot overflow it
    for (int i = 0; i < BAT_CURRENT_SAMPLES; ++i) {
        // Opened anew for each sample so that every read starts at the beginning of the file.
        UniqueFd fd(platform::open(BAT_REAL_TIME_CURRENT, O_RDONLY));
        if (!fd) {
            LOGE("%s(): open '%s' error: %s\n", __func__, BAT_REAL_TIME_CURRENT, std::strerror(errno));
            return -1;
        }
        char buf[BAT_READ_SIZE + 1];  // a full read still ends in a terminator
        std::memset(buf, 0, sizeof buf);
        ssize_t n = read(fd.get(), buf, BAT_READ_SIZE);
        // Kept before the descriptor is closed, because closing may change errno.
        int err = errno;
        fd.reset();
        if (n < 0) {
            LOGE("%s(): read RealTimeCurrent error: %s\n", __func__, std::strerror(err));
            // Samples so far still count: ten readings of 120 give 1200 / 20 = 60 and pass, eight
            // give 48 and fail.
            break;
        }
        LOGD("%s(): RealTimeCurrent buf = %s\n", __func__, buf);
        sum += currentValue(buf);
        usleep(BAT_SAMPLE_PAUSE_US);
    }
    LOGD("%s(): curr = %lld,num = %d\n", __func__, sum, BAT_CURRENT_SAMPLES);
    // The divisor stays the full sample count when sampling stopped early.
    long long average = sum / BAT_CURRENT_SAMPLES;
    int ret = 0;
    // Integer division drops the fraction, so a sum of 1019 averages 50 and fails; 1020 is the
    // least that passes.
    if (average <= BAT_MIN_CURRENT) {
        LOGE("%s(): curr = %lld, min = %d\n", __func__, average, BAT_MIN_CURRENT);
        ret = -1;
    }
    FUN_EXIT();
    return ret;
}

int batGetFGUCurrent() {
    FUN_ENTER();
    UniqueFd fd(platform::open(BAT_FGU_CURRENT, O_RDONLY));
    if (!fd) {
        LOGE("%s(): open '%s' error: %s\n", __func__, BAT_FGU_CURRENT, std::strerror(errno));
        return -1;
    }
    char buf[BAT_READ_SIZE + 1];
    std::memset(buf, 0, sizeof buf);
    ssize_t n = read(fd.get(), buf, BAT_READ_SIZE);
    int err = errno;
    fd.reset();
    if (n < 0) {
        LOGE("%s(): read batGetFGUCurrent error: %s\n", __func__, std::strerror(err));
        return -1;
    }
    LOGD("%s(): charger buf = %s\n", __func__, buf);
    int value = currentValue(buf);
    LOGD("%s(): fgu_current = %d\n", __func__, value);
    FUN_EXIT();
    // A reading of 1 passes; 0, a negative value or text without digits fails.
    return value > BAT_MIN_FGU_CURRENT ? 0 : -1;
}

int batStatus() {
    FUN_ENTER();
    // The gauge is read only when the average fails, and either one passing is enough.
    int ret = batGetRealTimeCurrent() == 0 || batGetFGUCurrent() == 0 ? 0 : -1;
    FUN_EXIT();
    return ret;
}

int testCharger(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    // Must precede any use of data[0], which a shorter payload would not hold.
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int ret = 0;
    switch (data[0]) {
    case CHARGER_ON:
        ret = batEnableCharger(1) < 0 ? -1 : 0;
        break;
    case CHARGER_CHECK:
        ret = batStatus();
        break;
    case CHARGER_OFF:
        ret = batEnableCharger(0) < 0 ? -1 : 0;
        break;
    default:
        // An unknown sub-command still answers 0, the same as success.
        break;  // no action
    }
    FUN_EXIT();
    return ret;
}
