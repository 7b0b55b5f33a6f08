// The virtual handset's audio system: a media-server stand-in that routes, checks its clients with
// the "permission" service, plays tracks at the pace of their sample rate and records from a
// virtual acoustic path between the outputs and the microphones.
#include "vhandset/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/never_destroyed.h"
#include "formats/data_file.h"
#include "platform/audio.h"
#include "vhandset/binder.h"
#include "vhandset/fm.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace vhandset {
namespace audio {
namespace {

using namespace android;
using Clock = std::chrono::steady_clock;

constexpr const char* kControlFile = "/virtual/audio/control";
constexpr const char* kPlayedDir = "/virtual/audio/played";
constexpr const char* kRoutingKind = "audio_routing";
constexpr const char* kAudioKind = "audio";
constexpr const char* kPlayPermission = "android.permission.MODIFY_AUDIO_SETTINGS";
constexpr const char* kRecordPermission = "android.permission.RECORD_AUDIO";
constexpr size_t kDefaultMinFrameCount = 1024;
constexpr size_t kDeliveriesKept = 64;
constexpr int kWavEveryMs = 250;       // how often a playing track rewrites its output's WAV file
constexpr int kNoiseAmplitude = 24;    // the microphones' own hiss, about -63 dBFS
constexpr uint32_t kMinRate = 4000, kMaxRate = 48000;
constexpr int kForceUsages = 2;
constexpr double kFmAmplitude = 8000;  // the FM receiver's level on the headphone output
// Must stay the index of the "headphone" row in kAcousticPath. fill() takes the FM tone's gain
// from that row, so reordering the table without changing this number would send the tone to the
// wrong microphones.
constexpr int kHeadphonePath = 2;      // kAcousticPath's headphone entry
constexpr long long kMaxFrameCount = 65536;  // a track allocates its buffers from it: above any the platform asks
constexpr long long kMaxStopLagMs = 60 * 1000;

// The control file's numbers and the range of each.
const struct ControlNumber {
    const char* key;
    long long min, max;
} kControlNumbers[] = {
    {"min_frame_count", 0, kMaxFrameCount},  {"min_frame_count_fail", INT32_MIN, INT32_MAX},
    {"callback_frames", 0, kMaxFrameCount},  {"no_track", 0, 1},
    {"no_record", 0, 1},                     {"track_set_fail", INT32_MIN, INT32_MAX},
    {"record_set_fail", INT32_MIN, INT32_MAX}, {"stop_lag_ms", 0, kMaxStopLagMs},
    {"read_fail", INT32_MIN, 0},
};

// How much of each output reaches each microphone (builtin, headset, back): the loudspeaker and the
// earpiece through the air, the headphone output through the loopback plug into the headset mic.
// As on a handset, the earpiece is made for an ear against it: at the back mic, beside it, some
// 20 dB under the loudspeaker there, and at the built-in mic at the far end barely above the hiss.
const struct {
    const char* device;
    // Indexed by the Mic value, so the columns must keep the order of that enum. A gain of exactly
    // 0.0 means no path at all, and fill() skips such an output altogether.
    double gain[3];
} kAcousticPath[] = {
    {"speaker", {0.5, 0.0, 0.35}},     // about -15 and -18 dBFS with the tone
    {"earpiece", {0.006, 0.0, 0.04}},  // about -53 and -37 dBFS
    {"headphone", {0.0, 0.5, 0.0}},    // about -15 dBFS
};

// One reading of the control file. The defaults describe a working handset, so a missing file or a
// missing line changes nothing. For the three status fields 0 means "do not fail", and any other
// value, positive ones included, is returned as the failure.
struct Control {
    size_t minFrameCount = kDefaultMinFrameCount;
    int minFrameCountFail = 0;
    // 0 lets AudioTrack::set() choose the size, half of the track's frame count.
    size_t callbackFrames = 0;
    bool noTrack = false, noRecord = false;
    int trackSetFail = 0, recordSetFail = 0;
    int stopLagMs = 0;
    // A flag beside the result, because 0 is itself a result that read() can be told to return and
    // so cannot stand for "off".
    bool readFails = false;
    int readResult = 0;
    MicState mics[3] = {MicState::Working, MicState::Working, MicState::Working};
    // Empty unless the file names a device of kAcousticPath. AudioTrack::start() then uses it in
    // place of outputFor(), whatever is connected or forced.
    std::string output;  // a miswired handset: every track plays here
};

// Returns -1 for an unknown name, which readControl() uses to ignore the line. The loop relies on
// the three microphones having the values 0 to 2, the same values that index Control::mics and the
// gain columns.
int micIndex(const std::string& name) {
    for (int i = 0; i < 3; ++i)
        if (name == micName(static_cast<Mic>(i))) return i;
    return -1;
}

// The callers read the file anew at each operation instead of keeping a Control, so an edit takes
// effect at the next call, even in the middle of a recording. When a key is given twice the later
// line wins. Unknown keys are skipped without an error.
Control readControl() {
    Control c;
    for (const auto& line : settingLines(kControlFile)) {
        const std::string& key = line.words[0];
        if (key == "mic") {
            if (line.words.size() < 2) continue;
            std::string state = line.words.size() > 2 ? line.words[2] : "";
            int i = micIndex(line.words[1]);
            // A state that is left out or not recognised counts as working, so "mic back" alone
            // undoes an earlier "mic back dead".
            if (i >= 0) c.mics[i] = state == "dead" ? MicState::Dead : state == "missing" ? MicState::Missing : MicState::Working;
            continue;
        }
        if (key == "output") {
            for (const auto& path : kAcousticPath)
                if (line.words.size() > 1 && line.words[1] == path.device) c.output = path.device;
            continue;
        }
        const ControlNumber* number = nullptr;
        for (const auto& n : kControlNumbers)
            if (key == n.key) number = &n;
        if (number == nullptr) continue;
        long long v = 0;
        if (line.words.size() < 2) {
            settingError(kControlFile, line.number, key + " needs a number");
            continue;
        }
        // A value that is not accepted leaves the field as it was, at its default or at what an
        // earlier line gave it.
        if (!settingNumber(kControlFile, line.number, line.words[1], number->key, number->min, number->max, &v))
            continue;
        if (key == "min_frame_count") c.minFrameCount = static_cast<size_t>(v);
        else if (key == "min_frame_count_fail") c.minFrameCountFail = static_cast<int>(v);
        else if (key == "callback_frames") c.callbackFrames = static_cast<size_t>(v);
        else if (key == "no_track") c.noTrack = v != 0;
        else if (key == "no_record") c.noRecord = v != 0;
        else if (key == "track_set_fail") c.trackSetFail = static_cast<int>(v);
        else if (key == "record_set_fail") c.recordSetFail = static_cast<int>(v);
        else if (key == "stop_lag_ms") c.stopLagMs = static_cast<int>(v);
        else if (key == "read_fail") {
            c.readFails = true;
            c.readResult = static_cast<int>(v);
        }
    }
    return c;
}

// Rewrites the control file with the lines starting with key replaced by line (none when empty).
void setControl(const std::string& key, const std::string& line) {
    // The comparison includes the space after the key. Without it, setting "min_frame_count" would
    // also drop the "min_frame_count_fail" line, which starts with the same letters. The new line
    // goes to the end of the file, and the other lines keep their order.
    std::string out;
    for (const auto& l : readLines(kControlFile))
        if (l.compare(0, key.size() + 1, key + " ") != 0) out += l + "\n";
    if (!line.empty()) out += line + "\n";
    writeFile(kControlFile, out);
}

// What one output device has played lately, as interleaved frames in a ring.
struct Output {
    int channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> ring;
    size_t head = 0;        // where the next sample goes
    // Counts past the ring's size and is not wrapped, so comparing the two tells how much of the
    // ring holds real sound: with 100 written into a ring of 400, 300 places are still the zeros
    // from restart().
    uint64_t written = 0;   // samples written since the track started
    // fill() lets the microphones hear an output only while this is above zero. The ring keeps its
    // sound after the last track ends, so without the count a stopped track would still be heard.
    int playing = 0;        // started tracks on it

