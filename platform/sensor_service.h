// The platform's sensor service client: the process's sensor manager, the service's sensors and
// the event queues through which a client switches them on and off.
#pragma once
#include <cstdint>
#include <string>

#include "platform/binder.h"

namespace android {

// One object per process, made on first use under the platform's own lock.
template <typename TYPE>
class Singleton {
public:
    static TYPE& getInstance();

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;
};

// A sensor as the sensor service offers it.
class Sensor {
public:
    Sensor(const std::string& name, int32_t type, int32_t handle) : mName(name), mType(type), mHandle(handle) {}
    const std::string& getName() const { return mName; }
    int32_t getType() const { return mType; }
    int32_t getHandle() const { return mHandle; }

private:
    std::string mName;
    int32_t mType;
    int32_t mHandle;
};

// A connection to the sensor service; the sensors it enabled go off when it is destroyed.
class SensorEventQueue : public virtual RefBase {
public:
    // 0 (NO_ERROR) when the service switched the sensor on for this queue.
    virtual status_t enableSensor(const Sensor* sensor) const = 0;
    virtual status_t disableSensor(const Sensor* sensor) const = 0;

protected:
    ~SensorEventQueue() override = default;
};

class SensorManager : public Singleton<SensorManager> {
public:
    // The service's default sensor of the type, or null; the sensor lives as long as the manager.
    Sensor const* getDefaultSensor(int type);
    // A new queue on the service, or null when the service cannot be reached.
    sp<SensorEventQueue> createEventQueue();

private:
    friend class Singleton<SensorManager>;
    SensorManager();
    ~SensorManager();
    struct Impl;
    Impl* mImpl;
};

template <>
SensorManager& Singleton<SensorManager>::getInstance();

}  // namespace android
