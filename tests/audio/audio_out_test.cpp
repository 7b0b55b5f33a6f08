// The audio output test against the virtual audio system: the tone tables, routing by output, the
// loop's deliveries, stopping, and the open's failure codes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"
#include "vhandset/binder.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace va = vhandset::audio;

// Whole milliseconds, rounded down: a wait of 350.9 ms reads as 350. The steady clock keeps a
// change of the system time out of the measurement.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A sound whose every byte tells where it sits, so that a delivery shows its offset.
std::vector<uint8_t> countingSound(size_t bytes) {
    std::vector<uint8_t> s(bytes);
    // The division term shifts each block of 256 bytes by one, because i * 7 alone repeats every
    // 256 bytes: byte 1 is 7, byte 256 is 1 instead of 0, byte 257 is 8. A loop that restarts on a
    // block boundary instead of at the sound's end therefore shows up as wrong bytes.
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return s;
}

// Gives the samples' bytes in memory order, two to a sample, so that a recording can be compared
// directly with the bytes of a sent sound. The result is a copy and does not depend on the Wav
// afterwards.
std::vector<uint8_t> wavBytesOf(const va::Wav& wav) {
    const auto* p = reinterpret_cast<const uint8_t*>(wav.samples.data());
    return std::vector<uint8_t>(p, p + 2 * wav.samples.size());
}

// Reads what the output played, once its track has ended.
va::Wav played(const char* device) {
    // ASSERT_TRUE cannot stand in a function that returns a value, so a failed read is noted and a
    // possibly empty Wav still comes back. Callers need their own size check before looping over
    // the samples, or a comparison over nothing would pass.
    va::Wav wav;
    EXPECT_TRUE(va::readWav(va::playedWavPath(device), &wav)) << device;
    return wav;
}

TEST(ToneTables, OnePeriodOfTheTestTone) {
    // Samples as the tone has always had them, exactly; every sample lies within 120 of the sine.
    const struct {
        int n, value;
    } known[] = {{0, 658},     {1, 3019},  {2, 5328},   {3, 7453},   {4, 9468},  {11, 16470},
                 {21, 1754},   {22, -545}, {33, -16447}, {42, -4187}, {43, -1882}};
    for (const auto& k : known) EXPECT_EQ(sToneMono[k.n], k.value) << "sample " << k.n;

    int peak = 0, trough = 0;
    for (int n = 0; n < TONE_FRAMES; ++n) {
        // The quarter sample moves the sine slightly to the left. At n = 0 the formula gives about
        // 589 against the table's 658, and at n = 11 about 16489 against 16470, both inside the
        // tolerance of 120.
        EXPECT_NEAR(sToneMono[n], 16500 * std::sin(2 * M_PI * (n + 0.25) / 44), 120) << n;
        if (sToneMono[n] > sToneMono[peak]) peak = n;
        if (sToneMono[n] < sToneMono[trough]) trough = n;
        // The stereo tables interleave left and right, so frame n sits at 2 * n and 2 * n + 1. One
        // side carries the mono tone and the other must be exactly zero.
        EXPECT_EQ(sToneLeft[2 * n], sToneMono[n]);
        EXPECT_EQ(sToneLeft[2 * n + 1], 0);
        EXPECT_EQ(sToneRight[2 * n], 0);
        EXPECT_EQ(sToneRight[2 * n + 1], sToneMono[n]);
        // The one zero crossing on the way down lies between samples 21 and 22.
        if (n > 0 && n < 33) {
            EXPECT_EQ(sToneMono[n] > 0, n <= 21) << n;
        }
    }
    EXPECT_EQ(peak, 11);
    EXPECT_EQ(trough, 33);
}

// What one open must leave in the records: the full routing list in order, the stream as the text
// the track records print, and the name of the device that the track starts on.
struct RouteCase {
    uint8_t out;
    std::vector<std::string> routing;
    std::string stream;
    const char* device;
};

// On a fresh audio system none of these devices is connected, so each attempt to disconnect one is
// answered with -38. The open is expected to carry on regardless.
std::vector<std::string> disconnects(const std::vector<const char*>& devices) {
    std::vector<std::string> out;
    for (const char* d : devices) out.push_back(std::string("setDeviceConnectionState ") + d + " 0 \"\" -> -38");
    return out;
}

