// The sensor service client on the virtual handset: the service's sensors are virtual/sensor_service,
// and the service is reachable while "sensorservice" is registered with the service manager.
// Every call is recorded as kind "sensor_service".
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/sensor_service.h"
#include "vhandset/handset.h"

namespace android {
namespace {

constexpr const char* kKind = "sensor_service";
constexpr const char* kSettingsFile = "/virtual/sensor_service";
constexpr const char* kServiceName = "sensorservice";

bool reachable() {
    sp<IServiceManager> sm = defaultServiceManager();
    return sm != nullptr && sm->checkService(String16(kServiceName)) != nullptr;
}

struct ServiceSensor {
    int type = 0;
    std::string enable;  // "ok" or the status enableSensor answers
    std::string name;
};

// The first sensor of the type the settings list; false when there is none.
bool findSensor(int type, ServiceSensor* out) {
    for (const auto& raw : vhandset::readLines(kSettingsFile)) {
        std::string line = vhandset::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        ServiceSensor s;
        if (!(in >> s.type >> s.enable) || s.type != type) continue;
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
        if (findSensor(sensor->getType(), &s)) status = s.enable == "ok" ? NO_ERROR : std::atoi(s.enable.c_str());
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
