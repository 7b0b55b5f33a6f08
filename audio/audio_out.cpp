// The audio output test (command 11): routing by output, the player on an AudioTrack, the loop.
#include "audio/audio_out.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

#include "audio/perm_service.h"
#include "core/dispatcher.h"
#include "core/never_destroyed.h"
#include "core/trace.h"
#include "platform/audio.h"

using android::AudioSystem;
using android::AudioTrack;

namespace {

constexpr int PLAYER_SAMPLE_RATE = 44100;
constexpr size_t PLAYER_MIN_FRAME_COUNT = 2048;
constexpr useconds_t PLAYER_STOP_POLL_US = 100000;
constexpr int AUDIO_OUT_HEADER = 3;         // out, act, chl; a sent sound follows
constexpr int AUDIO_OUT_ACT = 2;            // out, act: all a stop or an unknown act needs
constexpr int PLAY_ASSERT_LINE = 153;       // the line handsets' logs name for play without a track

constexpr uint8_t OUT_SPEAKER = 0, OUT_EARPIECE = 1;
constexpr uint8_t ACT_TONE = 1, ACT_SOUND = 2, ACT_STOP = 3;
constexpr uint8_t CHL_MONO = 0, CHL_LEFT = 1;

// One period of the test tone at 44100 samples a second (about 1002 Hz), as handsets have always
// played it: near 16500 * sin(2 pi (n + 0.25) / 44), about half of full scale, each sample within
// 120 of that sine.
constexpr int16_t kToneMono[TONE_FRAMES] = {
    658,    3019,   5328,   7453,   9468,   11290,  12883,  14215,  15258,  15990,  16397,
    16470,  16219,  15638,  14738,  13538,  12062,  10340,  8407,   6303,   4070,   1754,
    -545,   -2886,  -5167,  -7342,  -9367,  -11200, -12804, -14147, -15201, -15945, -16363,
    -16447, -16212, -15646, -14762, -13577, -12117, -10410, -8493,  -6404,  -4187,  -1882,
};

struct ToneTables {
    int16_t left[2 * TONE_FRAMES];
    int16_t right[2 * TONE_FRAMES];
};

// The stereo tables: the tone on one channel, the other silent.
constexpr ToneTables makeTones() {
    ToneTables t{};
    for (int n = 0; n < TONE_FRAMES; ++n) {
        t.left[2 * n] = kToneMono[n];
        t.right[2 * n + 1] = kToneMono[n];
    }
    return t;
}

constexpr ToneTables kTones = makeTones();

// How each output is routed; every value not 0 or 1 is the wired headphone.
struct OutRoute {
    bool setsPhoneState;  // false: the phone state stays as the last open left it
    audio_mode_t phoneState;
    audio_devices_t device;  // connected; the others of kReleasedDevices are disconnected
    audio_policy_force_use_t usage;
    audio_policy_forced_cfg_t config;
    audio_stream_type_t stream;
};
constexpr OutRoute kSpeakerRoute = {true, AUDIO_MODE_NORMAL, AUDIO_DEVICE_OUT_SPEAKER,
                                    AUDIO_POLICY_FORCE_FOR_MEDIA, AUDIO_POLICY_FORCE_SPEAKER, AUDIO_STREAM_MUSIC};
constexpr OutRoute kEarpieceRoute = {true, AUDIO_MODE_IN_COMMUNICATION, AUDIO_DEVICE_OUT_EARPIECE,
                                     AUDIO_POLICY_FORCE_FOR_COMMUNICATION, AUDIO_POLICY_FORCE_NONE,
                                     AUDIO_STREAM_MUSIC};
constexpr OutRoute kHeadphoneRoute = {false, AUDIO_MODE_NORMAL, AUDIO_DEVICE_OUT_WIRED_HEADPHONE,
                                      AUDIO_POLICY_FORCE_FOR_MEDIA, AUDIO_POLICY_FORCE_NONE, AUDIO_STREAM_SYSTEM};
constexpr audio_devices_t kReleasedDevices[] = {AUDIO_DEVICE_OUT_WIRED_HEADSET, AUDIO_DEVICE_OUT_WIRED_HEADPHONE,
                                                AUDIO_DEVICE_OUT_FM_HEADSET, AUDIO_DEVICE_OUT_FM_SPEAKER};

const OutRoute& routeFor(int out) {
    return out == OUT_SPEAKER ? kSpeakerRoute : out == OUT_EARPIECE ? kEarpieceRoute : kHeadphoneRoute;
}

android::sp<AudioTrack> sAudioTrack;

// The loop buffer, shared with the track's thread. The request side changes it only while the
// track is stopped; the lock also makes each change visible to the callback thread.
NeverDestroyed<std::mutex> sPlayLock;
uint8_t* sPlayBuf = nullptr;
int sPlayLen = 0;
int sPlayPos = 0;

void freePlayBufLocked() {
    std::free(sPlayBuf);
    sPlayBuf = nullptr;
    sPlayLen = sPlayPos = 0;
}

}  // namespace