    // A new track on the device starts its recording afresh.
    void restart(int ch, uint32_t r) {
        // The ring's size is a whole number of frames, so wrapping round does not split a frame
        // and the channels stay in step. It must be sized here before append() runs, since
        // append() takes positions modulo that size.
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
        // With a ring of 8, 5 samples written and head at 5, last(3) copies ring places 2, 3 and
        // 4. last(8) has just 5 to give, so it leaves three zeros in front and puts the 5 samples
        // at the end. The newest sample is thus the last element in both cases.
        size_t have = static_cast<size_t>(std::min<uint64_t>({written, ring.size(), n}));
        for (size_t i = 0; i < have; ++i) out[n - have + i] = ring[(head + ring.size() - have + i) % ring.size()];
        return out;
    }
};

// State shared by the tracks, the recorders and the query functions, guarded by lock. Where a
// track's own lock is needed too, that one is taken first, as AudioTrack::start() does. Taking
// them the other way round could deadlock.
struct System {
    std::mutex lock;
    int phoneState = AUDIO_MODE_NORMAL;
    // Holds device values whole. The routing functions look up exact values, so a value that
    // combines several device bits would not count as any one of them.
    std::set<uint32_t> connected;
    int forced[kForceUsages] = {AUDIO_POLICY_FORCE_NONE, AUDIO_POLICY_FORCE_NONE};
    std::map<std::string, Output> outputs;
    int liveTracks = 0, liveRecords = 0;
    // The most recent track's callbacks.
    std::vector<size_t> deliveries;
    // Bytes a full callback asks for: 512 stereo frames make 512 * 2 * 2 = 2048.
    size_t requestBytes = 0;
    // Bytes the callbacks really handed over since the latest track start, in whole frames. Unlike
    // deliveries, which stops growing at kDeliveriesKept entries, this goes on counting.
    size_t delivered = 0;
};

// Never destroyed: a track's thread may still be mixing while the process exits.
NeverDestroyed<System> sSystem;

// The live counts are left out on purpose of the reset: each object that still exists will take
// itself off in its destructor, and a count set to zero here would then fall below zero.
const ResetHook sReset([] {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    sSystem->phoneState = AUDIO_MODE_NORMAL;
    sSystem->connected.clear();
    for (int& f : sSystem->forced) f = AUDIO_POLICY_FORCE_NONE;
    sSystem->outputs.clear();
    sSystem->deliveries.clear();
    sSystem->requestBytes = sSystem->delivered = 0;
});

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// The output a new track plays on: a forced loudspeaker in normal mode wins, then a wired
// headphone or headset, then the earpiece while in communication, else the loudspeaker.
const char* outputFor(const System& s) {
    if (s.phoneState == AUDIO_MODE_NORMAL && s.forced[AUDIO_POLICY_FORCE_FOR_MEDIA] == AUDIO_POLICY_FORCE_SPEAKER)
        return "speaker";
    if (s.connected.count(AUDIO_DEVICE_OUT_WIRED_HEADPHONE) || s.connected.count(AUDIO_DEVICE_OUT_WIRED_HEADSET))
        return "headphone";
    if (s.phoneState == AUDIO_MODE_IN_COMMUNICATION)
        return s.forced[AUDIO_POLICY_FORCE_FOR_COMMUNICATION] == AUDIO_POLICY_FORCE_SPEAKER ? "speaker" : "earpiece";
    return "speaker";
}

// The microphone a record of source opens: the camcorder source uses the back mic; every other
// source the headset mic while one is connected, else the built-in one.
Mic micFor(const System& s, int source) {
    if (source == AUDIO_SOURCE_CAMCORDER) return Mic::Back;
    return s.connected.count(AUDIO_DEVICE_IN_WIRED_HEADSET) ? Mic::Headset : Mic::Builtin;
}

// Asks the service registered as "permission" whether this process may use permission, as the
// media server does for each client: through the binder, from a thread of its own.
bool clientAllowed(const char* permission) {
    // Allocated and left in place, so no destructor runs for it at exit while another thread may
    // still be asking.
    static const String16& name = *new String16("permission");
    sp<IBinder> service = defaultServiceManager()->checkService(name);
    int pid = static_cast<int>(::getpid()), uid = static_cast<int>(::getuid());
    const char* verdict = "refused";
    bool allowed = false;
    if (!service) {
        verdict = "refused (no permission service)";
    } else {
        Parcel data, reply;
        // The token comes first, then permission, pid and uid: the order of the arguments is the
        // protocol of this transaction, and the service reads them back in the same order.
        data.writeInterfaceToken(IPermissionController::descriptor);
        data.writeString16(String16(permission));
        data.writeInt32(pid);
        data.writeInt32(uid);
        status_t status = binder::transactFromOtherProcess(
            service, IPermissionController::CHECK_PERMISSION_TRANSACTION, data, &reply);
        // Access needs everything to succeed: a service that is found, a call that goes through,
        // no exception and a non-zero answer. The exception code stands before the answer in the
        // reply, so it has to be read first, and the answer is read when that code is 0.
        if (status != NO_ERROR) {
            verdict = "refused (the call failed)";
        } else if (reply.readExceptionCode() == 0 && reply.readInt32() != 0) {
            verdict = "granted";
            allowed = true;
        }
    }
    record(kAudioKind, "permission %s pid=%d uid=%d -> %s", permission, pid, uid, verdict);
    return allowed;
}

// Put in place whole, so that a reader never meets a file cut short.
void writeWavFile(const std::string& device, const Wav& wav) {
    // The rename happens after a successful write, so a failed one leaves the previous WAV in
    // place. Both names lie in the same directory, which lets the rename replace the old file in
    // one step.
    std::string path = std::string(kPlayedDir) + "/" + device + ".wav";
    std::string part = path + ".part";
    if (writeFile(part.c_str(), wavBytes(wav))) ::rename(hostPath(part.c_str()).c_str(), hostPath(path.c_str()).c_str());
}

// The device's ring as a WAV, oldest first (System lock held).
Wav playedLocked(const Output& out) {
    Wav wav;
    wav.channels = out.channels;
    wav.rate = out.rate;
    // Once the ring has wrapped this is its full size, before that the part written. Cutting it to
    // whole frames keeps the first sample on the first channel.
    size_t have = static_cast<size_t>(std::min<uint64_t>(out.written, out.ring.size()));
    have -= have % static_cast<size_t>(out.channels);
    wav.samples = out.last(have);
    return wav;
}

}  // namespace

const char* micName(Mic mic) {
    switch (mic) {
    case Mic::Builtin: return "builtin";
    case Mic::Headset: return "headset";
    case Mic::Back: return "back";
    }
    return "?";
}

// Writes its line for 0 as well, since 0 is a value of its own here and a missing line would mean
// the default of 1024.
void setMinFrameCount(size_t frames) { setControl("min_frame_count", "min_frame_count " + std::to_string(frames)); }
// Status 0 removes the line, which brings back the normal behaviour. The setters below that take a
// status, a size or a lag use 0 in the same way.
void setMinFrameCountFails(int status) {
    setControl("min_frame_count_fail", status ? "min_frame_count_fail " + std::to_string(status) : "");
}
void setCallbackFrames(size_t frames) {
    setControl("callback_frames", frames ? "callback_frames " + std::to_string(frames) : "");
}
void setNoTrack(bool none) { setControl("no_track", none ? "no_track 1" : ""); }
void setNoRecord(bool none) { setControl("no_record", none ? "no_record 1" : ""); }
void setTrackSetFails(int status) {
    setControl("track_set_fail", status ? "track_set_fail " + std::to_string(status) : "");
}
void setRecordSetFails(int status) {
    setControl("record_set_fail", status ? "record_set_fail " + std::to_string(status) : "");
}
void setStopLagMs(int ms) { setControl("stop_lag_ms", ms ? "stop_lag_ms " + std::to_string(ms) : ""); }
// Keeps its line even for 0, because a read that returns 0 is one of the cases to be played
// through. A call with 0 therefore does not switch the failure off.
void setReadFails(int result) { setControl("read_fail", "read_fail " + std::to_string(result)); }
void setForcedOutput(const char* device) {
    setControl("output", *device ? std::string("output ") + device : std::string());
}

// Does not go through setControl(), which matches on the key alone and would drop the lines of all
// three microphones. Here the second word must match too. A working microphone needs no line, as
// that is the default.
void setMicState(Mic mic, MicState state) {
    std::string name = micName(mic);
    std::string out;
    for (const auto& l : readLines(kControlFile)) {
        std::istringstream words(l);
        std::string key, which;
        if ((words >> key >> which) && key == "mic" && which == name) continue;
        out += l + "\n";
    }
    if (state != MicState::Working) out += "mic " + name + (state == MicState::Dead ? " dead\n" : " missing\n");
    writeFile(kControlFile, out);
}

// Empty samples remove the file, and the microphone hears the virtual room again.
// AudioRecord::start() loads the file, so a change reaches a recording at its next start and not
// while it runs.
void setMicInput(Mic mic, const std::vector<int16_t>& samples, uint32_t rate) {
    std::string path = std::string("/virtual/audio/mic_") + micName(mic) + ".wav";
    if (samples.empty()) {
        ::unlink(hostPath(path.c_str()).c_str());
        return;
    }
    Wav wav;
    wav.channels = 1;
    wav.rate = rate;
    wav.samples = samples;
    writeFile(path.c_str(), wavBytes(wav));
}

bool readWav(const std::string& hostFile, Wav* wav, std::string* why) {
    std::string bytes, ignored;
    // Lets the two calls below write their reason without testing for null. Parsing is tried when
    // the file could be read, so the reason comes from the step that failed.
    if (why == nullptr) why = &ignored;
    return formats::readDataFile(hostFile, formats::kWavMaxBytes, &bytes, why) && formats::parseWav(bytes, wav, why);
}

std::string playedWavPath(const char* device) {
    return hostPath((std::string(kPlayedDir) + "/" + device + ".wav").c_str());
}

std::vector<size_t> deliveries() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->deliveries;
}
size_t callbackRequestBytes() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->requestBytes;
}
size_t bytesDelivered() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->delivered;
}
int liveTracks() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->liveTracks;
}
int liveRecords() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->liveRecords;
}
int phoneState() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return sSystem->phoneState;
}
std::vector<uint32_t> connectedDevices() {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    return std::vector<uint32_t>(sSystem->connected.begin(), sSystem->connected.end());
}
int forcedConfig(int usage) {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    // An unknown usage gives -1 instead of reading outside the array.
    return usage >= 0 && usage < kForceUsages ? sSystem->forced[usage] : -1;
}

}  // namespace audio
}  // namespace vhandset