RouteCase routeCase(uint8_t out) {
    RouteCase c{out, {"clearAudioConfigCache"}, "", ""};
    auto add = [&](std::vector<std::string> lines) { c.routing.insert(c.routing.end(), lines.begin(), lines.end()); };
    if (out == 0) {
        add({"setPhoneState 0 -> 0"});
        add(disconnects({"0x4", "0x8", "0x1000000", "0x2000000"}));
        add({"setDeviceConnectionState 0x2 1 \"\" -> 0", "setForceUse 1 1 -> 0"});
        c.stream = "3";
        c.device = "speaker";
    } else if (out == 1) {
        add({"setPhoneState 3 -> 0"});
        add(disconnects({"0x4", "0x8", "0x1000000", "0x2000000"}));
        add({"setDeviceConnectionState 0x1 1 \"\" -> 0", "setForceUse 0 0 -> 0"});
        c.stream = "3";
        c.device = "earpiece";
    } else {
        // Outputs other than 0 and 1 all land here. No phone state is set, so the one from an
        // earlier open stays in force, and 0x8 is missing from the disconnects since it is the
        // device about to be connected.
        add(disconnects({"0x4", "0x1000000", "0x2000000"}));
        add({"setDeviceConnectionState 0x8 1 \"\" -> 0", "setForceUse 1 0 -> 0"});
        c.stream = "1";
        c.device = "headphone";
    }
    return c;
}

class RoutingTest : public AudioTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(RoutingTest, RoutesAndPicksTheStreamByOutput) {
    RouteCase c = routeCase(GetParam());
    EXPECT_EQ(audioOut(c.out, 1, 0).result, 0);
    // The complete list is compared, so an extra, missing or reordered routing call fails as well
    // as a wrong argument or status.
    EXPECT_EQ(vhandset::records("audio_routing"), c.routing);
    auto set = audioRecords("track set");
    ASSERT_EQ(set.size(), 1u);
    // The default minimum is 1024 frames, which the open raises to the 2048 expected here. Apart
    // from the stream, the arguments are the same for every output.
    EXPECT_EQ(set[0], "track set stream=" + c.stream +
                          " rate=44100 format=1 channels=0x1 frames=2048 flags=0 callback=yes user=track "
                          "notification=0 shared=no javaThread=0 session=0 transfer=0 offload=no uid=-1 -> 0");
    EXPECT_EQ(audioRecords("track start"), std::vector<std::string>{"track start " + std::string(c.device) +
                                                                   " stream=" + c.stream});
    EXPECT_TRUE(logged("audPlayerOpen(): setDeviceStateIsConnection: status = 0"));
    EXPECT_TRUE(logged("audPlayerOpen(): setForceUse: status = 0"));
    EXPECT_TRUE(logged("audPlayerOpen(): default min frame count = 1024"));
    EXPECT_TRUE(logged("out = " + std::to_string(c.out) + ", act = 1, chl = 0"));
}

// Values 2, 7 and 255 cover the shared headphone branch at its lower edge, inside and at the top
// of the byte. std::to_string turns the uint8_t into digits, which keeps the generated names
// legal, as in out_255.
INSTANTIATE_TEST_SUITE_P(Outputs, RoutingTest, ::testing::Values(0, 1, 2, 7, 255),
                         [](const auto& info) { return "out_" + std::to_string(info.param); });

// These opens share one audio system, unlike the routing cases above, so each step starts from
// what the previous one left. Outputs 2 and 7 must show the phone state of the step before them: 3
// after the earpiece, 0 after the speaker.
TEST_F(AudioTest, RoutingStaysAsTheLastOpenLeftIt) {
    const struct {
        uint8_t out;
        int phoneState;
        std::string start;
    } steps[] = {{1, 3, "track start earpiece stream=3"},
                 {2, 3, "track start headphone stream=1"},
                 {0, 0, "track start speaker stream=3"},
                 {7, 0, "track start headphone stream=1"}};
    for (const auto& s : steps) {
        ASSERT_EQ(audioOut(s.out, 1, 0).result, 0);
        EXPECT_EQ(va::phoneState(), s.phoneState) << int(s.out);
        EXPECT_EQ(audioRecords("track start").back(), s.start);
        EXPECT_EQ(audioOut(s.out, 3, 0).result, 0);
    }
    // Step 1 connects 0x1, step 2 connects 0x8, step 3 takes 0x8 down and connects 0x2, and step 4
    // connects 0x8 again. Nothing disconnects 0x1 or 0x2, so three devices remain. The last open
    // also puts forced use 1 back to 0 after the speaker had set it to 1.
    EXPECT_EQ(va::connectedDevices(), (std::vector<uint32_t>{0x1, 0x2, 0x8}));
    EXPECT_EQ(va::forcedConfig(0), 0);
    EXPECT_EQ(va::forcedConfig(1), 0);
}

