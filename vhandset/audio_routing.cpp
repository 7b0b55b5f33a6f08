// The audio system's routing: the phone state, the devices connected and the forced uses that the
// AudioSystem calls set, and from them the output a track plays on and the mic a record opens.
#include <mutex>

#include "platform/audio.h"
#include "vhandset/audio_state.h"
#include "vhandset/handset.h"

namespace vhandset {
namespace audio {

namespace {

// The AudioSystem calls check their arguments, change the shared System under its lock and log the
// result after releasing it. outputFor() and micFor() turn that state into a device name or a
// microphone when a track starts or a record is set, so a change of routing does not touch tracks
// already playing or records already set.
constexpr const char* kRoutingKind = "audio_routing";

}  // namespace

// The first rule that fits wins, and the caller holds the System lock. In normal mode forced media
// use beats a plugged headset. In communication mode the headset beats the forced speaker, which
// there just decides between speaker and earpiece.
const char* outputFor(const System& s) {
    if (s.phoneState == AUDIO_MODE_NORMAL && s.forced[AUDIO_POLICY_FORCE_FOR_MEDIA] == AUDIO_POLICY_FORCE_SPEAKER)
        return "speaker";
    if (s.connected.count(AUDIO_DEVICE_OUT_WIRED_HEADPHONE) || s.connected.count(AUDIO_DEVICE_OUT_WIRED_HEADSET))
        return "headphone";
    if (s.phoneState == AUDIO_MODE_IN_COMMUNICATION)
        return s.forced[AUDIO_POLICY_FORCE_FOR_COMMUNICATION] == AUDIO_POLICY_FORCE_SPEAKER ? "speaker" : "earpiece";
    // Reached without headphones in the remaining modes, such as ringing.
    return "speaker";
}

// The camcorder source takes the back microphone even with a headset plugged in. For other sources
// the headset's input device counts: connecting its output alone leaves the builtin microphone in
// use. The caller holds the System lock.
Mic micFor(const System& s, int source) {
    if (source == AUDIO_SOURCE_CAMCORDER) return Mic::Back;
    return s.connected.count(AUDIO_DEVICE_IN_WIRED_HEADSET) ? Mic::Headset : Mic::Builtin;
}

}  // namespace audio
}  // namespace vhandset

namespace android {

using vhandset::record;
using namespace vhandset::audio;
namespace va = vhandset::audio;

void AudioSystem::clearAudioConfigCache() { record(va::kRoutingKind, "clearAudioConfigCache"); }

status_t AudioSystem::setPhoneState(audio_mode_t state) {
    status_t status = BAD_VALUE;
    // An unknown mode is refused and the previous one stays.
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
        // The next test compares two truths: whether the device is to be available and whether it
        // is listed. When they agree there is nothing to change, so a second connect or a
        // disconnect of an absent device is refused.
        if (device == AUDIO_DEVICE_NONE || (state != AUDIO_POLICY_DEVICE_STATE_AVAILABLE &&
                                            state != AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE)) {
            status = BAD_VALUE;
        } else if ((state == AUDIO_POLICY_DEVICE_STATE_AVAILABLE) == (connected.count(device) > 0)) {
            status = INVALID_OPERATION;  // already in that state, as the platform's policy answers
        } else if (state == AUDIO_POLICY_DEVICE_STATE_AVAILABLE) {
            // Stored as the whole value given, not split into bits, and the routing rules look for
            // exact single devices.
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
    // The usage indexes the forced array, so it is bounded before use; the configurations accepted
    // run from none to speaker.
    if (usage >= 0 && static_cast<int>(usage) < va::kForceUsages && config >= AUDIO_POLICY_FORCE_NONE &&
        config <= AUDIO_POLICY_FORCE_SPEAKER) {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        va::sSystem->forced[usage] = config;
        status = NO_ERROR;
    }
    record(va::kRoutingKind, "setForceUse %d %d -> %d", static_cast<int>(usage), static_cast<int>(config), status);
    return status;
}

}  // namespace android