namespace android {

using vhandset::record;
using namespace vhandset::audio;
namespace va = vhandset::audio;

// Routing.

void AudioSystem::clearAudioConfigCache() { record(va::kRoutingKind, "clearAudioConfigCache"); }

status_t AudioSystem::setPhoneState(audio_mode_t state) {
    status_t status = BAD_VALUE;
    if (state >= AUDIO_MODE_NORMAL && state <= AUDIO_MODE_IN_COMMUNICATION) {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        va::sSystem->phoneState = state;
        status = NO_ERROR;
    }
    record(va::kRoutingKind, "setPhoneState %d -> %d", static_cast<int>(state), status);
    return status;
}

status_t AudioSystem::setDeviceConnectionState(audio_devices_t device, audio_policy_dev_state_t state,
                                               const char* deviceAddress) {
    status_t status = NO_ERROR;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        auto& connected = va::sSystem->connected;
        if (device == AUDIO_DEVICE_NONE || (state != AUDIO_POLICY_DEVICE_STATE_AVAILABLE &&
                                            state != AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE)) {
            // Nothing is changed for a refused request. The locked part ends before record() is
            // called, so the lock covers just the look at the set and its change.
            status = BAD_VALUE;
        } else if ((state == AUDIO_POLICY_DEVICE_STATE_AVAILABLE) == (connected.count(device) > 0)) {
            status = INVALID_OPERATION;  // already in that state, as the platform's policy answers
        } else if (state == AUDIO_POLICY_DEVICE_STATE_AVAILABLE) {
            connected.insert(device);
        } else {
            connected.erase(device);
        }
    }
    record(va::kRoutingKind, "setDeviceConnectionState %s %d \"%s\" -> %d", va::hex(device).c_str(),
           static_cast<int>(state), deviceAddress ? deviceAddress : "(null)", status);
    return status;
}

