// The audio input test: captures from the built-in, headset or back microphone and hands the
// station the last capture in 400-byte pieces.
#pragma once
#include <cstdint>

enum {
    AUD_INDEV_BUILTIN_MIC = 0,
    AUD_INDEV_HEADSET_MIC = 1,
    AUD_INDEV_BACK_MIC = 2,
};

int audRcrderOpen(int mic, int rate);
int audRcrderRecord(uint8_t* buffer, int count);
int audRcrderClose();
int testAudioIN(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: the recorder closed, no open result and a capture of zeros, as at process start.
void audRcrderReset_for_testing();
