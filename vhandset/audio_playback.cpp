// The audio system's playback: AudioTrack, whose callbacks a thread of its own asks for data at the
// pace of the track's sample rate, into the ring of the output it plays on, which is rewritten to
// virtual/audio/played/DEVICE.wav as it plays.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "vhandset/audio_state.h"
#include "vhandset/handset.h"

namespace vhandset {
namespace audio {
namespace {

// A track is set up by set(), and start() picks its output and launches a thread that calls back
// for data, appends it to the output's ring and sleeps to keep the pace. Stopping is a request
// which that thread notices; stop(), stopped(), a new start() or the destructor then joins it. The
// track's lock guards this handshake, while the System lock guards the rings and delivery figures
// that capture and the observers share. Where both are needed, the track's lock is taken first.
constexpr const char* kPlayPermission = "android.permission.MODIFY_AUDIO_SETTINGS";
constexpr size_t kDeliveriesKept = 64;
constexpr int kWavEveryMs = 250;       // how often a playing track rewrites its output's WAV file
constexpr uint32_t kMinRate = 4000, kMaxRate = 48000;

// Put in place whole, so that a reader never meets a file cut short.
void writeWavFile(const std::string& device, const Wav& wav) {
    std::string path = std::string(kPlayedDir) + "/" + device + ".wav";
    std::string part = path + ".part";
    // The part file lies in the same directory, so the rename can replace the old file in one
    // step. When the write fails, the previous WAV stays.
    if (writeFile(part.c_str(), wavBytes(wav))) ::rename(hostPath(part.c_str()).c_str(), hostPath(path.c_str()).c_str());
}

// The device's ring as a WAV, oldest first (System lock held).
Wav playedLocked(const Output& out) {
    Wav wav;
    wav.channels = out.channels;
    wav.rate = out.rate;
    // Until the ring has filled, just the samples written so far count, so the file has no empty
    // lead-in.
    size_t have = static_cast<size_t>(std::min<uint64_t>(out.written, out.ring.size()));
    // Drops a partial frame, which would otherwise swap the channels: 7 stereo samples become 6.
    have -= have % static_cast<size_t>(out.channels);
    wav.samples = out.last(have);
    return wav;
}

}  // namespace

}  // namespace audio
}  // namespace vhandset

namespace android {

using vhandset::record;
using namespace vhandset::audio;
namespace va = vhandset::audio;

// State shared by the track and its thread. The thread reads the format, callback and device
// without the lock, which works because set() succeeds once and start() changes the device after
// joining the old thread.
struct AudioTrack::State {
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
    // Taken from the settings when stop() is called, so a later change does not alter a stop under
    // way.
    int stopLagMs = 0;
    std::string device;

    // Used by the thread and by stopped(), so both judge the end alike. With a lag of 200 ms it
    // stays false until 200 ms after stop(), unless forced. The lock must be held.
    bool mayEndLocked() const {
        return forced || (stopping && Clock::now() >= stopAt + std::chrono::milliseconds(stopLagMs));
    }
    void run();
    void joinLocked(std::unique_lock<std::mutex>& held) {
        if (!thread.joinable()) return;
        // The thread needs this lock to see that it may end, so joining while holding it would
        // deadlock.
        held.unlock();
        thread.join();
        held.lock();
    }
};

// The thread's loop: check for the end, call back, store the data, now and then write the WAV, and
// sleep. It works on values fixed before it was launched.
void AudioTrack::State::run() {
    const size_t frameBytes = static_cast<size_t>(channels) * 2;
    std::vector<int16_t> buf(callbackFrames * static_cast<size_t>(channels));
    const auto t0 = Clock::now();
    uint64_t playedFrames = 0;
    auto lastWav = t0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(lock);
            // The lock is released before the callback, so stop() can get in while the client is
            // producing data.
            if (mayEndLocked()) break;
        }
        Buffer b;
        b.frameCount = callbackFrames;
        b.size = callbackFrames * frameBytes;
        b.raw = buf.data();
        cbf(EVENT_MORE_DATA, user, &b);
        // The callback reports in b.size how much it filled. More than was asked is cut to the
        // buffer, and a broken frame is dropped: 1023 bytes of stereo become 1020.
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
            va::Wav wav;
            {
                std::lock_guard<std::mutex> guard(va::sSystem->lock);
                // Copied under the lock but written after it, so that slow file work does not hold
                // up captures and other tracks.
                wav = va::playedLocked(va::sSystem->outputs[device]);
            }
            va::writeWavFile(device, wav);
        }
        // Keep one callback's worth ahead of the device, as its buffer would.
        uint64_t dueFrames = playedFrames > callbackFrames ? playedFrames - callbackFrames : 0;
        // With 512 frames per callback at 44100 Hz, the first leaves dueFrames at 0 and the second
        // is asked for at once; after that one, 512 frames are due at about 11.6 ms. Silence
        // counts towards playedFrames too, otherwise a callback without data would make the loop
        // spin.
        auto due = t0 + std::chrono::microseconds(dueFrames * 1000000 / rate);
        std::unique_lock<std::mutex> held(lock);
        // A stop without lag or a forced end cuts the sleep short. With a lag the thread keeps its
        // pace and finds the end at the top of the loop.
        wake.wait_until(held, due, [this] { return forced || (stopping && stopLagMs == 0); });
    }
    va::Wav wav;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        auto& out = va::sSystem->outputs[device];
        // Matches the increment in start(); from here on captures no longer hear this track.
        --out.playing;
        wav = va::playedLocked(out);
    }
    va::writeWavFile(device, wav);
}