status_t AudioSystem::setForceUse(audio_policy_force_use_t usage, audio_policy_forced_cfg_t config) {
    status_t status = BAD_VALUE;
    if (usage >= 0 && static_cast<int>(usage) < va::kForceUsages && config >= AUDIO_POLICY_FORCE_NONE &&
        config <= AUDIO_POLICY_FORCE_SPEAKER) {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        va::sSystem->forced[usage] = config;
        status = NO_ERROR;
    }
    record(va::kRoutingKind, "setForceUse %d %d -> %d", static_cast<int>(usage), static_cast<int>(config), status);
    return status;
}

// Playback.

struct AudioTrack::State {
    // Guards the fields below between the caller's thread and the playing thread. set() fills in
    // the format fields before a thread exists, and run() then reads those without the lock.
    std::mutex lock;
    std::condition_variable wake;
    bool isSet = false;
    int stream = 0;
    uint32_t rate = 0;
    int channels = 0;
    size_t frameCount = 0;
    size_t callbackFrames = 0;
    callback_t cbf = nullptr;
    void* user = nullptr;
    std::thread thread;
    bool started = false;      // a thread runs, or ran and is not joined yet
    bool stopping = false;     // stop() was called
    bool forced = false;       // end the thread at once, whatever the lag
    Clock::time_point stopAt;
    int stopLagMs = 0;
    std::string device;

