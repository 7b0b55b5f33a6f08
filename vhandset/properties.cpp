// System properties of the virtual handset, and the init stand-in that serves ctl.start/ctl.stop.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/properties.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

// Build property files, read in this order, as init does; later files do not override ro. keys.
const char* const kPropertyFiles[] = {"/default.prop", "/system/build.prop"};
// The init stand-in's service table: "NAME STATE BEHAVIOUR" per line, BEHAVIOUR being
// "obeys" (moves at once), "refuses" (never moves) or "lags N" (moves at the Nth request).
constexpr const char* kServiceTable = "/virtual/services";
constexpr long long kMaxLag = 1000000;

struct Service {
    std::string behaviour;
    int lag = 1;
    int requests = 0;
};

// Never destroyed: detached agent threads may read properties while the process exits.
std::mutex& sPropLock = *new std::mutex;
bool sLoaded = false;
auto& sProps = *new std::map<std::string, std::string, std::less<>>;
auto& sServices = *new std::map<std::string, Service, std::less<>>;

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sPropLock);
    sLoaded = false;
    sProps.clear();
    sServices.clear();
});

void loadLocked() {
    if (sLoaded) return;
    sLoaded = true;
    for (const char* file : kPropertyFiles) {
        for (std::string line : vhandset::readLines(file)) {
            line = vhandset::trim(line);
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            std::string key = vhandset::trim(line.substr(0, eq));
            if (key.compare(0, 3, "ro.") == 0 && sProps.count(key)) continue;
            sProps[key] = vhandset::trim(line.substr(eq + 1));
        }
    }
    for (const auto& line : vhandset::settingLines(kServiceTable)) {
        if (line.words.size() < 3) continue;
        Service svc;
        svc.behaviour = line.words[2];
        if (svc.behaviour == "lags" && line.words.size() < 4) {
            vhandset::settingError(kServiceTable, line.number, "lags needs the number of requests");
            continue;
        }
        if (svc.behaviour == "lags" &&
            !vhandset::settingNumber(kServiceTable, line.number, line.words[3], "lag", 1, kMaxLag, &svc.lag))
            continue;
        sProps["init.svc." + line.words[0]] = line.words[1];
        sServices[line.words[0]] = svc;
    }
}

// init's answer to a control request: the service moves per its behaviour.
void controlLocked(const char* ctl, const char* name) {
    vhandset::record("init", "%s %s", ctl, name);
    auto it = sServices.find(std::string_view(name));
    if (it == sServices.end()) return;  // init does not know it: nothing happens
    Service& svc = it->second;
    ++svc.requests;
    bool moves = svc.behaviour == "obeys" || (svc.behaviour == "lags" && svc.requests >= svc.lag);
    if (moves) {
        sProps["init.svc." + it->first] = std::strcmp(ctl, "ctl.start") == 0 ? "running" : "stopped";
        svc.requests = 0;
    }
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
    std::lock_guard<std::mutex> lock(sPropLock);
    loadLocked();
    auto it = sProps.find(std::string_view(key));
    const char* src = it != sProps.end() ? it->second.c_str() : default_value;
    if (src == nullptr) {
        value[0] = '\0';
        return 0;
    }
    size_t len = std::min(std::strlen(src), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
    std::memcpy(value, src, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

int property_set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return -1;
    std::lock_guard<std::mutex> lock(sPropLock);
    loadLocked();
    if (std::strlen(key) >= PROPERTY_KEY_MAX || std::strlen(value) >= PROPERTY_VALUE_MAX) {
        vhandset::record("properties", "refused %s (too long)", key);
        return -1;
    }
    if (std::strcmp(key, "ctl.start") == 0 || std::strcmp(key, "ctl.stop") == 0) {
        controlLocked(key, value);
        return 0;
    }
    if (std::strncmp(key, "ro.", 3) == 0 && sProps.count(std::string_view(key))) {
        vhandset::record("properties", "refused %s (read-only)", key);
        return -1;
    }
    sProps[key] = value;
    vhandset::record("properties", "set %s %s", key, value);
    return 0;
}
