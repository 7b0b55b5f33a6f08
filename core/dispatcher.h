// The test command table, the dispatcher of one request, and test-mode start-up and shut-down.
#pragma once
#include <cstddef>
#include <cstdint>

// The 8-byte header in front of every request; multi-byte fields little-endian.
struct DiagHeader {
    uint8_t reserved[4];  // the daemon's; never read
    uint8_t len[2];       // frame length as the sender states it
    uint8_t type;         // DIAG_TYPE_TEST for test frames
    uint8_t subtype;      // test command number
};
static_assert(sizeof(DiagHeader) == 8, "DiagHeader is 8 bytes on the wire");
static_assert(offsetof(DiagHeader, len) == 4 && offsetof(DiagHeader, type) == 6 && offsetof(DiagHeader, subtype) == 7,
              "DiagHeader fields at their wire offsets");

constexpr int DIAG_HEADER_SIZE = sizeof(DiagHeader);
constexpr uint8_t DIAG_TYPE_TEST = 0x38;
constexpr uint32_t CMD_TABLE_SIZE = 32;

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