    // Needs the lock. With a lag of 200 ms the track plays on after stop() and may end from 200 ms
    // later, unless forced cuts it short. The thread and stopped() share this test, so they agree
    // on when the end has come.
    bool mayEndLocked() const {
        return forced || (stopping && Clock::now() >= stopAt + std::chrono::milliseconds(stopLagMs));
    }
    void run();
    // The lock has to be released for the join: the thread takes it at the top of each round to
    // see whether it should end, and would otherwise wait for the caller that waits for it. A
    // track without a callback has no thread, and this returns at once.
    void joinLocked(std::unique_lock<std::mutex>& held) {
        if (!thread.joinable()) return;
        held.unlock();
        thread.join();
        held.lock();
    }
};

void AudioTrack::State::run() {
    // A frame is one 16-bit sample per channel: 2 bytes in mono, 4 in stereo.
    const size_t frameBytes = static_cast<size_t>(channels) * 2;
    std::vector<int16_t> buf(callbackFrames * static_cast<size_t>(channels));
    const auto t0 = Clock::now();
    uint64_t playedFrames = 0;
    auto lastWav = t0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(lock);
            if (mayEndLocked()) break;
        }
        // The callback gets the room in b.size and sets it to what it filled in. It runs with
        // neither lock held, so a slow one does not hold up other tracks, recorders or queries.
        Buffer b;
        b.frameCount = callbackFrames;
        b.size = callbackFrames * frameBytes;
        b.raw = buf.data();
        cbf(EVENT_MORE_DATA, user, &b);
        // Never take more than was asked for, since buf has no more, and drop a part frame at the
        // end: 1023 bytes in stereo become 1020. A part frame in the ring would swap the channels
        // from there on.
        size_t got = std::min(b.size, callbackFrames * frameBytes);
        got -= got % frameBytes;
        {
            std::lock_guard<std::mutex> guard(va::sSystem->lock);
            va::sSystem->delivered += got;
            if (va::sSystem->deliveries.size() < va::kDeliveriesKept) va::sSystem->deliveries.push_back(got);
            va::sSystem->outputs[device].append(buf.data(), got / 2);
        }
        // A callback that delivers nothing is an underrun: the device plays that much silence.
        playedFrames += got ? got / frameBytes : callbackFrames;
        auto now = Clock::now();
        if (now - lastWav >= std::chrono::milliseconds(va::kWavEveryMs)) {
            lastWav = now;
            // Copy under the System lock and write after it is released, so that the file work
            // does not make other tracks and the microphones wait.
            va::Wav wav;
            {
                std::lock_guard<std::mutex> guard(va::sSystem->lock);
                wav = va::playedLocked(va::sSystem->outputs[device]);
            }
            va::writeWavFile(device, wav);
        }
        // Keep one callback's worth ahead of the device, as its buffer would.
        uint64_t dueFrames = playedFrames > callbackFrames ? playedFrames - callbackFrames : 0;
        auto due = t0 + std::chrono::microseconds(dueFrames * 1000000 / rate);
        std::unique_lock<std::mutex> held(lock);
        // With a lag, stop() does not cut the wait short: the track keeps its pace and the test at
        // the top of the loop ends it once the lag is over. Without a lag, or when forced, the
        // wait ends early.
        wake.wait_until(held, due, [this] { return forced || (stopping && stopLagMs == 0); });
    }
    va::Wav wav;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        auto& out = va::sSystem->outputs[device];
        // Undoes the count from start(), at the thread's very end. The final WAV is written before
        // the thread finishes, so whoever has joined it finds the complete recording on disk.
        --out.playing;
        wav = va::playedLocked(out);
    }
    va::writeWavFile(device, wav);
}

// Returning null from a non-throwing operator new makes the whole new expression null, and the
// constructor is not run. A refused track is therefore not counted in liveTracks.
void* AudioTrack::operator new(size_t size, const std::nothrow_t&) noexcept {
    if (va::readControl().noTrack) {
        record(va::kAudioKind, "track new -> none");
        return nullptr;
    }
    return ::operator new(size, std::nothrow);
}

void AudioTrack::operator delete(void* p) noexcept { ::operator delete(p); }

AudioTrack::AudioTrack() : mState(new State) {
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        ++va::sSystem->liveTracks;
    }
    record(va::kAudioKind, "track new");
}

AudioTrack::~AudioTrack() {
    {
        std::unique_lock<std::mutex> held(mState->lock);
        // Ends the thread without waiting for a lag. The thread holds a bare pointer to State, so
        // it must be joined before the delete, and the inner block makes sure the mutex is
        // unlocked before it is destroyed.
        mState->forced = true;
        mState->wake.notify_all();
        mState->joinLocked(held);
    }
    delete mState;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        --va::sSystem->liveTracks;
    }
    record(va::kAudioKind, "track delete");
}

