// The sensor test: switch the first sensor of a type on and off through the sensors module,
// and once more through the sensor service when the module refuses.
#pragma once
#include <cstdint>

int sensorOpen();
int sensorActivate(int type);
int sensorClose();
int testSensor(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
