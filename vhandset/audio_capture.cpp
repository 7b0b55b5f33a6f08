// The audio system's capture: AudioRecord, read at the pace of the capture rate, hearing what the
// outputs play through the virtual acoustic path between them and the microphones (and the FM
// receiver on the headphone output), with the mics' own hiss, or a mic's replacement input.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/audio.h"
#include "vhandset/audio_state.h"
#include "vhandset/fm.h"
#include "vhandset/handset.h"

namespace vhandset {
namespace audio {
namespace {

// A record is set up by set(), which fixes the rate and the microphone, then start() takes the
// zero of its clock and loads any replacement input. Each read() sleeps until the frames asked for
// are due on that clock, and fill() then makes them from silence, the replacement input, or a mix
// of the playing outputs, the FM tone and hiss. The outputs and the routing belong to the shared
// System, so its lock is held while they are looked at. The State has no lock of its own.
constexpr const char* kRecordPermission = "android.permission.RECORD_AUDIO";
constexpr int kNoiseAmplitude = 24;    // the microphones' own hiss, about -63 dBFS
constexpr double kFmAmplitude = 8000;  // the FM receiver's level on the headphone output

}  // namespace

}  // namespace audio
}  // namespace vhandset

namespace android {

using vhandset::record;
using namespace vhandset::audio;
namespace va = vhandset::audio;

// One record's settings and its place in time. set() writes the settings once, start() resets the
// clock and the replacement input, and read() advances the counters. The hiss state and fmPos
// carry on across a restart.
struct AudioRecord::State {
    bool isSet = false;
    bool started = false;
    int source = 0;
    uint32_t rate = 0;
    size_t frameCount = 0;
    Mic mic = Mic::Builtin;
    Clock::time_point t0;
    // Also moved forward by read() past frames that were lost because the reader came too late.
    uint64_t delivered = 0;    // frames handed out since the start
    uint32_t noise = 1;        // the hiss generator's state: the same hiss on every run
    va::Wav input;             // the microphone's replacement input, when one is given
    // Counted in frames at the capture rate, not at the input file's own rate; fill() converts.
    size_t inputPos = 0;
    uint64_t fmPos = 0;        // frames of the FM tone captured so far

