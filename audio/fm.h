// The FM test: the FM receiver module tuned to the station's frequency and played on the headset
// through the audio system, until a stop request unloads it.
#pragma once
#include <cstdint>

int fmOpen();
int fmPlay(int frequency);
int fmStop();
int fmClose();
int testFM(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