status_t AudioTrack::getMinFrameCount(size_t* frameCount, audio_stream_type_t streamType, uint32_t sampleRate) {
    va::Control c = va::readControl();
    status_t status = NO_ERROR;
    // On any failure *frameCount is left as it was. The failure from the control file is tested
    // first, so it is returned even for bad arguments.
    if (c.minFrameCountFail) status = c.minFrameCountFail;
    else if (!frameCount || sampleRate < va::kMinRate || sampleRate > va::kMaxRate) status = BAD_VALUE;
    else *frameCount = c.minFrameCount;
    record(va::kAudioKind, "getMinFrameCount stream=%d rate=%u -> %d %zu", static_cast<int>(streamType),
           sampleRate, status, status == NO_ERROR ? c.minFrameCount : 0);
    return status;
}

status_t AudioTrack::set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                         audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t flags,
                         callback_t cbf, void* user, uint32_t notificationFrames, const sp<IMemory>& sharedBuffer,
                         bool threadCanCallJava, int sessionId, transfer_type transferType,
                         const audio_offload_info_t* offloadInfo, int uid) {
    va::Control c = va::readControl();
    status_t status = NO_ERROR;
    std::lock_guard<std::mutex> guard(mState->lock);
    // The order decides which error is seen: a second set(), then bad arguments, then the
    // permission, then the failure from the control file. Bad arguments thus do not reach the
    // permission service, while a failure from the file still comes after a real check. Since
    // isSet changes on success alone, a failed set() can be tried again.
    if (mState->isSet) status = INVALID_OPERATION;
    else if (format != AUDIO_FORMAT_PCM_16_BIT || sampleRate < va::kMinRate || sampleRate > va::kMaxRate ||
             (channelMask != AUDIO_CHANNEL_OUT_MONO && channelMask != AUDIO_CHANNEL_OUT_STEREO) || frameCount == 0)
        status = BAD_VALUE;
    else if (!va::clientAllowed(va::kPlayPermission)) status = PERMISSION_DENIED;
    else if (c.trackSetFail) status = c.trackSetFail;
    if (status == NO_ERROR) {
        mState->isSet = true;
        mState->stream = streamType;
        mState->rate = sampleRate;
        mState->channels = channelMask == AUDIO_CHANNEL_OUT_STEREO ? 2 : 1;
        mState->frameCount = frameCount;
        // Two callbacks fill the buffer: 1024 frames give 512 each. The lower limit matters for a
        // frame count of 1, where half would be 0 and run() would make no progress.
        mState->callbackFrames = c.callbackFrames ? c.callbackFrames : std::max<size_t>(1, frameCount / 2);
        mState->cbf = cbf;
        mState->user = user;
    }
    record(va::kAudioKind,
           "track set stream=%d rate=%u format=%d channels=%s frames=%zu flags=%d callback=%s user=%s "
           "notification=%u shared=%s javaThread=%d session=%d transfer=%d offload=%s uid=%d -> %d",
           static_cast<int>(streamType), sampleRate, static_cast<int>(format), va::hex(channelMask).c_str(),
           frameCount, static_cast<int>(flags), cbf ? "yes" : "no", user == this ? "track" : user ? "other" : "none",
           notificationFrames, sharedBuffer ? "yes" : "no", threadCanCallJava ? 1 : 0, sessionId,
           static_cast<int>(transferType), offloadInfo ? "yes" : "no", uid, status);
    return status;
}

status_t AudioTrack::start() {
    std::unique_lock<std::mutex> held(mState->lock);
    if (!mState->isSet) return NO_INIT;
    if (mState->started && !mState->stopping) return NO_ERROR;
    // The old thread must be gone before the flags are cleared below, or it would see no request
    // to end and play on. It also has to be joined before mState->thread is assigned, as assigning
    // to a std::thread that is still joinable terminates the program.
    if (mState->started) {  // a stop still pending: finish it first
        mState->forced = true;
        mState->wake.notify_all();
        mState->joinLocked(held);
    }
    mState->forced = mState->stopping = false;
    mState->started = true;
    std::string forcedOutput = va::readControl().output;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        mState->device = forcedOutput.empty() ? va::outputFor(*va::sSystem) : forcedOutput;
        auto& out = va::sSystem->outputs[mState->device];
        // The ring takes this track's format before its thread exists, so the first append() finds
        // it ready. The counters cleared below make the queries speak of the latest start alone.
        out.restart(mState->channels, mState->rate);
        if (mState->cbf) ++out.playing;  // the thread that feeds the device ends it again
        va::sSystem->deliveries.clear();
        va::sSystem->delivered = 0;
        va::sSystem->requestBytes = mState->callbackFrames * static_cast<size_t>(mState->channels) * 2;
    }
    record(va::kAudioKind, "track start %s stream=%d", mState->device.c_str(), mState->stream);
    if (mState->cbf) {
        State* s = mState;
        mState->thread = std::thread([s] { s->run(); });
    }
    return NO_ERROR;
}

void AudioTrack::stop() {
    int lag = va::readControl().stopLagMs;
    std::unique_lock<std::mutex> held(mState->lock);
    record(va::kAudioKind, "track stop");
    if (!mState->started || mState->stopping) return;
    // With no lag this returns after the thread has ended and its last WAV is written. With a lag
    // it returns at once and started stays true; stopped(), a new start() or the destructor then
    // collects the thread. A second stop() is ignored and does not restart the lag.
    mState->stopping = true;
    mState->stopAt = Clock::now();
    mState->stopLagMs = lag;
    mState->wake.notify_all();
    if (lag == 0) {
        mState->joinLocked(held);
        mState->started = false;
    }
}

