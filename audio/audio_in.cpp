// The audio input test (command 10): the recorder on an AudioRecord and the 400-byte pieces.
#include "audio/audio_in.h"

#include <cstring>
#include <new>

#include "audio/perm_service.h"
#include "core/dispatcher.h"
#include "core/trace.h"
#include "platform/audio.h"

using android::AudioRecord;
using android::sp;

namespace {

// Drives one recorder held in file-wide state across separate requests, so an open, its status,
// the fetches and the close arrive as calls of their own. An open replaces the recorder and keeps
// the result for a later status request. A fetch of index 0 fills the shared capture buffer, and
// higher indexes read further into that same capture, so index 0 has to come first. A close drops
// the recorder and makes later fetches fail until the next open.
constexpr int RECORD_SAMPLE_RATE = 16000;
// In frames of one 16-bit mono sample, so 5120 frames are 10240 bytes, or 320 ms at 16000 Hz.
constexpr size_t RECORD_FRAME_COUNT = 5120;
constexpr int RECORD_WARMUP_READS = 4;
// In bytes, unlike the frame count: 5120 bytes are 2560 samples or 160 ms, so four warm-up reads
// ask for 640 ms.
constexpr int RECORD_WARMUP_BYTES = 5120;
constexpr int RECORD_CAPTURE_BYTES = 1600;  // 50 ms
constexpr int RECORD_PIECE_BYTES = 400;
constexpr int AUDIO_IN_HEADER = 2;  // microphone, action
constexpr int AUDIO_IN_FETCH = 3;   // and the piece's index

constexpr uint8_t ACT_OPEN = 1;
constexpr uint8_t ACT_STATUS = 2;
constexpr uint8_t ACT_FETCH = 3;
constexpr uint8_t ACT_CLOSE = 4;

// Lines for the system log alone.
#define SYSLOG_E(fmt, ...) __android_log_print(ANDROID_LOG_ERROR, VIRELKAN_TAG, fmt, ##__VA_ARGS__)

// Null means closed. A failed open clears it again, since a leftover object would make the next
// open return 0 at once.
sp<AudioRecord> sAudioRecord;
// The last open's result: 0 when it succeeded, negative when it failed, and -1 before an open and
// after a close request.
int sRecordState = -1;
// Whether a headset open of ours left the headset mic connected: while it is, the platform
// records the microphone source from it, so a built-in open takes that connection back.
bool sHeadsetMicConnected = false;
// Kept between requests, so that the pieces of one capture fit together.
uint8_t sRecordBuf[RECORD_CAPTURE_BYTES];

}  // namespace

int audRcrderOpen(int mic, int rate) {
    FUN_ENTER();
    if (sAudioRecord != nullptr) {
        LOGW("%s(): already opened!\n", __func__);
        return 0;
    }
    // Has to come before the record is set up, because the media server's permission check needs a
    // controller to answer it.
    permInstallService();
    sAudioRecord = new (std::nothrow) AudioRecord();
    if (sAudioRecord == nullptr) {
        LOGE("%s(): new fail!\n", __func__);
        return -2;
    }
    // The headset and built-in microphones share this source and differ only in the device
    // connection; the back microphone replaces it.
    audio_source_t source = AUDIO_SOURCE_MIC;
    switch (mic) {
    case AUD_INDEV_BACK_MIC:
        SYSLOG_E("%s(): AUD_INDEV_BACK_MIC\n", __func__);
        android::AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_IN_BACK_MIC, AUDIO_POLICY_DEVICE_STATE_AVAILABLE,
                                                       "");
        source = AUDIO_SOURCE_CAMCORDER;
        break;
    case AUD_INDEV_HEADSET_MIC:
        SYSLOG_E("%s(): AUD_INDEV_HEADSET_MIC\n", __func__);
        android::AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_IN_WIRED_HEADSET,
                                                       AUDIO_POLICY_DEVICE_STATE_AVAILABLE, "");
        sHeadsetMicConnected = true;
        break;
    case AUD_INDEV_BUILTIN_MIC:
        SYSLOG_E("%s(): AUD_INDEV_BUILTIN_MIC\n", __func__);
        if (sHeadsetMicConnected) {
            android::AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_IN_WIRED_HEADSET,
                                                           AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE, "");
            sHeadsetMicConnected = false;
            LOGW("%s(): the headset microphone an earlier open connected is disconnected, so that the "
                 "built-in one records\n", __func__);
        }
        break;
    default:
        SYSLOG_E("%s(): unknown input device: %d\n", __func__, mic);
        sAudioRecord.clear();
        return -2;
    }
    android::status_t status =
        sAudioRecord->set(source, static_cast<uint32_t>(rate), AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_IN_MONO,
                          RECORD_FRAME_COUNT, nullptr, nullptr, 0, false, 0, AudioRecord::TRANSFER_DEFAULT,
                          AUDIO_INPUT_FLAG_NONE);
    if (status != android::NO_ERROR) {
        LOGE("%s(): set error: status = %d\n", __func__, status);
        sAudioRecord.clear();
        return -3;
    }
    sAudioRecord->start(android::AudioSystem::SYNC_EVENT_NONE, 0);
    // The first reads after a start carry the input's settling; they are thrown away.
    static uint8_t scratch[RECORD_WARMUP_BYTES];
    for (int i = 0; i < RECORD_WARMUP_READS; ++i) audRcrderRecord(scratch, RECORD_WARMUP_BYTES);
    FUN_EXIT();
    return 0;
}

