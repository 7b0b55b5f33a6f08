// The audio output test: routes the output to the loudspeaker, earpiece or headphone and loops the
// built-in tone or a sent sound there until the next request stops it.
#pragma once
#include <cstdint>

// One period of the built-in tone (about 1 kHz at 44100 Hz): mono, and stereo with only the left
// or only the right channel sounding.
constexpr int TONE_FRAMES = 44;
extern const int16_t* const sToneMono;   // TONE_FRAMES samples
extern const int16_t* const sToneLeft;   // TONE_FRAMES frames, left and right
extern const int16_t* const sToneRight;

int audPlayerOpen(int out, int rate, int chl);
int audPlayerPlay(const uint8_t* bytes, int size);
int audPlayerClose();
// The track's data callback; runs on the track's own thread.
void audPlayerCallback(int event, void* user, void* info);
int testAudioOUT(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);
