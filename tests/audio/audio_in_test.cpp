// The audio input test against the virtual audio system: routing and source by microphone, the
// warm-up, the pieces of one capture, the failure codes, and what each microphone hears.
#include <chrono>
#include <cstdlib>

#include "tests/audio/audio_fixture.h"
#include "tests/support/log_checks.h"
#include "vhandset/binder.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace va = vhandset::audio;

// Drives the agent's recorder through its command handler and compares three things: the answer,
// the agent's log and what the virtual audio system recorded. Action 1 opens a microphone, 2 asks
// for the status, 3 fetches one piece of a capture and 4 closes. The open recorder and the last
// capture live in the agent between calls, so a test opens first and fetches piece 0 before the
// others. Inputs, dead microphones and faults are set on the virtual side before the call that
// should meet them. Samples travel as little-endian byte pairs and are rebuilt here for
// comparison.
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Consecutive values, so that a sample's value tells its position in the input: with ramp(0,
// 20000) as the sound, a piece starting with 10440 was read from sample 10440 on. The values must
// stay within 16 bits.
std::vector<int16_t> ramp(int from, int count) {
    std::vector<int16_t> out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<int16_t>(from + i));
    return out;
}

// Adds a whole-capture fetch to the audio fixture; the parameterized suites below build on it as
// well.
class AudioInTest : public AudioTest {
protected:
    // Pieces 0 to 3: one fresh capture of 800 samples.
    std::vector<int16_t> capture(uint8_t mic) {
        // Index 0 has to be asked first, as it is the one that reads the microphone; 1 to 3 only
        // hand out the rest. Each piece is 400 bytes, 200 samples, so four make 800.
        std::vector<int16_t> all;
        for (uint8_t index = 0; index < 4; ++index) {
            auto call = audioIn(mic, 3, index);
            EXPECT_EQ(call.result, 400) << int(index);
            auto piece = samplesOf(call.bytes);
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }
};

// The headset mic stays connected after its close; a later built-in open records from the
// built-in mic all the same, because the agent takes back the connection it made itself.
TEST_F(AudioInTest, BuiltinOpenAfterAHeadsetOpenRecordsFromTheBuiltinMic) {
    ASSERT_EQ(audioIn(1, 1).result, 0);
    ASSERT_EQ(audioIn(1, 4).result, 0);
    ASSERT_EQ(audioIn(0, 1).result, 0);
    // The exact list also shows that the close in between made no routing call: the connect (1)
    // comes from the headset open, the disconnect (0) from the built-in one.
    EXPECT_EQ(vhandset::records("audio_routing"),
              (std::vector<std::string>{"setDeviceConnectionState 0x80000010 1 \"\" -> 0",
                                        "setDeviceConnectionState 0x80000010 0 \"\" -> 0"}));
    std::vector<std::string> starts = audioRecords("record start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], "record start builtin event=0 session=0 -> 0");
    EXPECT_TRUE(logged("audRcrderOpen(): the headset microphone an earlier open connected is disconnected, "
                       "so that the built-in one records"));
    // Once taken back, a second built-in open has nothing to undo.
    ASSERT_EQ(audioIn(0, 1).result, 0);
    // Still the two calls from before, so the third open added none.
    EXPECT_EQ(vhandset::records("audio_routing").size(), 2u);
}

// What opening one microphone should lead to: the routing calls, the audio source passed to the
// record, the name the virtual system gives the microphone, and the end of the agent's log line.
struct MicCase {
    uint8_t mic;
    std::vector<std::string> routing;
    int source;
    const char* name;
    const char* line;
};
void PrintTo(const MicCase& c, std::ostream* os) { *os << c.name; }

class MicOpenTest : public AudioInTest, public ::testing::WithParamInterface<MicCase> {};

// The open returns only after its warm-up reads, which is why its duration is measured. A read of
// 5120 bytes is 2560 samples, 160 ms at 16000 Hz, so four take 640 ms; the lower bound leaves 40
// ms of slack.
TEST_P(MicOpenTest, RoutesPicksTheSourceAndWarmsUp) {
    const MicCase& c = GetParam();
    auto start = Clock::now();
    EXPECT_EQ(audioIn(c.mic, 1).result, 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 600);  // four reads of 160 ms each
    EXPECT_LT(ms, 1400);
    EXPECT_EQ(vhandset::records("audio_routing"), c.routing);
    std::string name = c.name;
    // Compared as a whole list, so an extra read, a missing one or a different order fails too.
    EXPECT_EQ(audioRecords("record"),
              (std::vector<std::string>{
                  "record new",
                  "record set source=" + std::to_string(c.source) +
                      " rate=16000 format=1 channels=0x10 frames=5120 callback=no user=none notification=0 "
                      "javaThread=0 session=0 transfer=0 flags=0 -> 0 (" + name + " mic)",
                  "record start " + name + " event=0 session=0 -> 0", "record read 5120 -> 5120",
                  "record read 5120 -> 5120", "record read 5120 -> 5120", "record read 5120 -> 5120"}));
    EXPECT_TRUE(logged(std::string("audRcrderOpen(): ") + c.line));
    EXPECT_EQ(countLog("retunnum = 5120"), 4);
    EXPECT_TRUE(logged("testAudioIN(): data[0] = " + std::to_string(c.mic)));
    EXPECT_EQ(audioIn(c.mic, 2).result, 0);
}

// The built-in microphone needs no routing call, while the other two are connected first, each
// under its own device number. Only the back microphone uses source 5.
INSTANTIATE_TEST_SUITE_P(
    Mics, MicOpenTest,
    ::testing::Values(MicCase{0, {}, 1, "builtin", "AUD_INDEV_BUILTIN_MIC"},
                      MicCase{1, {"setDeviceConnectionState 0x80000010 1 \"\" -> 0"}, 1, "headset",
                              "AUD_INDEV_HEADSET_MIC"},
                      MicCase{2, {"setDeviceConnectionState 0x80000080 1 \"\" -> 0"}, 5, "back",
                              "AUD_INDEV_BACK_MIC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioInTest, PiecesAreQuartersOfOneCaptureTakenForPieceZero) {
    // Long enough for the warm-up and two captures: 10240 + 800 + 800 = 11840 of the 20000
    // samples.
    va::setMicInput(va::Mic::Builtin, ramp(0, 20000));
    ASSERT_EQ(audioIn(0, 1).result, 0);
    size_t reads = audioRecords("record read").size();
    // The warm-up took samples 0 to 10239; the capture is the next 800.
    EXPECT_EQ(capture(0), ramp(10240, 800));
    // One read of 1600 bytes, 800 samples, served all four pieces.
    EXPECT_EQ(audioRecords("record read").size(), reads + 1);
    EXPECT_EQ(audioRecords("record read").back(), "record read 1600 -> 1600");
    // Pieces 1 to 3 again: the same capture, no read.
    for (uint8_t index = 1; index < 4; ++index)
        EXPECT_EQ(samplesOf(audioIn(0, 3, index).bytes), ramp(10240 + 200 * index, 200));
    EXPECT_EQ(audioRecords("record read").size(), reads + 1);
    // Piece 0 captures afresh.
    EXPECT_EQ(samplesOf(audioIn(0, 3, 0).bytes), ramp(11040, 200));
}

// The logged ret is what remains of the 1600-byte capture from that index on, 1600 - 400 * index:
// 0 for 4, -400 for 5 and 1600 - 102000 = -100400 for 255. With nothing left the handler answers 0
// and must leave the response area as it was.
TEST_F(AudioInTest, IndexesPastTheCaptureAnswerNothing) {
    ASSERT_EQ(audioIn(0, 1).result, 0);
    // Before any capture since the process started, the buffer is zeros.
    auto first = audioIn(0, 3, 1);
    EXPECT_EQ(first.bytes, std::vector<uint8_t>(400, 0));
    const struct {
        uint8_t index;
        const char* ret;
    } cases[] = {{4, "ret = 0"}, {5, "ret = -400"}, {255, "ret = -100400"}};
    for (const auto& c : cases) {
        auto call = audioIn(0, 3, c.index);
        EXPECT_EQ(call.result, 0) << int(c.index);
        EXPECT_EQ(call.area, std::vector<uint8_t>(kResponseArea, kUnwritten));
        EXPECT_TRUE(logged(c.ret)) << c.ret;
        EXPECT_TRUE(logged("index = " + std::to_string(c.index)));
    }
}

// A read that returns 0 bytes counts as a failure just like a negative one. Neither may touch the
// stored capture: piece 1 afterwards still starts at 10240 + 200 = 10440, from the fetch that
// succeeded.
TEST_F(AudioInTest, AFailedCaptureKeepsTheLastOne) {
    va::setMicInput(va::Mic::Builtin, ramp(0, 20000));
    ASSERT_EQ(audioIn(0, 1).result, 0);
    ASSERT_EQ(audioIn(0, 3, 0).result, 400);
    for (int result : {0, -5}) {
        va::setReadFails(result);
        auto call = audioIn(0, 3, 0);
        EXPECT_EQ(call.result, -1) << result;
        EXPECT_EQ(call.area, std::vector<uint8_t>(kResponseArea, kUnwritten));
        EXPECT_TRUE(logged("retunnum = " + std::to_string(result)));
    }
    EXPECT_EQ(samplesOf(audioIn(0, 3, 1).bytes), ramp(10440, 200));
}

TEST_F(AudioInTest, CloseAndUnknownActions) {
    ASSERT_EQ(audioIn(0, 1).result, 0);
    ASSERT_EQ(audioIn(0, 1).result, 0);  // an open closes first
    // One delete and one live record after two opens: the second open released the first record
    // instead of leaking it.
    EXPECT_EQ(countPrefix(audioRecords("record"), "record delete"), 1);
    EXPECT_EQ(va::liveRecords(), 1);
    for (uint8_t act : {0, 5, 255}) EXPECT_EQ(audioIn(0, act).result, -1) << int(act);
    EXPECT_EQ(audioIn(0, 2).result, 0);  // unknown actions changed nothing

    EXPECT_EQ(audioIn(0, 4).result, 0);
    EXPECT_EQ(va::liveRecords(), 0);
    EXPECT_EQ(audioRecords("record").back(), "record delete");
    // Status and fetch fail once the recorder is closed, whereas closing again is harmless and
    // answers 0.
    EXPECT_EQ(audioIn(0, 2).result, -1);
    EXPECT_EQ(audioIn(0, 3, 0).result, -1);
    EXPECT_EQ(audioIn(0, 4).result, 0);  // closing a closed recorder
}

TEST_F(AudioInTest, ShortPayloadsAreRefused) {
    EXPECT_EQ(callHandler(testAudioIN, {0}).result, -1);
    EXPECT_EQ(callHandler(testAudioIN, {}).result, -1);
    ASSERT_EQ(audioIn(0, 1).result, 0);
    EXPECT_EQ(callHandler(testAudioIN, {0, 3}).result, -1);  // a fetch names its piece
    EXPECT_EQ(countLog("testAudioIN(): short payload: 2 bytes, need 3"), 1);
    // The refused fetch left the open recorder alone.
    EXPECT_EQ(audioIn(0, 2).result, 0);
}

// A microphone input that is no sound the handset could hear is refused, naming the file and the
// reason, and the microphone hears the handset's own sound instead (its hiss here).
TEST_F(AudioInTest, AMalformedMicrophoneWavIsRefusedWithItsReason) {
    // Two samples cannot fill a 3-channel frame, and 65535 is the largest count a WAV header's
    // 16-bit channel field can hold. The samples start at 100, well above the hiss limit of 24
    // checked below, so a file that was played after all would show.
    const struct {
        const char* name;
        int channels;
        std::vector<int16_t> samples;
        const char* reason;
    } cases[] = {
        {"more_channels_than_samples", 3, {100, 200}, "is not a whole number of 3-channel frames"},
        {"most_channels", 65535, ramp(100, 4), "has 65535 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        va::Wav wav;
        wav.channels = c.channels;
        wav.rate = 16000;
        wav.samples = c.samples;
        ASSERT_TRUE(vhandset::writeFile("/virtual/audio/mic_builtin.wav", va::wavBytes(wav)));
        ASSERT_EQ(audioIn(0, 1).result, 0);
        auto s = capture(0);
        ASSERT_EQ(s.size(), 800u);
        for (int16_t v : s) ASSERT_LE(std::abs(static_cast<int>(v)), 24);
        // Records of the earlier case are still in the list, so the refusal is picked by its
        // reason. If none matches, the string stays empty and the prefix check fails.
        std::string refusal;
        for (const auto& r : audioRecords("mic input"))
            if (r.find(c.reason) != std::string::npos) refusal = r;
        EXPECT_EQ(refusal.rfind("mic input virtual/audio/mic_builtin.wav refused: ", 0), 0u) << refusal;
    }
}

// One way for an open to fail: the fault to switch on first, the microphone to ask for, and the
// code and log line expected from audRcrderOpen.
struct MicFailure {
    const char* name;
    void (*fault)();
    uint8_t mic;
    int open;
    std::string line;  // empty: none beyond the open's own
};
void PrintTo(const MicFailure& c, std::ostream* os) { *os << c.name; }

class MicFailureTest : public AudioInTest, public ::testing::WithParamInterface<MicFailure> {};

// Calls audRcrderOpen directly for its code, because the open command answers 0 even when the open
// fails. Over the command the failure only shows in the status and fetch that follow.
TEST_P(MicFailureTest, AFailedOpenShowsInTheNextStatusAndFetch) {
    const MicFailure& c = GetParam();
    c.fault();
    EXPECT_EQ(audRcrderOpen(c.mic, 16000), c.open);
    if (!c.line.empty()) {
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // No record may stay behind, including in the cases where one was created and its set was then
    // refused.
    EXPECT_EQ(va::liveRecords(), 0);
    EXPECT_TRUE(audioRecords("record start").empty());
    EXPECT_FALSE(loggedPart("[ audRcrderOpen -- ]"));

    // The fault is still on, so this open fails as well and the recorder stays closed.
    EXPECT_EQ(audioIn(c.mic, 1).result, 0);
    EXPECT_EQ(audioIn(c.mic, 2).result, -1);
    EXPECT_EQ(audioIn(c.mic, 3, 0).result, -1);
    EXPECT_TRUE(audioRecords("record read").empty());
}

// An open that gets no record or does not know the microphone gives -2; one whose set is refused
// gives -3, with the status in the log. The unknown microphone needs no fault, as number 3 is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Steps, MicFailureTest,
    ::testing::Values(
        MicFailure{"no_record", [] { va::setNoRecord(true); }, 0, -2, "audRcrderOpen(): new fail!"},
        MicFailure{"unknown_mic", [] {}, 3, -2, "audRcrderOpen(): unknown input device: 3"},
        MicFailure{"set_refused", [] { va::setRecordSetFails(-5); }, 1, -3, "audRcrderOpen(): set error: status = -5"},
        MicFailure{"mic_missing", [] { va::setMicState(va::Mic::Back, va::MicState::Missing); }, 2, -3,
                   "audRcrderOpen(): set error: status = -19"},
        MicFailure{"permission_refused", [] { vhandset::binder::setOtherProcessService("permission", "refuses"); },
                   0, -3, "audRcrderOpen(): set error: status = -1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
    const char* name;
    uint8_t out;  // 255: nothing plays
    uint8_t mic;
    bool dead;
    bool hearsTone;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AcousticPathTest : public AudioInTest, public ::testing::WithParamInterface<PathCase> {};

// What each microphone hears of each output: the tone at about 1 kHz, or the hiss alone.
TEST_P(AcousticPathTest, MicrophoneHearsItsOutputs) {
    const PathCase& c = GetParam();
    // In the order of the command's microphone numbers, since c.mic is used as the index.
    static const va::Mic kMics[] = {va::Mic::Builtin, va::Mic::Headset, va::Mic::Back};
    if (c.dead) va::setMicState(kMics[c.mic], va::MicState::Dead);
    // The sound starts before the microphone opens, so it is already playing during the capture.
    if (c.out != 255) {
        ASSERT_EQ(audioOut(c.out, 1, 0).result, 0);
    }
    ASSERT_EQ(audioIn(c.mic, 1).result, 0);
    auto s = capture(c.mic);
    ASSERT_EQ(s.size(), 800u);
    int crossings = 0, peak = 0;
    // Zero counts as positive, so a sample of exactly 0 between two signs gives one crossing, not
    // two.
    for (size_t i = 0; i < s.size(); ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    // Silence has two forms: a dead microphone gives exact zeros, a working one that hears no
    // output still gives its hiss, between 1 and 24 at the peak.
    if (c.hearsTone) {
        EXPECT_GE(crossings, 95);  // 50 ms of 1002 Hz cross zero about 100 times
        EXPECT_LE(crossings, 105);
        EXPECT_GT(peak, 400);  // the earpiece at the back mic, the quietest path, peaks near 660
    } else if (c.dead) {
        EXPECT_EQ(peak, 0);
    } else {
        EXPECT_GT(peak, 0);  // the hiss
        EXPECT_LE(peak, 24);
    }
}

// The dead microphone is tried with the speaker playing, a pair that otherwise carries the tone,
// so its zeros come from the microphone and not from a quiet output.
INSTANTIATE_TEST_SUITE_P(Paths, AcousticPathTest,
                         ::testing::Values(PathCase{"speaker_to_builtin", 0, 0, false, true},
                                           PathCase{"earpiece_to_back", 1, 2, false, true},
                                           PathCase{"headphone_to_headset", 2, 1, false, true},
                                           PathCase{"headphone_not_to_builtin", 2, 0, false, false},
                                           PathCase{"speaker_not_to_headset", 0, 1, false, false},
                                           PathCase{"silence_is_hiss", 255, 0, false, false},
                                           PathCase{"dead_builtin", 0, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
