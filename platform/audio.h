// The platform's audio client as the agent uses it: the routing calls of AudioSystem, the playback
// object AudioTrack and the capture object AudioRecord.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/types.h>

#include "platform/binder.h"

typedef uint32_t audio_devices_t;
typedef uint32_t audio_channel_mask_t;

enum audio_mode_t {
    AUDIO_MODE_NORMAL = 0,
    AUDIO_MODE_IN_COMMUNICATION = 3,
};

enum : audio_devices_t {
    AUDIO_DEVICE_NONE = 0x0,
    AUDIO_DEVICE_OUT_EARPIECE = 0x1,
    AUDIO_DEVICE_OUT_SPEAKER = 0x2,
    AUDIO_DEVICE_OUT_WIRED_HEADSET = 0x4,
    AUDIO_DEVICE_OUT_WIRED_HEADPHONE = 0x8,
    AUDIO_DEVICE_OUT_FM_HEADSET = 0x1000000,
    AUDIO_DEVICE_OUT_FM_SPEAKER = 0x2000000,
    AUDIO_DEVICE_IN_WIRED_HEADSET = 0x80000010,
    AUDIO_DEVICE_IN_BACK_MIC = 0x80000080,
};

enum audio_policy_dev_state_t {
    AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE = 0,
    AUDIO_POLICY_DEVICE_STATE_AVAILABLE = 1,
};

enum audio_policy_force_use_t {
    AUDIO_POLICY_FORCE_FOR_COMMUNICATION = 0,
    AUDIO_POLICY_FORCE_FOR_MEDIA = 1,
};

enum audio_policy_forced_cfg_t {
    AUDIO_POLICY_FORCE_NONE = 0,
    AUDIO_POLICY_FORCE_SPEAKER = 1,
};

enum audio_stream_type_t {
    AUDIO_STREAM_SYSTEM = 1,
    AUDIO_STREAM_MUSIC = 3,
};

enum audio_format_t {
    AUDIO_FORMAT_PCM_16_BIT = 1,
};

enum : audio_channel_mask_t {
    AUDIO_CHANNEL_OUT_MONO = 0x1,
    AUDIO_CHANNEL_OUT_STEREO = 0x3,
    AUDIO_CHANNEL_IN_MONO = 0x10,
};

enum audio_source_t {
    AUDIO_SOURCE_MIC = 1,
    AUDIO_SOURCE_CAMCORDER = 5,
};

enum audio_output_flags_t { AUDIO_OUTPUT_FLAG_NONE = 0 };
enum audio_input_flags_t { AUDIO_INPUT_FLAG_NONE = 0 };

struct audio_offload_info_t;

namespace android {

// Shared sound memory for a static track; the agent streams through the callback instead.
class IMemory : public virtual RefBase {};

class AudioSystem {
public:
    enum sync_event_t { SYNC_EVENT_NONE = 0 };

    // Drops the client's cached output configuration.
    static void clearAudioConfigCache();
    static status_t setPhoneState(audio_mode_t state);
    static status_t setDeviceConnectionState(audio_devices_t device, audio_policy_dev_state_t state,
                                             const char* deviceAddress);
    static status_t setForceUse(audio_policy_force_use_t usage, audio_policy_forced_cfg_t config);
};

class AudioTrack : public virtual RefBase {
public:
    enum event_type { EVENT_MORE_DATA = 0, EVENT_UNDERRUN = 1 };
    enum transfer_type { TRANSFER_DEFAULT = 0 };

    // What the callback of EVENT_MORE_DATA fills: at most size bytes at raw; it sets size to the
    // bytes it wrote.
    struct Buffer {
        size_t frameCount;
        size_t size;
        union {
            void* raw;
            int16_t* i16;
            int8_t* i8;
        };
    };

    typedef void (*callback_t)(int event, void* user, void* info);

    // A track that is set up by set().
    AudioTrack();

    // Null when no track can be made.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;

    static status_t getMinFrameCount(size_t* frameCount, audio_stream_type_t streamType, uint32_t sampleRate);

    status_t set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                 audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t flags,
                 callback_t cbf, void* user, uint32_t notificationFrames, const sp<IMemory>& sharedBuffer,
                 bool threadCanCallJava, int sessionId, transfer_type transferType,
                 const audio_offload_info_t* offloadInfo, int uid);

    status_t start();
    void stop();
    bool stopped() const;
    void flush();

protected:
    ~AudioTrack() override;

private:
    struct State;
    State* mState;
};

class AudioRecord : public virtual RefBase {
public:
    enum transfer_type { TRANSFER_DEFAULT = 0 };
    typedef void (*callback_t)(int event, void* user, void* info);

    AudioRecord();

    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;

    status_t set(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                 audio_channel_mask_t channelMask, size_t frameCount, callback_t cbf, void* user,
                 uint32_t notificationFrames, bool threadCanCallJava, int sessionId,
                 transfer_type transferType, audio_input_flags_t flags);

    status_t start(AudioSystem::sync_event_t event = AudioSystem::SYNC_EVENT_NONE, int triggerSession = 0);
    // Waits until size bytes of sound are there; the bytes read, or 0 or less on failure.
    ssize_t read(void* buffer, size_t size);
    void stop();

protected:
    ~AudioRecord() override;

private:
    struct State;
    State* mState;
};

}  // namespace android