TEST_F(AudioTest, SmallMinimumFrameCountsAreRaisedTo2048) {
    for (size_t min : {1u, 1024u, 2047u, 2048u, 3000u}) {
        va::setMinFrameCount(min);
        ASSERT_EQ(audioOut(0, 1, 0).result, 0);
        // The trailing space ends the number, so that frames=2048 cannot match a longer value such
        // as 20480. Minimums up to 2047 are raised to 2048, while 2048 and 3000 pass unchanged.
        std::string frames = "frames=" + std::to_string(std::max<size_t>(min, 2048)) + " ";
        EXPECT_NE(audioRecords("track set").back().find(frames), std::string::npos) << min;
        EXPECT_TRUE(logged("audPlayerOpen(): default min frame count = " + std::to_string(min)));
    }
}

struct ToneCase {
    uint8_t chl;
    int channels;
    const int16_t* table;
    int samples;
};

// Channel choice 0 plays mono, 1 the left table, and 2 the right one; 200 shows that larger values
// behave like 2. A delivery is one whole table: 44 samples make 88 bytes, and 88 samples make 176.
TEST_F(AudioTest, ToneLoopsTheTableForEachChannelChoice) {
    const ToneCase cases[] = {{0, 1, sToneMono, 44}, {1, 2, sToneLeft, 88}, {2, 2, sToneRight, 88},
                              {200, 2, sToneRight, 88}};
    for (const auto& c : cases) {
        ASSERT_EQ(audioOut(0, 1, c.chl).result, 0);
        ASSERT_TRUE(waitFor([] { return va::bytesDelivered() >= 44100; }, 3000));
        auto sizes = va::deliveries();
        // Comparing every size works only if the delivery list starts afresh with each track:
        // pieces of 88 bytes left from the mono case would fail the 176 expected of the stereo
        // ones.
        EXPECT_EQ(sizes, std::vector<size_t>(sizes.size(), 2 * c.samples)) << int(c.chl);
        ASSERT_EQ(audioOut(0, 3, 0).result, 0);
        va::Wav wav = played("speaker");
        EXPECT_EQ(wav.channels, c.channels);
        EXPECT_EQ(wav.rate, 44100u);
        // The 44100 bytes waited for above are 22050 samples of two bytes, so the recording must
        // hold at least that many. This also keeps the loop below from passing on an empty
        // recording.
        ASSERT_GE(wav.samples.size(), 22050u);
        bool loops = true;
        for (size_t i = 0; i < wav.samples.size() && loops; ++i) loops = wav.samples[i] == c.table[i % c.samples];
        EXPECT_TRUE(loops) << "chl " << int(c.chl);
    }
}

