// The audio system's shared state, for the files that make up the virtual handset's media-server
// stand-in (audio*.cpp): the devices connected and forced, what each output played lately, the
// live tracks and records, the control file as read, and the permission check of its clients.
// Tests and other stand-ins use vhandset/audio.h.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/never_destroyed.h"
#include "platform/audio.h"
#include "vhandset/audio.h"

namespace vhandset {
namespace audio {

using Clock = std::chrono::steady_clock;

constexpr const char* kPlayedDir = "/virtual/audio/played";
constexpr const char* kAudioKind = "audio";
constexpr size_t kDefaultMinFrameCount = 1024;
constexpr int kForceUsages = 2;

// How much of each output reaches each microphone (builtin, headset, back): the loudspeaker and the
// earpiece through the air, the headphone output through the loopback plug into the headset mic.
// As on a handset, the earpiece is made for an ear against it: at the back mic, beside it, some
// 20 dB under the loudspeaker there, and at the built-in mic at the far end barely above the hiss.
struct AcousticPath {
    const char* device;
    double gain[3];
};
inline constexpr AcousticPath kAcousticPath[] = {
    {"speaker", {0.5, 0.0, 0.35}},     // about -15 and -18 dBFS with the tone
    {"earpiece", {0.006, 0.0, 0.04}},  // about -53 and -37 dBFS
    {"headphone", {0.0, 0.5, 0.0}},    // about -15 dBFS
};
constexpr int kHeadphonePath = 2;  // kAcousticPath's headphone entry

// The settings of virtual/audio/control, read afresh on every call (audio.cpp).
struct Control {
    size_t minFrameCount = kDefaultMinFrameCount;
    int minFrameCountFail = 0;
    size_t callbackFrames = 0;
    bool noTrack = false, noRecord = false;
    int trackSetFail = 0, recordSetFail = 0;
    int stopLagMs = 0;
    bool readFails = false;
    int readResult = 0;
    MicState mics[3] = {MicState::Working, MicState::Working, MicState::Working};
    std::string output;  // a miswired handset: every track plays here
};

Control readControl();

// What one output device has played lately, as interleaved frames in a ring.
struct Output {
    int channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> ring;
    size_t head = 0;        // where the next sample goes
    uint64_t written = 0;   // samples written since the track started
    int playing = 0;        // started tracks on it

    // A new track on the device starts its recording afresh.
    void restart(int ch, uint32_t r) {
        channels = ch;
        rate = r;
        ring.assign(static_cast<size_t>(ch) * r * kPlayedSeconds, 0);
        head = 0;
        written = 0;
    }
    void append(const int16_t* s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            ring[head] = s[i];
            head = (head + 1) % ring.size();
        }
        written += n;
    }
    // The last n samples, oldest first; zeros where nothing was played yet.
    std::vector<int16_t> last(size_t n) const {
        std::vector<int16_t> out(n, 0);
        size_t have = static_cast<size_t>(std::min<uint64_t>({written, ring.size(), n}));
        for (size_t i = 0; i < have; ++i) out[n - have + i] = ring[(head + ring.size() - have + i) % ring.size()];
        return out;
    }
};

// The media server's state, under its lock.
struct System {
    std::mutex lock;
    int phoneState = AUDIO_MODE_NORMAL;
    std::set<uint32_t> connected;
    int forced[kForceUsages] = {AUDIO_POLICY_FORCE_NONE, AUDIO_POLICY_FORCE_NONE};
    std::map<std::string, Output> outputs;
    int liveTracks = 0, liveRecords = 0;
    // The most recent track's callbacks.
    std::vector<size_t> deliveries;
    size_t requestBytes = 0;
    size_t delivered = 0;
};

// Never destroyed: a track's thread may still be mixing while the process exits.
extern NeverDestroyed<System> sSystem;

// A mask or device as the records show it: 0x1f.
std::string hex(uint32_t v);

// A track's or a record's storage (what is "track" or "record"): none when the control file says
// the platform makes none, which is recorded, as the agent's nothrow new then finds it.
void* newUnlessRefused(size_t size, bool refused, const char* what);
// A track or a record made or deleted (by +1 or -1): counted among the live ones, and recorded.
void countLive(int System::*live, int by, const char* what);

// Routing (audio_routing.cpp), System lock held.
// The output a new track plays on: a forced loudspeaker in normal mode wins, then a wired
// headphone or headset, then the earpiece while in communication, else the loudspeaker.
const char* outputFor(const System& s);
// The microphone a record of source opens: the camcorder source uses the back mic; every other
// source the headset mic while one is connected, else the built-in one.
Mic micFor(const System& s, int source);

// Asks the service registered as "permission" whether this process may use permission, as the
// media server does for each client: through the binder, from a thread of its own.
bool clientAllowed(const char* permission);

}  // namespace audio
}  // namespace vhandset