// A positive count is success even when it is short of the request; zero bytes or a negative
// status gives -1.
int audRcrderRecord(uint8_t* buffer, int count) {
    FUN_ENTER();
    if (sAudioRecord == nullptr || count < 0) return -1;
    ssize_t got = sAudioRecord->read(buffer, static_cast<size_t>(count));
    SYSLOG_E("retunnum = %d", static_cast<int>(got));
    return got > 0 ? 0 : -1;
}

// Harmless when nothing is open. The headset flag outlives the close, so that a later built-in
// open can still undo the connection.
int audRcrderClose() {
    FUN_ENTER();
    if (sAudioRecord != nullptr) {
        sAudioRecord->stop();
        sAudioRecord.clear();
    }
    FUN_EXIT();
    return 0;
}

void audRcrderReset_for_testing() {
    // As audRcrderClose, without its trace lines: a case's log begins empty.
    if (sAudioRecord != nullptr) {
        sAudioRecord->stop();
        sAudioRecord.clear();
    }
    sRecordState = -1;
    sHeadsetMicConnected = false;
    std::memset(sRecordBuf, 0, sizeof sRecordBuf);
}

int testAudioIN(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, AUDIO_IN_HEADER)) {
        FUN_EXIT();
        return -1;
    }
    SYSLOG_E("%s(): data[0] = %d\n", __func__, data[0]);
    int ret = -1;
    switch (data[1]) {
    case ACT_OPEN:
        // Without this, an open for another microphone would find the old recorder and keep it.
        audRcrderClose();
        sRecordState = audRcrderOpen(data[0], RECORD_SAMPLE_RATE);
        // Says only that the request was carried out; whether the recorder opened is for the
        // status request to tell.
        ret = 0;
        break;
    case ACT_STATUS:
        ret = sRecordState >= 0 ? 0 : -1;
        break;
    case ACT_FETCH: {
        if (!testPayloadHolds(__func__, dataLen, AUDIO_IN_FETCH)) break;
        int index = data[2];
        LOGI("index = %d\n", index);
        if (sRecordState < 0) break;
        // Only index 0 records. Indexes 1 to 3 return the rest of that capture.
        if (index == 0 && audRcrderRecord(sRecordBuf, RECORD_CAPTURE_BYTES) == -1) break;
        // What is left from this piece on: index 3 gives 1600 - 1200 = 400, and index 4 gives 0,
        // which ends the capture with an empty answer.
        int n = RECORD_CAPTURE_BYTES - RECORD_PIECE_BYTES * index;
        LOGI("ret = %d\n", n);
        if (n > RECORD_PIECE_BYTES) n = RECORD_PIECE_BYTES;
        // A smaller reply buffer shortens the piece, but the next index still starts 400 bytes
        // further on.
        if (n > rspSize) n = rspSize;
        if (n <= 0) {
            ret = 0;
            break;
        }
        std::memcpy(rsp, sRecordBuf + RECORD_PIECE_BYTES * index, static_cast<size_t>(n));
        ret = n;
        break;
    }
    case ACT_CLOSE:
        audRcrderClose();
        sRecordState = -1;
        ret = 0;
        break;
    default:
        break;
    }
    FUN_EXIT();
    return ret;
}