// One sent sound and how the callback must cut it up. requestBytes is what the track asks for each
// time; a piece is shorter than that when the end of the sound comes first.
struct SoundCase {
    const char* name;
    size_t minFrames, callbackFrames;  // 0: the handset's default
    size_t soundBytes;
    size_t requestBytes;
    std::vector<size_t> pattern;  // the deliveries repeat this
};
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SentSoundTest : public AudioTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(SentSoundTest, LoopsTheSoundWithoutCrossingItsEnd) {
    const SoundCase& c = GetParam();
    if (c.minFrames) va::setMinFrameCount(c.minFrames);
    if (c.callbackFrames) va::setCallbackFrames(c.callbackFrames);
    auto sound = countingSound(c.soundBytes);
    ASSERT_EQ(audioOut(0, 2, 0, sound).result, 0);
    ASSERT_TRUE(waitFor([] { return va::deliveries().size() >= 12; }, 3000));
    ASSERT_EQ(audioOut(0, 3, 0).result, 0);
    EXPECT_EQ(va::callbackRequestBytes(), c.requestBytes);
    auto sizes = va::deliveries();
    // The position in the pattern follows from the delivery's index, so the first delivery must
    // start the sound. With 1000 bytes and requests of 600 the sizes run 600, 400, 600, 400; the
    // second piece stops at the end instead of wrapping.
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.pattern[i % c.pattern.size()]) << i;

    // What played is the sound over and over, from its first byte.
    auto bytes = wavBytesOf(played("speaker"));
    ASSERT_FALSE(bytes.empty());
    size_t wrong = 0;
    for (size_t i = 0; i < bytes.size(); ++i) wrong += bytes[i] != sound[i % sound.size()];
    EXPECT_EQ(wrong, 0u);
}

// A mono frame is two bytes, so 300 callback frames ask for 600 bytes. Without that setting the
// request is half the track's frames: 2048 bytes for the default 2048 frames, 4096 bytes for 4096.
// The 2036-byte sound falls just short of one request, and 1200 bytes split evenly into two.
const SoundCase kSounds[] = {
    {"asks_4096_gets_whole_sound", 4096, 0, 1000, 4096, {1000}},
    {"asks_600_gets_600_then_400", 0, 300, 1000, 600, {600, 400}},
    {"asks_600_exact_multiple", 0, 300, 1200, 600, {600}},
    {"long_sound", 0, 0, 2036, 2048, {2036}},
};
INSTANTIATE_TEST_SUITE_P(Deliveries, SentSoundTest, ::testing::ValuesIn(kSounds),
                         [](const auto& info) { return std::string(info.param.name); });

// With no sound bytes after the three parameters the request still succeeds and the track runs.
// The callback keeps being called, here at least five times, and hands over zero bytes each time.
TEST_F(AudioTest, EmptySoundPlaysSilenceAndAnswersZero) {
    ASSERT_EQ(audioOut(0, 2, 0).result, 0);
    ASSERT_TRUE(waitFor([] { return va::deliveries().size() >= 5; }, 3000));
    auto sizes = va::deliveries();
    EXPECT_EQ(sizes, std::vector<size_t>(sizes.size(), 0));
    EXPECT_EQ(va::bytesDelivered(), 0u);
}

TEST_F(AudioTest, ShortPayloadIsRefusedAndPlaysNothing) {
    // The handler needs three bytes: output, action and channel choice. Payloads of two, one and
    // no bytes must be refused before any routing happens, with the response area untouched.
    for (std::vector<uint8_t> payload : {std::vector<uint8_t>{0, 2}, std::vector<uint8_t>{0}, std::vector<uint8_t>{}}) {
        auto call = callHandler(testAudioOUT, payload);
        EXPECT_EQ(call.result, -1) << payload.size();
        EXPECT_EQ(call.area, std::vector<uint8_t>(kResponseArea, kUnwritten));
    }
    EXPECT_TRUE(vhandset::records("audio").empty());
    EXPECT_TRUE(vhandset::records("audio_routing").empty());
    EXPECT_EQ(countLog("[ testAudioOUT -- ]"), 3);
}

TEST_F(AudioTest, StopAndUnknownActions) {
    EXPECT_EQ(audioOut(0, 3, 0).result, 0);  // nothing plays: nothing to stop
    EXPECT_TRUE(vhandset::records("audio").empty());

    ASSERT_EQ(audioOut(1, 1, 0).result, 0);
    for (uint8_t act : {0, 4, 255}) {
        // Output 0 and channel choice 1 differ from the running tone on the earpiece, so an
        // unknown action that wrongly reopened the track would show in the routing and start
        // records.
        auto call = audioOut(0, act, 1);
        EXPECT_EQ(call.result, 0) << int(act);
        EXPECT_EQ(call.area, std::vector<uint8_t>(kResponseArea, kUnwritten));
    }
    size_t before = va::bytesDelivered();
    EXPECT_TRUE(waitFor([&] { return va::bytesDelivered() > before + 4000; }, 2000));  // still playing
    EXPECT_EQ(va::liveTracks(), 1);
    EXPECT_EQ(audioRecords("track start").size(), 1u);
    EXPECT_EQ(vhandset::records("audio_routing").size(), 8u);  // the earpiece's routing only

    EXPECT_EQ(audioOut(0, 3, 0).result, 0);
    EXPECT_EQ(va::liveTracks(), 0);
    before = va::bytesDelivered();
    // A running mono track would take about 13230 bytes in 150 ms (44100 * 2 * 0.15), so an
    // unchanged count shows that the callback has really stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(va::bytesDelivered(), before);
}

