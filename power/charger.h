// Battery charging: switch it through the battery driver and check that charging current flows.
#pragma once
#include <cstdint>

int batEnableCharger(int enable);
int batGetRealTimeCurrent();
int batGetFGUCurrent();
int batStatus();
int testCharger(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
