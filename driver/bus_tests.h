// Test handlers that reach the hardware through the test driver: GPIO (7), I2C (17), LCD (2).
#pragma once
#include <cstdint>

int testGpio(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
int testIIC(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
int testLCD(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