TEST_F(AudioTest, ASecondToneReleasesTheFirstTrackBeforeTheNewOneStarts) {
    ASSERT_EQ(audioOut(0, 1, 0).result, 0);
    ASSERT_EQ(audioOut(0, 1, 1).result, 0);
    // The set lines are taken from the records themselves, because this check is about order:
    // stop, flush and delete of the first track must all come before the second one is created.
    EXPECT_EQ(audioRecords("track"),
              (std::vector<std::string>{
                  "track new", audioRecords("track set")[0], "track start speaker stream=3",
                  "track stop", "track flush", "track delete",
                  "track new", audioRecords("track set")[1], "track start speaker stream=3"}));
    EXPECT_EQ(va::liveTracks(), 1);
}

TEST_F(AudioTest, CloseWaitsForATrackThatReportsStoppedLate) {
    va::setStopLagMs(350);
    ASSERT_EQ(audioOut(0, 1, 0).result, 0);
    ASSERT_TRUE(waitFor([] { return va::bytesDelivered() > 0; }, 2000));
    auto start = Clock::now();
    EXPECT_EQ(audPlayerClose(), 0);
    auto ms = msSince(start);
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 900);
    // Close repeats the stop while the track still reports that it is running. The prefix also
    // matches the single "track stopped" record, which accounts for the + 1 in both bounds.
    int stops = countPrefix(audioRecords("track"), "track stop");  // "track stop" and "track stopped"
    EXPECT_GE(stops, 3 + 1);
    EXPECT_LE(stops, 5 + 1);
    EXPECT_EQ(audioRecords("track").back(), "track delete");
    size_t after = va::bytesDelivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(va::bytesDelivered(), after);
}

struct FailureCase {
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. It puts the fault in place before the first open.
    void (*fault)();
    int open;
    std::string line;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTest : public AudioTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailureTest, EachFailingStepHasItsCode) {
    const FailureCase& c = GetParam();
    c.fault();
    // The fault stays in force for both attempts. The direct call shows the step's own code, while
    // the handler further down turns each of them into -1.
    EXPECT_EQ(audPlayerOpen(0, 44100, 0), c.open);
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_EQ(va::liveTracks(), 0);
    EXPECT_FALSE(loggedPart("[ audPlayerOpen -- ]"));
    // Through the handler: the answer is -1 and nothing plays.
    EXPECT_EQ(audioOut(0, 1, 0).result, -1);
    EXPECT_EQ(va::liveTracks(), 0);
    EXPECT_TRUE(audioRecords("track start").empty());
}

// Minimum frame count failures give -1, a missing track -2 and a refused set -3. Both permission
// faults surface as a set error, since the check is made while the track is being set up.
const FailureCase kFailures[] = {
    {"no_track", [] { va::setNoTrack(true); }, -2, "audPlayerOpen(): new fail!"},
    {"min_frame_count", [] { va::setMinFrameCountFails(-22); }, -1, "audPlayerOpen(): getMinFrameCount error: status = -22"},
    {"set_refused", [] { va::setTrackSetFails(-12); }, -3, "audPlayerOpen(): set error: status = -12"},
    {"permission_refused", [] { vhandset::binder::setOtherProcessService("permission", "refuses"); }, -3,
     "audPlayerOpen(): set error: status = -1"},
    {"permission_service_dead", [] { vhandset::binder::setOtherProcessService("permission", "dead"); }, -3,
     "audPlayerOpen(): set error: status = -1"},
};
INSTANTIATE_TEST_SUITE_P(Steps, OpenFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTest, TheMediaServerAsksTheAgentsControllerAboutTheAgent) {
    ASSERT_EQ(audioOut(0, 1, 0).result, 0);
    std::string who = "pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid());
    EXPECT_EQ(audioRecords("permission"),
              std::vector<std::string>{"permission android.permission.MODIFY_AUDIO_SETTINGS " + who + " -> granted"});
    EXPECT_TRUE(logged("checkPermission(): checkPermission: pid = " + std::to_string(getpid()) +
                       ", uid = " + std::to_string(getuid())));
}

