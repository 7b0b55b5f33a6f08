// Framework service control through init's properties, and the process search in procfs.
#include "core/service_ctl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "core/trace.h"
#include "core/unique_handle.h"
#include "platform/handset_io.h"
#include "platform/properties.h"

namespace {

// Services are steered indirectly: a request goes into a ctl property, and the state init
// publishes under init.svc is read back to see whether it took effect. Starting and stopping share
// that loop and differ only in the wanted state and the ctl key. The process search is separate
// and reads the first line of each process's status file. Nothing is kept between calls.
constexpr size_t SVC_KEY_SIZE = 128;
constexpr size_t PROC_PATH_SIZE = 128;
constexpr size_t PROC_LINE_SIZE = 128;
constexpr int SVC_TRIES = 3;
constexpr useconds_t SVC_PAUSE_US = 200000;

// Asks init (through ctl) until the service's state reads wanted, three requests at most.
// fn names the caller in the messages.
int utilSetService(const char* fn, const char* name, const char* wanted, const char* ctl) {
    char key[SVC_KEY_SIZE];
    char value[PROPERTY_VALUE_MAX];
    std::snprintf(key, sizeof key, "init.svc.%s", name);
    // The state is read before each request, so a service already in the wanted state returns 0
    // with no request and no pause. A running service that obeys the first ctl.stop reads
    // "running", gets the request, and 200 ms later reads "stopped" on the second pass.
    for (int i = 0; i < SVC_TRIES; ++i) {
        if (property_get(key, value, nullptr) <= 0) return -1;  // init does not know it
        LOGD("%s(): svc '%s' status = %s\n", fn, name, value);
        if (std::strcmp(value, wanted) == 0) return 0;
        property_set(ctl, name);
        usleep(SVC_PAUSE_US);
    }
    return -1;
}

}  // namespace

int utilEnableService(const char* name) {
    return utilSetService(__func__, name, "running", "ctl.start");
}

int utilDisableService(const char* name) {
    return utilSetService(__func__, name, "stopped", "ctl.stop");
}

int utilGetPidByName(const char* name) {
    UniqueDir dir(platform::opendir("/proc"));
    if (!dir) {
        LOGE("%s(): opendir '/proc' fail: %s(%d)\n", __func__, std::strerror(errno), errno);
        return -1;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        // Process directories are named by their pid, so a leading digit tells them from entries
        // such as /proc/sys.
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.' ||
            !std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char path[PROC_PATH_SIZE];
        int n = std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;  // no process has so long a name
        UniqueFile f(platform::fopen(path, "r"));
        if (!f) {
            LOGE("%s(): Error opening '%s' (%s)", __func__, path, std::strerror(errno));
            continue;
        }
        char line[PROC_LINE_SIZE];
        bool got = std::fgets(line, sizeof line, f.get()) != nullptr;
        int saved = errno;
        f.reset();
        if (!got) {
            LOGE("%s(): Error fgets '%s' (%s)", __func__, path, std::strerror(saved));
            continue;
        }
        // The first status line reads "Name:" and then the process name, and any part of it may
        // match: "log" also finds "logd". The first hit in directory order wins. The kernel keeps
        // at most 15 characters of a user process's name, so a longer search text finds nothing.
        if (std::strstr(line, name) != nullptr) {
            return static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        }
    }
    return -1;
}