void* AudioTrack::operator new(size_t size, const std::nothrow_t&) noexcept {
    return va::newUnlessRefused(size, va::readControl().noTrack, "track");
}

void AudioTrack::operator delete(void* p) noexcept { ::operator delete(p); }

AudioTrack::AudioTrack() : mState(new State) { va::countLive(&va::System::liveTracks, +1, "track"); }

AudioTrack::~AudioTrack() {
    {
        std::unique_lock<std::mutex> held(mState->lock);
        // The thread uses the State, so it has to be ended and joined before the State is deleted,
        // even in the middle of a stop lag.
        mState->forced = true;
        mState->wake.notify_all();
        mState->joinLocked(held);
    }
    delete mState;
    va::countLive(&va::System::liveTracks, -1, "track");
}

// The configured failure comes before the argument checks, and *frameCount is left untouched on
// any failure. The stream type is just logged.
status_t AudioTrack::getMinFrameCount(size_t* frameCount, audio_stream_type_t streamType, uint32_t sampleRate) {
    va::Control c = va::readControl();
    status_t status = NO_ERROR;
    if (c.minFrameCountFail) status = c.minFrameCountFail;
    else if (!frameCount || sampleRate < va::kMinRate || sampleRate > va::kMaxRate) status = BAD_VALUE;
    else *frameCount = c.minFrameCount;
    record(va::kAudioKind, "getMinFrameCount stream=%d rate=%u -> %d %zu", static_cast<int>(streamType),
           sampleRate, status, status == NO_ERROR ? c.minFrameCount : 0);
    return status;
}

// Checks run from a repeated set through parameters and permission to the configured failure, and
// a failure stores nothing. A null callback is accepted: such a track starts without a thread.
status_t AudioTrack::set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                         audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t flags,
                         callback_t cbf, void* user, uint32_t notificationFrames, const sp<IMemory>& sharedBuffer,
                         bool threadCanCallJava, int sessionId, transfer_type transferType,
                         const audio_offload_info_t* offloadInfo, int uid) {
    va::Control c = va::readControl();
    status_t status = NO_ERROR;
    std::lock_guard<std::mutex> guard(mState->lock);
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
        // A frame count of 1024 gives callbacks of 512. The floor of 1 matters for a frame count
        // of 1, whose half would be 0 and ask for nothing.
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

// Starting a playing track does nothing. One whose stop is still lagging is ended first, so two
// threads never feed the same track.
status_t AudioTrack::start() {
    std::unique_lock<std::mutex> held(mState->lock);
    if (!mState->isSet) return NO_INIT;
    if (mState->started && !mState->stopping) return NO_ERROR;
    if (mState->started) {  // a stop still pending: finish it first
        mState->forced = true;
        mState->wake.notify_all();
        mState->joinLocked(held);
    }
    // Cleared after the join; any earlier and the old thread could miss the order to end.
    mState->forced = mState->stopping = false;
    mState->started = true;
    std::string forcedOutput = va::readControl().output;
    {
        std::lock_guard<std::mutex> guard(va::sSystem->lock);
        // The output is settled here for the whole run; routing changes take effect at the next
        // start.
        mState->device = forcedOutput.empty() ? va::outputFor(*va::sSystem) : forcedOutput;
        auto& out = va::sSystem->outputs[mState->device];
        out.restart(mState->channels, mState->rate);
        // Counted before the thread exists, so the output is already live when start() returns.
        if (mState->cbf) ++out.playing;  // the thread that feeds the device ends it again
        va::sSystem->deliveries.clear();
        va::sSystem->delivered = 0;
        // For 512 stereo frames this is 2048 bytes.
        va::sSystem->requestBytes = mState->callbackFrames * static_cast<size_t>(mState->channels) * 2;
    }
    record(va::kAudioKind, "track start %s stream=%d", mState->device.c_str(), mState->stream);
    if (mState->cbf) {
        State* s = mState;
        // Captures the State, which the destructor keeps alive until the thread is joined.
        mState->thread = std::thread([s] { s->run(); });
    }
    return NO_ERROR;
}

// Without a lag it returns after the thread has ended, so no callback follows. With one it returns
// at once and the track still counts as started until stopped() or a restart collects the thread.
// Stopping an idle or stopping track is just logged.
void AudioTrack::stop() {
    int lag = va::readControl().stopLagMs;
    std::unique_lock<std::mutex> held(mState->lock);
    record(va::kAudioKind, "track stop");
    if (!mState->started || mState->stopping) return;
    mState->stopping = true;
    mState->stopAt = Clock::now();
    mState->stopLagMs = lag;
    mState->wake.notify_all();
    if (lag == 0) {
        mState->joinLocked(held);
        mState->started = false;
    }
}

// Though const, it does the tidying after a lagging stop: the first call past the lag joins the
// thread, which may mean waiting for its current callback or sleep, and marks the track idle.
bool AudioTrack::stopped() const {
    std::unique_lock<std::mutex> held(mState->lock);
    if (!mState->started) return true;
    if (!mState->mayEndLocked()) return false;
    mState->joinLocked(held);
    mState->started = false;
    record(va::kAudioKind, "track stopped");
    return true;
}

// Sound already in the output's ring stays there.
void AudioTrack::flush() { record(va::kAudioKind, "track flush"); }

}  // namespace android