TEST_F(AudioTest, OpenWhileOpenRoutesNothing) {
    ASSERT_EQ(audPlayerOpen(0, 44100, 0), 0);
    size_t routing = vhandset::records("audio_routing").size();
    // A different output and channel choice are passed on purpose: the second open must answer 0
    // while keeping the first track and its routing.
    EXPECT_EQ(audPlayerOpen(1, 44100, 1), 0);
    EXPECT_TRUE(logged("audPlayerOpen(): already opend!"));
    EXPECT_EQ(vhandset::records("audio_routing").size(), routing);
    EXPECT_EQ(va::liveTracks(), 1);
}

TEST_F(AudioTest, PlayWithoutATrackOnlyAsserts) {
    uint8_t sound[4] = {};
    EXPECT_EQ(audPlayerPlay(sound, sizeof sound), -1);
    auto lines = vhandset::logTexts();
    // The expected text includes the assertion's position in its source file, so moving that
    // assertion inside audPlayerPlay breaks this check.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "!!!!!!!! audPlayerPlay(), line: 153 Asserted !!!!!!!!") !=
                lines.end());
    EXPECT_TRUE(vhandset::records("audio").empty());
}

TEST_F(AudioTest, CallbackWithoutALoopBufferWritesNothing) {
    int16_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    android::AudioTrack::Buffer b{};
    b.frameCount = 8;
    b.size = sizeof data;
    b.raw = data;
    audPlayerCallback(1, nullptr, &b);  // not a request for data: left alone
    EXPECT_EQ(b.size, sizeof data);
    audPlayerCallback(0, nullptr, &b);
    EXPECT_EQ(b.size, 0u);  // the track must not play what its buffer held
    EXPECT_EQ(data[7], 8);
}

TEST_F(AudioTest, CallbacksComeAtThePaceOfTheSampleRate) {
    va::setCallbackFrames(441);  // 10 ms of mono sound per callback
    ASSERT_EQ(audioOut(0, 2, 0, countingSound(882)).result, 0);
    ASSERT_TRUE(waitFor([] { return va::bytesDelivered() > 0; }, 2000));
    // Counting begins after the first delivery, so the time the track needs to start is left out
    // of the rate.
    size_t start = va::bytesDelivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double seconds = static_cast<double>(va::bytesDelivered() - start) / (44100 * 2);
    EXPECT_GT(seconds, 0.85);
    EXPECT_LT(seconds, 1.15);
}

// The request side swaps the loop buffer while the callback thread runs flat out on short pieces.
TEST_F(AudioTest, SwappingSoundsWhileTheCallbackRuns) {
    va::setCallbackFrames(16);
    std::vector<uint8_t> last;
    for (int i = 0; i < 8; ++i) {
        // Sizes grow from 32 to 480 bytes, each a multiple of the 32-byte request. The tone table
        // is 88 bytes and would be cut into 32, 32 and 24, so a 24 among the final deliveries
        // would reveal a stale buffer.
        last = countingSound(32 + 64 * i);
        ASSERT_EQ(audioOut(static_cast<uint8_t>(i % 3), i % 2 ? 2 : 1, 0, i % 2 ? last : std::vector<uint8_t>{}).result, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waitFor([] { return va::deliveries().size() >= 32; }, 2000));
    // The last request sent 480 bytes; the track asks 32 at a time, and 480 is 15 of them.
    auto sizes = va::deliveries();
    EXPECT_EQ(sizes, std::vector<size_t>(sizes.size(), 32));
}

TEST_F(AudioTest, StartUpRegistersBothAudioCommands) {
    test_Init();
    EXPECT_EQ(commandTable[10], testAudioIN);
    EXPECT_EQ(commandTable[11], testAudioOUT);
}

}  // namespace
