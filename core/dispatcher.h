// The test command table, the dispatcher of one request, and test-mode start-up and shut-down.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/wire.h"

// (payload, payload length, response area, response capacity) -> bytes written, or negative.
using TestHandler = int (*)(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

extern TestHandler commandTable[CMD_TABLE_SIZE];

int testRegisterFun(uint32_t cmd, TestHandler handler);
int test_Init();
int test_DoTest(const uint8_t* req, int reqLen, uint8_t* rsp, int rspSize);
int test_Deinit();

// The sub-command byte, data[0], that most handlers read first.
constexpr int SUB_CMD_SIZE = 1;

// For handlers: true when the payload holds the need bytes the handler reads. A shorter one is
// logged under the handler's name; its bytes would be left over from an earlier frame.
bool testPayloadHolds(const char* fn, int dataLen, int need);

int testReserved(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