// More than a query: once the lag is over it joins the thread and marks the track as not started,
// so true means that no more callbacks will come. A track that is playing and was not told to stop
// gives false.
bool AudioTrack::stopped() const {
    std::unique_lock<std::mutex> held(mState->lock);
    if (!mState->started) return true;
    if (!mState->mayEndLocked()) return false;
    mState->joinLocked(held);
    mState->started = false;
    record(va::kAudioKind, "track stopped");
    return true;
}

void AudioTrack::flush() { record(va::kAudioKind, "track flush"); }

// Capture.

struct AudioRecord::State {
    bool isSet = false;
    bool started = false;
    int source = 0;
    uint32_t rate = 0;
    size_t frameCount = 0;
    Mic mic = Mic::Builtin;
    // The zero of the capture clock: frame n is heard n / rate seconds after it, and read() works
    // out from this how long to wait.
    Clock::time_point t0;
    uint64_t delivered = 0;    // frames handed out since the start
    uint32_t noise = 1;        // the hiss generator's state: the same hiss on every run
    va::Wav input;             // the microphone's replacement input, when one is given
    size_t inputPos = 0;
    uint64_t fmPos = 0;        // frames of the FM tone captured so far

    int16_t hiss() {
        // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The
        // upper bits modulo 49, less 24, give -24 to 24. From the initial state 1 the first step
        // gives 16838, and 16838 % 49 = 31, so the first sample is 7.
        noise = noise * 1103515245u + 12345u;
        return static_cast<int16_t>(static_cast<int>((noise >> 16) % (2 * va::kNoiseAmplitude + 1)) - va::kNoiseAmplitude);
    }
    void fill(int16_t* out, size_t frames, MicState state);
};

// Writes frames mono samples from the first source that applies: silence for a dead microphone,
// the replacement input, or else the mix of the playing outputs, the FM tone and the hiss. The
// replacement input is used as it is, with no hiss added.
void AudioRecord::State::fill(int16_t* out, size_t frames, MicState state) {
    if (state == MicState::Dead) {
        std::fill(out, out + frames, 0);
        return;
    }
    if (!input.samples.empty()) {
        size_t inFrames = input.samples.size() / static_cast<size_t>(input.channels);
        for (size_t i = 0; i < frames; ++i) {
            // Picks the input frame at the same moment in time, without interpolation, and starts
            // over at the input's end. An input at half the capture rate has each frame used
            // twice. Of several channels the first is heard.
            size_t at = static_cast<size_t>((inputPos + i) * static_cast<uint64_t>(input.rate) / rate) % inFrames;
            out[i] = input.samples[at * static_cast<size_t>(input.channels)];
        }
        inputPos += frames;
        return;
    }
    std::vector<double> sum(frames, 0.0);
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        for (const auto& path : va::kAcousticPath) {
            double gain = path.gain[static_cast<int>(mic)];
            auto it = va::sSystem->outputs.find(path.device);
            if (gain == 0.0 || it == va::sSystem->outputs.end() || it->second.playing == 0) continue;
            const va::Output& o = it->second;
            // The output's latest sound over this read's span, resampled to the capture rate.
            size_t need = static_cast<size_t>(static_cast<uint64_t>(frames) * o.rate / rate) + 2;
            std::vector<int16_t> recent = o.last(need * static_cast<size_t>(o.channels));
            for (size_t i = 0; i < frames; ++i) {
                // Linear interpolation between neighbouring output frames: at 2.5 times the
                // capture rate, sample 1 lies at 2.5 and is half of frame 2 and half of frame 3.
                // The channels are averaged first, so a stereo track is no louder than a mono one.
                double pos = static_cast<double>(i) * o.rate / rate;
                size_t k = static_cast<size_t>(pos);
                double frac = pos - static_cast<double>(k);
                auto mono = [&](size_t f) {
                    double v = 0;
                    for (int c = 0; c < o.channels; ++c) v += recent[f * static_cast<size_t>(o.channels) + c];
                    return v / o.channels;
                };
                sum[i] += gain * (mono(k) * (1 - frac) + mono(std::min(k + 1, need - 1)) * frac);
            }
        }
        // The FM receiver sounds on the headphone output while the FM headset output is routed.
        int fmTone = vhandset::fm::receiverTone();
        double fmGain = va::kAcousticPath[va::kHeadphonePath].gain[static_cast<int>(mic)];
        if (fmTone > 0 && fmGain != 0.0 && va::sSystem->connected.count(AUDIO_DEVICE_OUT_FM_HEADSET)) {
            for (size_t i = 0; i < frames; ++i)
                sum[i] += fmGain * va::kFmAmplitude *
                          std::sin(2 * M_PI * fmTone * static_cast<double>(fmPos + i) / rate);
            // Carries the tone's phase into the next read. Starting from 0 each time would put a
            // click at every join between two reads.
            fmPos += frames;
        }
    }
    for (size_t i = 0; i < frames; ++i) {
        double v = std::lround(sum[i]) + hiss();
        out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
}

void* AudioRecord::operator new(size_t size, const std::nothrow_t&) noexcept {
    if (va::readControl().noRecord) {
        record(va::kAudioKind, "record new -> none");
        return nullptr;
    }
    return ::operator new(size, std::nothrow);
}

void AudioRecord::operator delete(void* p) noexcept { ::operator delete(p); }

AudioRecord::AudioRecord() : mState(new State) {
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        ++va::sSystem->liveRecords;
    }
    record(va::kAudioKind, "record new");
}

AudioRecord::~AudioRecord() {
    delete mState;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        --va::sSystem->liveRecords;
    }
    record(va::kAudioKind, "record delete");
}

