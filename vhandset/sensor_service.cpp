// The sensor service client on the virtual handset: the service's sensors are virtual/sensor_service,
// and the service is reachable while "sensorservice" is registered with the service manager.
// Every call is recorded as kind "sensor_service".
#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/sensor_service.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace android {
namespace {

constexpr const char* kKind = "sensor_service";
constexpr const char* kSettingsFile = "/virtual/sensor_service";
constexpr const char* kServiceName = "sensorservice";
constexpr long long kTypeMin = 1, kTypeMax = INT32_MAX;  // the platform's types, then the vendors' from 65536

bool reachable() {
    sp<IServiceManager> sm = defaultServiceManager();
    return sm != nullptr && sm->checkService(String16(kServiceName)) != nullptr;
}

struct ServiceSensor {
    int type = 0;
    bool enables = true;   // "ok"; else enableSensor answers status
    status_t status = NO_ERROR;
    std::string name;
};

// The first sensor of the type the settings list; false when there is none. A line with a bad
// number is reported and passed over, whichever type is asked for.
bool findSensor(int type, ServiceSensor* out) {
    int number = 0;
    for (const auto& raw : vhandset::readLines(kSettingsFile)) {
        ++number;
        std::string line = vhandset::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string typeWord, enable;
        if (!(in >> typeWord >> enable)) {
            vhandset::settingError(kSettingsFile, number, "a sensor is TYPE ENABLE NAME");
            continue;
        }
        ServiceSensor s;
        s.enables = enable == "ok";
        if (!vhandset::settingNumber(kSettingsFile, number, typeWord, "type", kTypeMin, kTypeMax, &s.type) ||
            (!s.enables && !vhandset::settingNumber(kSettingsFile, number, enable, "status", INT32_MIN, INT32_MAX,
                                                    &s.status)))
            continue;
        if (s.type != type) continue;
        std::getline(in, s.name);
        s.name = vhandset::trim(s.name);
        *out = s;
        return true;
    }
    return false;
}

class VirtualEventQueue : public SensorEventQueue {
public:
    VirtualEventQueue() { vhandset::record(kKind, "createEventQueue"); }
    ~VirtualEventQueue() override { vhandset::record(kKind, "event queue released"); }

    status_t enableSensor(const Sensor* sensor) const override {
        ServiceSensor s;
        status_t status = NO_INIT;  // the service no longer offers it
        if (findSensor(sensor->getType(), &s)) status = s.enables ? NO_ERROR : s.status;
        vhandset::record(kKind, "enableSensor %d %s -> %d", sensor->getType(), sensor->getName().c_str(), status);
        return status;
    }
    status_t disableSensor(const Sensor* sensor) const override {
        vhandset::record(kKind, "disableSensor %d %s", sensor->getType(), sensor->getName().c_str());
        return NO_ERROR;
    }
};

}  // namespace

struct SensorManager::Impl {
    std::mutex lock;
    std::deque<Sensor> sensors;  // every sensor handed out lives as long as the manager
};

template <>
SensorManager& Singleton<SensorManager>::getInstance() {
    static std::mutex& lock = *new std::mutex;
    static SensorManager* instance = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (instance == nullptr) instance = new SensorManager;
    return *instance;
}

SensorManager::SensorManager() : mImpl(new Impl) {}
SensorManager::~SensorManager() { delete mImpl; }

Sensor const* SensorManager::getDefaultSensor(int type) {
    if (!reachable()) {
        vhandset::record(kKind, "getDefaultSensor %d -> service unreachable", type);
        return nullptr;
    }
    ServiceSensor s;
    if (!findSensor(type, &s)) {
        vhandset::record(kKind, "getDefaultSensor %d -> none", type);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(mImpl->lock);
    mImpl->sensors.emplace_back(s.name, type, static_cast<int32_t>(mImpl->sensors.size()));
    vhandset::record(kKind, "getDefaultSensor %d -> %s", type, s.name.c_str());
    return &mImpl->sensors.back();
}

sp<SensorEventQueue> SensorManager::createEventQueue() {
    if (!reachable()) {
        vhandset::record(kKind, "createEventQueue -> service unreachable");
        return nullptr;
    }
    return sp<SensorEventQueue>(new VirtualEventQueue);
}

}  // namespace android
