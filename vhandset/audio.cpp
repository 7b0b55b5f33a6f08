// Control of the virtual handset's audio system (vhandset/audio.h): the settings and faults of
// virtual/audio/control, written by the setters and read afresh by the media server on every
// call, the microphones' replacement inputs, and what tests observe of the system's state.
#include "vhandset/audio.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "formats/data_file.h"
#include "vhandset/audio_state.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace vhandset {
namespace audio {
namespace {

constexpr const char* kControlFile = "/virtual/audio/control";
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

int micIndex(const std::string& name) {
    for (int i = 0; i < 3; ++i)
        if (name == micName(static_cast<Mic>(i))) return i;
    return -1;
}

// Rewrites the control file with the lines starting with key replaced by line (none when empty).
void setControl(const std::string& key, const std::string& line) {
    std::string out;
    for (const auto& l : readLines(kControlFile))
        if (l.compare(0, key.size() + 1, key + " ") != 0) out += l + "\n";
    if (!line.empty()) out += line + "\n";
    writeFile(kControlFile, out);
}

}  // namespace

Control readControl() {
    Control c;
    for (const auto& line : settingLines(kControlFile)) {
        const std::string& key = line.words[0];
        if (key == "mic") {
            if (line.words.size() < 2) continue;
            std::string state = line.words.size() > 2 ? line.words[2] : "";
            int i = micIndex(line.words[1]);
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

const char* micName(Mic mic) {
    switch (mic) {
    case Mic::Builtin: return "builtin";
    case Mic::Headset: return "headset";
    case Mic::Back: return "back";
    }
    return "?";
}

void setMinFrameCount(size_t frames) { setControl("min_frame_count", "min_frame_count " + std::to_string(frames)); }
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
void setReadFails(int result) { setControl("read_fail", "read_fail " + std::to_string(result)); }
void setForcedOutput(const char* device) {
    setControl("output", *device ? std::string("output ") + device : std::string());
}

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
    return usage >= 0 && usage < kForceUsages ? sSystem->forced[usage] : -1;
}

}  // namespace audio
}  // namespace vhandset
