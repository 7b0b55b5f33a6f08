// SIM presence: ask the modem over its AT channel and judge the first digit after "EUICC".
#pragma once
#include <cstddef>
#include <cstdint>

// Judges a modem reply of len bytes (text up to the first NUL, never past len): 0 when the first
// digit after "EUICC" is '0' or '1', -4 when another digit or none follows, -5 without "EUICC".
// *restAt (when given) is where the scan for the digit stopped, or len without "EUICC".
int simJudgeReply(const char* reply, size_t len, size_t* restAt);

int simCheck(int simIndex);
int testSIM(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