    int16_t hiss() {
        noise = noise * 1103515245u + 12345u;
        // The modulus of 49 gives 0 to 48, and taking off 24 centres it on zero. The high bits are
        // used because the low bits of such a generator repeat quickly. From the initial state 1
        // the shifted value is 16838, which leaves 31, so the first hiss sample is 7.
        return static_cast<int16_t>(static_cast<int>((noise >> 16) % (2 * va::kNoiseAmplitude + 1)) - va::kNoiseAmplitude);
    }
    void fill(int16_t* out, size_t frames, MicState state);
};

// Makes the next frames in order of precedence: a dead microphone is silent even when it has a
// replacement input, and a replacement input is heard alone, without outputs or hiss. The rate
// must not be zero, which set() ensures before a read can get here.
void AudioRecord::State::fill(int16_t* out, size_t frames, MicState state) {
    if (state == MicState::Dead) {
        std::fill(out, out + frames, 0);
        return;
    }
    if (!input.samples.empty()) {
        size_t inFrames = input.samples.size() / static_cast<size_t>(input.channels);
        for (size_t i = 0; i < frames; ++i) {
            // Takes the input frame at or before the wanted time and wraps at the end. With an
            // 8000 Hz input, capture frame 5 maps to 5 * 8000 / 16000 = input frame 2.
            size_t at = static_cast<size_t>((inputPos + i) * static_cast<uint64_t>(input.rate) / rate) % inFrames;
            // The first channel stands for the whole frame; others are ignored.
            out[i] = input.samples[at * static_cast<size_t>(input.channels)];
        }
        inputPos += frames;
        return;
    }
    std::vector<double> sum(frames, 0.0);
    {
        // Playing threads append to the same rings under this lock, so the mix sees no
        // half-written block.
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        for (const auto& path : va::kAcousticPath) {
            double gain = path.gain[static_cast<int>(mic)];
            auto it = va::sSystem->outputs.find(path.device);
            // An output's ring keeps its sound after the track ends, so the playing count decides
            // whether it can still be heard.
            if (gain == 0.0 || it == va::sSystem->outputs.end() || it->second.playing == 0) continue;
            const va::Output& o = it->second;
            // The output's latest sound over this read's span, resampled to the capture rate.
            size_t need = static_cast<size_t>(static_cast<uint64_t>(frames) * o.rate / rate) + 2;
            // The two spare frames cover the rounding and the right-hand neighbour of the last
            // position. For 320 frames from a 44100 Hz output, need is 882 + 2 = 884, while the
            // last position is about 879.2 and touches frames 879 and 880. The indexing below
            // relies on getting exactly as many samples as asked for.
            std::vector<int16_t> recent = o.last(need * static_cast<size_t>(o.channels));
            for (size_t i = 0; i < frames; ++i) {
                double pos = static_cast<double>(i) * o.rate / rate;
                size_t k = static_cast<size_t>(pos);
                double frac = pos - static_cast<double>(k);
                auto mono = [&](size_t f) {
                    double v = 0;
                    for (int c = 0; c < o.channels; ++c) v += recent[f * static_cast<size_t>(o.channels) + c];
                    return v / o.channels;
                };
                // Weighs the two neighbouring frames by distance, so position 2.75 is a quarter of
                // frame 2 and three quarters of frame 3.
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
            // Advances by what was captured, so the sine continues without a jump from one read to
            // the next.
            fmPos += frames;
        }
    }
    for (size_t i = 0; i < frames; ++i) {
        double v = std::lround(sum[i]) + hiss();
        // Clamped before the cast, so two loud outputs adding up to 40000 saturate at 32767
        // instead of wrapping to a negative sample.
        out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
}

// As this form is noexcept, a null result makes the new expression yield null without running the
// constructor, so a refused record is not counted as live.
void* AudioRecord::operator new(size_t size, const std::nothrow_t&) noexcept {
    return va::newUnlessRefused(size, va::readControl().noRecord, "record");
}

void AudioRecord::operator delete(void* p) noexcept { ::operator delete(p); }

AudioRecord::AudioRecord() : mState(new State) { va::countLive(&va::System::liveRecords, +1, "record"); }

AudioRecord::~AudioRecord() {
    delete mState;
    va::countLive(&va::System::liveRecords, -1, "record");
}

// The first failing check decides the status: a repeated set, then bad parameters, permission, a
// missing microphone, and last the configured failure. Nothing is stored on failure, so set() can
// be tried again.
status_t AudioRecord::set(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                          audio_channel_mask_t channelMask, size_t frameCount, callback_t cbf, void* user,
                          uint32_t notificationFrames, bool threadCanCallJava, int sessionId,
                          transfer_type transferType, audio_input_flags_t flags) {
    va::Control c = va::readControl();
    Mic mic;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        // Chosen before the checks because the log line names it even for a refused call. A later
        // change of routing does not move this record to another microphone.
        mic = va::micFor(*va::sSystem, inputSource);
    }
    status_t status = NO_ERROR;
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

// Starting a running record succeeds and leaves its clock and position alone.
status_t AudioRecord::start(AudioSystem::sync_event_t event, int triggerSession) {
    status_t status = NO_ERROR;
    if (!mState->isSet) status = NO_INIT;
    else if (!mState->started) {
        mState->started = true;
        mState->t0 = Clock::now();
        // Must be zeroed together with t0, since read() works out its due time from both.
        mState->delivered = 0;
        mState->input = va::Wav();
        mState->inputPos = 0;
        std::string path = std::string("/virtual/audio/mic_") + micName(mState->mic) + ".wav";
        std::string host = vhandset::hostPath(path.c_str()), why;
        va::Wav wav;
        if (va::readWav(host, &wav, &why)) {
            // A valid file without samples leaves the input empty, so the microphone hears the
            // handset and nothing is reported.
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
        // A frame is one 16-bit sample. An odd byte is left unused: a size of 641 gives 320 frames
        // and returns 640.
        size_t frames = size / 2;
        const double rate = mState->rate;
        // The device's buffer holds frameCount frames: sound older than that was overwritten.
        double elapsed = std::chrono::duration<double>(Clock::now() - mState->t0).count();
        uint64_t captured = static_cast<uint64_t>(elapsed * rate);
        // With a buffer of 1600 frames, a reader at 4000 after one second finds 16000 captured, so
        // it skips to 14400. Its next 320 frames were due at 0.92 s and come at once.
        if (captured > mState->delivered + mState->frameCount) mState->delivered = captured - mState->frameCount;
        auto due = mState->t0 + std::chrono::microseconds(
                                    static_cast<int64_t>((mState->delivered + frames) * 1000000.0 / rate));
        // The due time is counted from the start rather than from now, so small delays do not add
        // up. At 16000 Hz the first 320 frames are due after 20 ms.
        std::this_thread::sleep_until(due);
        // Done after the sleep, so that the outputs hold the sound of the span being read.
        mState->fill(static_cast<int16_t*>(buffer), frames, c.mics[static_cast<int>(mState->mic)]);
        mState->delivered += frames;
        result = static_cast<ssize_t>(frames * 2);
    }
    record(va::kAudioKind, "record read %zu -> %zd", size, result);
    return result;
}

// A read already asleep is not woken; later reads answer INVALID_OPERATION until the next start().
void AudioRecord::stop() {
    mState->started = false;
    record(va::kAudioKind, "record stop");
}

}  // namespace android