int audPlayerOpen(int out, int rate, int chl) {
    FUN_ENTER();
    if (sAudioTrack != nullptr) {
        LOGW("%s(): already opend!", __func__);
        return 0;
    }
    permInstallService();
    AudioSystem::clearAudioConfigCache();

    const OutRoute& route = routeFor(out);  // disconnect in kReleasedDevices' order, then connect
    if (route.setsPhoneState) AudioSystem::setPhoneState(route.phoneState);
    for (audio_devices_t device : kReleasedDevices)
        if (device != route.device)
            AudioSystem::setDeviceConnectionState(device, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE, "");
    android::status_t status =
        AudioSystem::setDeviceConnectionState(route.device, AUDIO_POLICY_DEVICE_STATE_AVAILABLE, "");
    LOGD("%s(): setDeviceStateIsConnection: status = %d\n", __func__, status);
    status = AudioSystem::setForceUse(route.usage, route.config);
    LOGD("%s(): setForceUse: status = %d\n", __func__, status);

    sAudioTrack = new (std::nothrow) AudioTrack();
    if (sAudioTrack == nullptr) {
        LOGE("%s(): new fail!\n", __func__);
        return -2;
    }
    size_t frameCount = 0;
    status = AudioTrack::getMinFrameCount(&frameCount, route.stream, static_cast<uint32_t>(rate));
    if (status != android::NO_ERROR) {
        LOGE("%s(): getMinFrameCount error: status = %d\n", __func__, status);
        sAudioTrack.clear();
        return -1;
    }
    LOGD("%s(): default min frame count = %d\n", __func__, static_cast<int>(frameCount));
    if (frameCount < PLAYER_MIN_FRAME_COUNT) frameCount = PLAYER_MIN_FRAME_COUNT;
    status = sAudioTrack->set(route.stream, static_cast<uint32_t>(rate), AUDIO_FORMAT_PCM_16_BIT,
                              chl == CHL_MONO ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO, frameCount,
                              AUDIO_OUTPUT_FLAG_NONE, audPlayerCallback, sAudioTrack.get(), 0, nullptr, false, 0,
                              AudioTrack::TRANSFER_DEFAULT, nullptr, -1);
    if (status != android::NO_ERROR) {
        LOGE("%s(): set error: status = %d\n", __func__, status);
        sAudioTrack.clear();
        return -3;
    }
    FUN_EXIT();
    return 0;
}

int audPlayerPlay(const uint8_t* bytes, int size) {
    FUN_ENTER();
    AT_ASSERT_LINE(sAudioTrack != nullptr, PLAY_ASSERT_LINE);
    if (sAudioTrack == nullptr) return -1;  // nothing to play on
    while (!sAudioTrack->stopped()) {
        sAudioTrack->stop();
        usleep(PLAYER_STOP_POLL_US);
    }
    {
        std::lock_guard<std::mutex> guard(*sPlayLock);
        freePlayBufLocked();
        if (size < 0) return -2;
        // An empty sound still gets a buffer: the loop then delivers nothing, which is no failure.
        sPlayBuf = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
        if (sPlayBuf == nullptr) return -2;
        if (size > 0) std::memcpy(sPlayBuf, bytes, static_cast<size_t>(size));
        sPlayLen = size;
        sPlayPos = 0;
    }
    sAudioTrack->start();
    FUN_EXIT();
    return 0;
}

void audPlayerCallback(int event, void* user, void* info) {
    if (event != AudioTrack::EVENT_MORE_DATA) return;
    auto* buffer = static_cast<AudioTrack::Buffer*>(info);
    std::lock_guard<std::mutex> guard(*sPlayLock);
    if (sPlayBuf == nullptr) {
        buffer->size = 0;  // nothing written: the track must not play what its buffer held
        return;
    }
    size_t n = buffer->size;
    size_t r = static_cast<size_t>(sPlayLen - sPlayPos);
    if (r < n) {
        std::memcpy(buffer->raw, sPlayBuf + sPlayPos, r);
        buffer->size = r;
        sPlayPos = 0;
    } else {
        std::memcpy(buffer->raw, sPlayBuf + sPlayPos, n);
        sPlayPos += static_cast<int>(n);
    }
    if (sPlayPos >= sPlayLen) sPlayPos = 0;
}

int audPlayerClose() {
    FUN_ENTER();
    if (sAudioTrack != nullptr) {
        do {
            sAudioTrack->stop();
            usleep(PLAYER_STOP_POLL_US);
        } while (!sAudioTrack->stopped());
        sAudioTrack->flush();
        sAudioTrack.clear();
    }
    {
        std::lock_guard<std::mutex> guard(*sPlayLock);
        freePlayBufLocked();
    }
    FUN_EXIT();
    return 0;
}

int testAudioOUT(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    // Without the action there is nothing to do. A play needs all three bytes, or there is no
    // channel to play on and a sent sound would have a negative length; a stop needs two, and the
    // channel it only logs logs as 0.
    if (!testPayloadHolds(__func__, dataLen, AUDIO_OUT_ACT)) {
        FUN_EXIT();
        return -1;
    }
    int out = data[0], act = data[1], chl = dataLen > AUDIO_OUT_ACT ? data[2] : 0;
    LOGI("out = %d, act = %d, chl = %d\n", out, act, chl);
    int ret = 0;
    if ((act == ACT_TONE || act == ACT_SOUND) && !testPayloadHolds(__func__, dataLen, AUDIO_OUT_HEADER)) {
        ret = -1;
    } else if (act == ACT_TONE || act == ACT_SOUND) {
        const uint8_t* sound = data + AUDIO_OUT_HEADER;
        int size = dataLen - AUDIO_OUT_HEADER;
        if (act == ACT_TONE) {
            const int16_t* tone = chl == CHL_MONO ? sToneMono : chl == CHL_LEFT ? sToneLeft : sToneRight;
            sound = reinterpret_cast<const uint8_t*>(tone);
            size = static_cast<int>((chl == CHL_MONO ? 1 : 2) * TONE_FRAMES * sizeof(int16_t));
        }
        audPlayerClose();
        if (audPlayerOpen(out, PLAYER_SAMPLE_RATE, chl) < 0 || audPlayerPlay(sound, size) < 0) ret = -1;
    } else if (act == ACT_STOP) {
        audPlayerClose();
    }
    FUN_EXIT();
    return ret;
}

const int16_t* const sToneMono = kToneMono;
const int16_t* const sToneLeft = kTones.left;
const int16_t* const sToneRight = kTones.right;