status_t AudioRecord::set(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                          audio_channel_mask_t channelMask, size_t frameCount, callback_t cbf, void* user,
                          uint32_t notificationFrames, bool threadCanCallJava, int sessionId,
                          transfer_type transferType, audio_input_flags_t flags) {
    va::Control c = va::readControl();
    Mic mic;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        // Chosen before the checks, because the missing-microphone test and the log line both need
        // it, the log line even when the request is refused.
        mic = va::micFor(*va::sSystem, inputSource);
    }
    status_t status = NO_ERROR;
    // The same order of checks as for a track, with the missing microphone after the permission. A
    // dead microphone is not refused here: it opens normally and read() delivers zeros. The
    // callback is merely logged; sound is fetched through read().
    if (mState->isSet) status = INVALID_OPERATION;
    else if (format != AUDIO_FORMAT_PCM_16_BIT || sampleRate != va::kCaptureRate ||
             channelMask != AUDIO_CHANNEL_IN_MONO || frameCount == 0)
        status = BAD_VALUE;
    else if (!va::clientAllowed(va::kRecordPermission)) status = PERMISSION_DENIED;
    else if (c.mics[static_cast<int>(mic)] == MicState::Missing) status = NO_INIT;
    else if (c.recordSetFail) status = c.recordSetFail;
    if (status == NO_ERROR) {
        mState->isSet = true;
        mState->source = inputSource;
        mState->rate = sampleRate;
        mState->frameCount = frameCount;
        mState->mic = mic;
    }
    record(va::kAudioKind,
           "record set source=%d rate=%u format=%d channels=%s frames=%zu callback=%s user=%s notification=%u "
           "javaThread=%d session=%d transfer=%d flags=%d -> %d (%s mic)",
           static_cast<int>(inputSource), sampleRate, static_cast<int>(format), va::hex(channelMask).c_str(),
           frameCount, cbf ? "yes" : "no", user ? "yes" : "none", notificationFrames, threadCanCallJava ? 1 : 0,
           sessionId, static_cast<int>(transferType), static_cast<int>(flags), status, micName(mic));
    return status;
}

status_t AudioRecord::start(AudioSystem::sync_event_t event, int triggerSession) {
    status_t status = NO_ERROR;
    if (!mState->isSet) status = NO_INIT;
    else if (!mState->started) {
        // Starting a running record changes nothing and still succeeds. A fresh start sets the
        // clock and both positions back and loads the replacement input again, so a file changed
        // between two takes is picked up. A file that is absent, or valid without samples, leaves
        // the input empty.
        mState->started = true;
        mState->t0 = Clock::now();
        mState->delivered = 0;
        mState->input = va::Wav();
        mState->inputPos = 0;
        std::string path = std::string("/virtual/audio/mic_") + micName(mState->mic) + ".wav";
        std::string host = vhandset::hostPath(path.c_str()), why;
        va::Wav wav;
        if (va::readWav(host, &wav, &why)) {
            if (!wav.samples.empty()) mState->input = wav;
        } else if (::access(host.c_str(), F_OK) == 0) {
            // A file that is there but holds no sound the microphone could hear is said so, once a start.
            record(va::kAudioKind, "mic input %s refused: %s", path.c_str() + 1, why.c_str());
            std::fprintf(stderr, "virelkan: %s: %s; the microphone hears the handset instead\n", path.c_str() + 1,
                         why.c_str());
        }
    }
    record(va::kAudioKind, "record start %s event=%d session=%d -> %d", micName(mState->mic), static_cast<int>(event),
           triggerSession, status);
    return status;
}

ssize_t AudioRecord::read(void* buffer, size_t size) {
    va::Control c = va::readControl();
    ssize_t result;
    if (!mState->isSet) result = NO_INIT;
    else if (!mState->started) result = INVALID_OPERATION;
    else if (c.readFails) result = c.readResult;
    else {
        // Capture is 16-bit mono, so a frame is 2 bytes and an odd last byte is left unfilled.
        size_t frames = size / 2;
        const double rate = mState->rate;
        // The device's buffer holds frameCount frames: sound older than that was overwritten.
        double elapsed = std::chrono::duration<double>(Clock::now() - mState->t0).count();
        uint64_t captured = static_cast<uint64_t>(elapsed * rate);
        // Skips what a slow reader has lost. With a buffer of 1000 frames, none delivered and 5000
        // captured, delivered jumps to 4000, so a read of 500 covers frames 4000 to 4500. That
        // moment has passed, and the sleep below returns at once.
        if (captured > mState->delivered + mState->frameCount) mState->delivered = captured - mState->frameCount;
        auto due = mState->t0 + std::chrono::microseconds(
                                    static_cast<int64_t>((mState->delivered + frames) * 1000000.0 / rate));
        // A real microphone cannot give sound before it has happened, so the read waits until its
        // last frame is due. Filling comes after the wait, so that the output rings hold what was
        // played during this span.
        std::this_thread::sleep_until(due);
        mState->fill(static_cast<int16_t*>(buffer), frames, c.mics[static_cast<int>(mState->mic)]);
        mState->delivered += frames;
        result = static_cast<ssize_t>(frames * 2);
    }
    record(va::kAudioKind, "record read %zu -> %zd", size, result);
    return result;
}

void AudioRecord::stop() {
    // The settings from set() stay, so start() can be called again without another set().
    mState->started = false;
    record(va::kAudioKind, "record stop");
}

}  // namespace android
