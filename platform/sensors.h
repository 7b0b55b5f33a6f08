// The platform's sensors module: the list of the handset's sensors and the poll device that
// switches each of them on and off.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/handset_abi.h"
#include "platform/hardware.h"

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

// The platform's sensor type numbers.
enum {
    SENSOR_TYPE_ACCELEROMETER = 1,
    SENSOR_TYPE_MAGNETIC_FIELD = 2,
    SENSOR_TYPE_ORIENTATION = 3,
    SENSOR_TYPE_GYROSCOPE = 4,
    SENSOR_TYPE_LIGHT = 5,
    SENSOR_TYPE_PRESSURE = 6,
    SENSOR_TYPE_TEMPERATURE = 7,
    SENSOR_TYPE_PROXIMITY = 8,
    SENSOR_TYPE_GRAVITY = 9,
    SENSOR_TYPE_LINEAR_ACCELERATION = 10,
    SENSOR_TYPE_ROTATION_VECTOR = 11,
    SENSOR_TYPE_RELATIVE_HUMIDITY = 12,
    SENSOR_TYPE_AMBIENT_TEMPERATURE = 13,
};

// One sensor of the module's list; the list belongs to the module and lives while it is loaded.
struct sensor_t {
    const char* name;
    const char* vendor;
    int32_t version;
    int32_t handle;  // what activate takes; negative for a sensor that cannot be switched
    int32_t type;
    float maxRange;
    float resolution;
    float power;  // mA
    int32_t minDelay;  // us
};

struct sensors_module_t {
    hw_module_t common;
    // Stores the list in *list and returns the number of entries.
    int (*get_sensors_list)(sensors_module_t* module, const sensor_t** list);
};

struct sensors_poll_device_t {
    hw_device_t common;
    // Switches the sensor with this handle on (enabled 1) or off (0); >= 0 on success.
    int (*activate)(sensors_poll_device_t* dev, int handle, int enabled);
    // The sensor's event period in nanoseconds; 0 on success.
    int (*setDelay)(sensors_poll_device_t* dev, int handle, int64_t ns);
};

static_assert(handsetLayout(sizeof(sensor_t), 36), "sensor_t is 36 bytes on the handset");
static_assert(handsetLayout(sizeof(sensors_module_t), 24), "sensors_module_t is 24 bytes on the handset");
static_assert(handsetLayout(offsetof(sensors_poll_device_t, activate), 16), "sensors_poll_device_t::activate");
