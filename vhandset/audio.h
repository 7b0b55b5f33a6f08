// Control of the virtual handset's audio system: its faults, the microphones' state and input, and
// what was routed, played and captured.
//
// Settings live in files of the root, read afresh on every call, so that they reach an agent in
// another process:
//   virtual/audio/control        one setting per line (see the setters below for the keys)
//   virtual/audio/mic_NAME.wav   when present, what microphone NAME (builtin, headset, back) hears
//                                instead of the handset's own sound (16-bit PCM, looped)
// What it produces:
//   virtual/audio/played/DEVICE.wav  the last seconds the latest track on each output (speaker,
//                                    earpiece, headphone) played, rewritten while it plays
//   virtual/records/audio_routing    the routing calls, in order
//   virtual/records/audio            tracks, records and the permission checks the media server made
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/wav.h"

namespace vhandset {
namespace audio {

constexpr uint32_t kCaptureRate = 16000;  // every microphone captures at this rate, mono
constexpr int kPlayedSeconds = 4;         // how much of each output its WAV file keeps

enum class Mic { Builtin, Headset, Back };
enum class MicState { Working, Dead, Missing };  // dead: silence; missing: a record cannot open it

const char* micName(Mic mic);

// Faults and settings (keys of virtual/audio/control).
void setMinFrameCount(size_t frames);         // min_frame_count N (the default is 1024)
void setMinFrameCountFails(int status);       // min_frame_count_fail STATUS
void setCallbackFrames(size_t frames);        // callback_frames N: frames each callback asks for
                                              // (0, the default: half the track's frame count)
void setNoTrack(bool none);                   // no_track 1: no AudioTrack can be made
void setNoRecord(bool none);                  // no_record 1: no AudioRecord can be made
void setTrackSetFails(int status);            // track_set_fail STATUS
void setRecordSetFails(int status);           // record_set_fail STATUS
void setStopLagMs(int ms);                    // stop_lag_ms N: a stopped track reports it N ms late,
                                              // and its callbacks go on until then
void setReadFails(int result);                // read_fail RESULT: every read answers RESULT (<= 0)
void setMicState(Mic mic, MicState state);    // mic NAME dead|missing
void setForcedOutput(const char* device);     // output DEVICE: every track plays on speaker,
                                              // earpiece or headphone whatever the routing ("": off)
// What mic hears instead of the handset's own sound; an empty list removes the file.
void setMicInput(Mic mic, const std::vector<int16_t>& samples, uint32_t rate = kCaptureRate);

// A 16-bit PCM WAV file's contents, read and written as the station does (formats/wav.h).
using Wav = formats::Pcm;
using formats::wavBytes;
// The WAV file at hostFile; false with the reason in *why (when given) for a file that is none.
bool readWav(const std::string& hostFile, Wav* wav, std::string* why = nullptr);

// Observations.
std::string playedWavPath(const char* device);  // host path of virtual/audio/played/DEVICE.wav
// The byte sizes the callbacks of the most recent track delivered, from its start (the first 64).
std::vector<size_t> deliveries();
// The byte size the most recent track's callbacks ask for.
size_t callbackRequestBytes();
// All bytes the callbacks of the most recent track delivered.
size_t bytesDelivered();
int liveTracks();
int liveRecords();
int phoneState();
std::vector<uint32_t> connectedDevices();  // in ascending order
int forcedConfig(int usage);

}  // namespace audio
}  // namespace vhandset
