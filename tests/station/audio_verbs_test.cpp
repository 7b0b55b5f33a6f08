// The audio and mic verbs against a scripted agent: the requests they make, what a capture
// measures, and the loopback's verdict and reason for each way a path can fail.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include "tests/station/png_bytes.h"

#include "station/catalogue/engine.h"
#include "station/plan/plan.h"
#include "station/plan/runner.h"
#include "station/catalogue/media/sound.h"
#include "tests/station/scripted_log.h"
#include "tests/station/scripted_transport.h"
#include "tests/support/verb_line.h"

using namespace station;
using Bytes = std::vector<uint8_t>;

namespace {

// The amplitude is the peak as a fraction of full scale. The default 800 samples last 50 ms at the
// 16000 Hz capture rate, so 1000 Hz gives 50 whole cycles of 16 samples each.
std::vector<int16_t> tone(double hz, double amplitude, size_t n = 800, uint32_t rate = MIC_CAPTURE_RATE) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / rate)));
    return out;
}

// Hiss without a tone: a fixed sequence, so every run hears the same.
std::vector<int16_t> hiss(double amplitude, size_t n = 800) {
    std::vector<int16_t> out(n);
    uint32_t x = 12345;
    for (auto& s : out) {
        // The unsigned product wraps modulo 2^32 by definition, which keeps the sequence the same
        // on every machine. The 15 bits taken below run from 0 to 32767, and dividing by 16383.5
        // and subtracting 1 maps them onto -1 to 1.
        x = x * 1103515245u + 12345u;
        s = static_cast<int16_t>(std::lround(amplitude * 32767 * (static_cast<int>((x >> 16) & 0x7fff) / 16383.5 - 1)));
    }
    return out;
}

Bytes bytesOf(const std::vector<int16_t>& samples) {
    Bytes out;
    for (int16_t s : samples) {
        // Low byte first, as the capture arrives from the agent: 0x1234 becomes 0x34, 0x12.
        out.push_back(static_cast<uint8_t>(s & 0xff));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
    }
    return out;
}

// Runs a verb line on a scripted agent (and the log it writes).
Outcome run(ScriptedTransport& link, const std::vector<std::string>& line, AgentLog* log = nullptr) {
    CommandContext ctx{link, 1000, {}, log};
    return runVerbLine(ctx, line);
}

// An agent whose microphone hears `heard`; play and status answer as given.
ScriptedTransport agentHearing(const std::vector<int16_t>& heard, int32_t play = 0, int32_t status = 0) {
    // The script tells requests apart by command 11 for playing and, for the microphone, by the
    // second payload byte: 2 asks the status, 3 fetches a piece, and the rest get 0. It captures
    // by value because it outlives this function's locals. `heard` needs at least 800 samples if
    // all four pieces are fetched.
    ScriptedTransport link;
    Bytes capture = bytesOf(heard);
    link.setScript([=](const fake::Request& r, int) {
        if (r.cmd == 11) return fake::Answer{play, {}};
        if (r.payload.at(1) == 2) return fake::Answer{status, {}};
        if (r.payload.at(1) == 3) {
            // Pieces are 400 bytes, or 200 samples: piece 2 covers bytes 800 to 1199, and piece 3
            // ends at 1600, the whole of an 800-sample capture.
            size_t at = 400u * r.payload.at(2);
            return fake::Answer{400, Bytes(capture.begin() + static_cast<long>(at), capture.begin() + static_cast<long>(at) + 400)};
        }
        return fake::Answer{0, {}};
    });
    return link;
}

TEST(SoundMeasures, DominantFrequencyAndLevel) {
    const struct {
        double hz, amplitude;
        double levelDbfs;
    } cases[] = {{1000, 0.5, -9.03}, {1002, 0.25, -15.05}, {440, 0.9, -3.93}, {3150, 0.01, -43.0}};
    // The level is that of the root mean square, not the peak. A sine of amplitude 0.5 has an RMS
    // of 0.5 / sqrt(2) = 0.354, and 20 * log10(0.354) is -9.03 dBFS.
    for (const auto& c : cases) {
        SoundMeasures m = measureSound(tone(c.hz, c.amplitude), MIC_CAPTURE_RATE);
        // A window of 800 samples at 16000 Hz has frequency bins 20 Hz apart. 3150 Hz falls midway
        // between 3140 and 3160, so a result within 5 Hz needs more precision than picking the
        // strongest bin.
        EXPECT_NEAR(m.dominantHz, c.hz, 5) << c.hz;
        EXPECT_NEAR(m.levelDbfs, c.levelDbfs, 0.1) << c.hz;
    }
    // Silence and hiss have no dominant frequency: no tone stands out.
    SoundMeasures silence = measureSound(std::vector<int16_t>(800, 0), MIC_CAPTURE_RATE);
    // Silence has no finite level in decibels, so a fixed floor stands in for it, and a frequency
    // of 0 means that no tone was found.
    EXPECT_EQ(silence.levelDbfs, SILENCE_DBFS);
    EXPECT_EQ(silence.dominantHz, 0);
    EXPECT_EQ(measuresText(silence), "no tone, level -120.0 dBFS");
    EXPECT_EQ(measureSound(hiss(0.3), MIC_CAPTURE_RATE).dominantHz, 0);
    EXPECT_EQ(measuresText(measureSound(tone(1000, 0.5), MIC_CAPTURE_RATE)), "dominant 1000 Hz, level -9.0 dBFS");
}

TEST(SoundFiles, WavRoundTripAndRefusals) {
    Pcm pcm;
    pcm.channels = 2;
    pcm.rate = 44100;
    // Two stereo frames, holding a negative value and both ends of the 16-bit range, so a lost
    // sign or a clipped sample would show in the round trip.
    pcm.samples = {1, -2, 32767, -32768};
    Pcm back;
    std::string why;
    ASSERT_TRUE(parseWav(wavBytes(pcm), &back, &why)) << why;
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.rate, 44100u);
    EXPECT_EQ(back.samples, pcm.samples);

    std::string eightBit = wavBytes(pcm);
    eightBit[34] = 8;  // bits per sample
    const struct {
        // Each refusal has its own message. The four samples take 8 bytes after a 44-byte header,
        // so a file cut to 50 bytes still announces sound data but lacks its last 2 bytes.
        std::string bytes, error;
    } bad[] = {{"hello", "not a WAV file (no RIFF/WAVE header)"},
               {eightBit, "only 16-bit PCM WAV files can be played"},
               {wavBytes(pcm).substr(0, 50), "the WAV file is cut short in its \"data\" chunk"}};
    for (const auto& b : bad) {
        EXPECT_FALSE(parseWav(b.bytes, &back, &why));
        EXPECT_EQ(why, b.error);
    }
}

TEST(AudioVerbs, PlayTheToneOnEachOutput) {
    // The payload is the output (0 speaker, 1 earpiece, 2 headphone), then 1 for the built-in
    // tone, then the channel (0 mono, 1 left, 2 right). The three rows pass through each value of
    // both choices once.
    const struct {
        std::vector<std::string> line;
        Bytes payload;
        std::string text;
    } cases[] = {
        {{"audio", "play", "tone", "--out", "speaker", "--chl", "mono"}, {0, 1, 0}, "playing the 1 kHz tone on the loudspeaker (mono)"},
        {{"audio", "play", "tone", "--out", "earpiece", "--chl", "left"}, {1, 1, 1}, "playing the 1 kHz tone on the earpiece (left)"},
        {{"audio", "play", "tone", "--out", "headphone", "--chl", "right"}, {2, 1, 2}, "playing the 1 kHz tone on the headphone (right)"},
    };
    for (const auto& c : cases) {
        ScriptedTransport link;
        link.setScript([](const fake::Request&, int) { return fake::Answer{0, {}}; });
        Outcome o = run(link, c.line);
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.text, c.text);
        ASSERT_EQ(link.requests().size(), 1u);
        EXPECT_EQ(link.requests()[0].cmd, 11);
        EXPECT_EQ(link.requests()[0].payload, c.payload);
    }
    // No script is set here, and the transport then answers -1. Without a log to narrow it down,
    // the error has to offer both possible causes.
    ScriptedTransport refused;
    Outcome o = run(refused, {"audio", "play", "tone", "--out", "speaker", "--chl", "mono"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "could not play on the loudspeaker (the agent answered -1): the audio system refused the track, "
                       "or gave no frame count for the output");
}

TEST(AudioVerbs, PlayAWavFileThatFitsOneRequest) {
    std::string dir = ::testing::TempDir();
    // Writes a WAV file and returns its path. The process id in the name keeps test processes
    // running side by side apart, and the samples climb by 3 from -500 so that shifted or swapped
    // bytes would be noticed.
    auto file = [&](const std::string& name, int channels, uint32_t rate, size_t samples) {
        Pcm pcm;
        pcm.channels = channels;
        pcm.rate = rate;
        pcm.samples.assign(samples, 0);
        for (size_t i = 0; i < samples; ++i) pcm.samples[i] = static_cast<int16_t>(i * 3 - 500);
        std::string path = dir + "/audio_verbs_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path, std::ios::binary) << wavBytes(pcm);
        return path;
    };
    std::string good = file("good.wav", 1, 44100, 1018);  // 2036 bytes: the longest mono sound
    ScriptedTransport link;
    link.setScript([](const fake::Request&, int) { return fake::Answer{0, {}}; });
    Outcome o = run(link, {"audio", "play", good, "--out", "earpiece", "--chl", "mono"});
    EXPECT_TRUE(o.ok) << o.error;
    ASSERT_EQ(link.requests().size(), 1u);
    const Bytes& p = link.requests()[0].payload;
    // Three bytes say how to play the sound and the samples follow, without the WAV header: 1018
    // samples of 2 bytes make 2036.
    ASSERT_EQ(p.size(), 3u + 2036u);
    // The second byte is 2 for sound carried in the request, where the built-in tone has 1. The
    // first sample, -500, is 0xFE0C, so 0x0c comes first.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{1, 2, 0, 0x0c, 0xfe}));  // -500 little-endian

    // One row for each rule: 1019 mono samples are 2038 bytes, 2 over the limit; two channels do
    // not suit mono; left needs 44100 Hz as well as two channels; and the last path does not
    // exist.
    const struct {
        std::string path, chl, error;
    } refused[] = {
        {file("long.wav", 1, 44100, 1019), "mono", "bytes of sound; one request carries 1 to 2036"},
        {file("stereo.wav", 2, 44100, 100), "mono", "is 2 channel(s) at 44100 Hz; --chl mono plays 1 channel(s)"},
        {file("slow.wav", 2, 16000, 100), "left", "is 2 channel(s) at 16000 Hz; --chl left plays 2 channel(s) at 44100 Hz"},
        {dir + "/no-such-file.wav", "mono", "cannot read"},
    };
    for (const auto& r : refused) {
        ScriptedTransport quiet;
        Outcome bad = run(quiet, {"audio", "play", r.path, "--out", "speaker", "--chl", r.chl});
        EXPECT_FALSE(bad.ok) << r.path;
        EXPECT_NE(bad.error.find(r.error), std::string::npos) << bad.error;
        EXPECT_TRUE(quiet.requests().empty());  // nothing was sent
        // For the path that never existed this fails, and the ignored result makes that harmless.
        std::remove(r.path.c_str());
    }
    std::remove(good.c_str());
}

TEST(AudioVerbs, CaptureIsFourPiecesSavedAsWav) {
    std::vector<int16_t> heard = tone(1000, 0.3);
    ScriptedTransport link = agentHearing(heard);
    Outcome o = run(link, {"mic", "capture", "-o", "cap.wav"});
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(link.requests().size(), 4u);
    // The payload is the microphone, 3 for a fetch, then the piece number, asked for in rising
    // order. The counter is a uint8_t because a wider variable would be a narrowing error inside
    // the braces.
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(link.requests()[i].payload, (Bytes{0, 3, i}));
    EXPECT_EQ(o.value["samples"], 800);
    EXPECT_EQ(o.value["dominant_hz"], 1000);
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.files[0].name, "cap.wav");
    // The name came from -o, so the file counts as asked for; the files a loopback leaves by
    // itself do not.
    EXPECT_TRUE(o.files[0].asked);
    Pcm back;
    std::string why;
    ASSERT_TRUE(parseWav(o.files[0].bytes, &back, &why)) << why;
    EXPECT_EQ(back.rate, 16000u);
    // The samples match one for one, which shows that the four pieces were joined in order with
    // nothing lost at the seams.
    EXPECT_EQ(back.samples, heard);

    // A piece that fails ends the series there.
    ScriptedTransport closed;
    // Piece 0 succeeds and piece 1 fails. Two requests in all mean that pieces 2 and 3 were never
    // asked for, and the error counts pieces from 0.
    closed.setScript([](const fake::Request& r, int) {
        return r.payload.at(2) == 0 ? fake::Answer{400, Bytes(400, 0)} : fake::Answer{-1, {}};
    });
    Outcome f = run(closed, {"mic", "fetch"});
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(closed.requests().size(), 2u);
    EXPECT_EQ(f.error, "piece 1 of the capture failed (the agent answered -1); is the microphone open? "
                       "(\"mic open\", then \"mic status\")");
}

// `requests` leaves out the two closing ones. A full series is 7: play, open, status and four
// pieces. It is 3 when the status fails and 1 when the tone does not play. An empty `reason` is
// found in any text, so a passing case rests on `ok` alone.
struct LoopbackCase {
    const char* name;
    std::vector<int16_t> heard;
    int32_t play, status;
    size_t requests;
    bool ok;
    std::string reason;  // part of the error
    size_t files;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoopbackCase; without it a failing case would be printed as raw bytes.
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class LoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackTest, JudgesTheCapture) {
    const LoopbackCase& c = GetParam();
    ScriptedTransport link = agentHearing(c.heard, c.play, c.status);
    Outcome o = run(link, {"audio", "loopback", "--out", "earpiece", "--mic", "back"});
    EXPECT_EQ(o.ok, c.ok) << o.error;
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
    // The series, then what ends it whatever happened: the tone stopped, the mic closed.
    ASSERT_EQ(link.requests().size(), c.requests + 2);
    EXPECT_EQ(link.requests()[0].payload, (Bytes{1, 1, 0}));  // the mono tone on the earpiece
    // When the tone did not play, the microphone is never opened and index 1 already holds the
    // stop.
    if (c.requests > 1) {
        EXPECT_EQ(link.requests()[1].payload, (Bytes{2, 1, 0}));  // open the back mic
    }
    const auto& stop = link.requests()[c.requests];
    const auto& close = link.requests()[c.requests + 1];
    // The stop and the close carry 0 in their first byte, though the tone went to output 1 and the
    // capture came from microphone 2. The casts to int make both pairs the same type.
    EXPECT_EQ(std::make_pair(int(stop.cmd), stop.payload), std::make_pair(11, Bytes{0, 3, 0}));
    EXPECT_EQ(std::make_pair(int(close.cmd), close.payload), std::make_pair(10, Bytes{0, 4, 0}));
    ASSERT_EQ(o.files.size(), c.files);
    if (c.files) {
        EXPECT_EQ(o.files[0].name, "capture.wav");
        EXPECT_EQ(o.files[1].name, "spectrum.png");
        // The length is given so that the whole 8-byte PNG signature is compared, whatever bytes
        // it holds.
        EXPECT_EQ(o.files[1].bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_FALSE(o.files[1].asked);
    }
}

// The expected texts follow from the inputs: 1002 Hz lies within 50 Hz of the tone, 2400 Hz does
// not, and an amplitude of 0.2 gives 20 * log10(0.2 / sqrt(2)) = -17.0 dBFS. The level of the hiss
// is left open. A failed judgement still saves both files, while a path that fails before the
// capture saves none. Each name becomes part of a test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, LoopbackTest,
    ::testing::Values(LoopbackCase{"tone_heard", tone(1002, 0.2), 0, 0, 7, true, "", 2},
                      LoopbackCase{"silent_mic", std::vector<int16_t>(800, 0), 0, 0, 7, false,
                                   "the back microphone heard nothing of the earpiece: level -120.0 dBFS (a dead "
                                   "microphone, or no sound path)", 2},
                      LoopbackCase{"hiss_only", hiss(0.2), 0, 0, 7, false,
                                   "the back microphone heard no tone, level ", 2},
                      LoopbackCase{"wrong_tone", tone(2400, 0.2), 0, 0, 7, false,
                                   "the back microphone heard dominant 2400 Hz, level -17.0 dBFS, not the tone at 1000 +- 50 Hz", 2},
                      LoopbackCase{"no_track", tone(1000, 0.2), -1, 0, 1, false,
                                   "the tone did not play on the earpiece (the agent answered -1): the audio system "
                                   "refused the track, or gave no frame count for the output", 0},
                      LoopbackCase{"mic_not_open", tone(1000, 0.2), 0, -1, 3, false,
                                   "the back microphone did not open (status -1): it is missing, or the audio system "
                                   "refused the recording", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent's log tells the causes its answer of -1 leaves open.
TEST(AudioVerbs, TheAgentsLogNamesWhyAPlayOrACaptureFailed) {
    // Each pair of rows sends the same line and gets the same -1, so only the logged text can make
    // the errors differ.
    struct Case {
        const char* name;
        std::vector<std::string> line;
        std::string logged;  // the agent's error line while it fails
        std::string error;
    } cases[] = {
        {"no frame count", {"audio", "play", "tone", "--out", "speaker", "--chl", "mono"},
         "audPlayerOpen(): getMinFrameCount error: status = -22",
         "could not play on the loudspeaker (the agent answered -1): the audio system gave no frame count for the "
         "output (getMinFrameCount failed)"},
        {"track refused", {"audio", "play", "tone", "--out", "speaker", "--chl", "mono"},
         "audPlayerOpen(): set error: status = -1",
         "could not play on the loudspeaker (the agent answered -1): the audio system refused the track; is another "
         "process's permission service refusing?"},
        {"a read of an open mic", {"mic", "fetch"}, "retunnum = -5",
         "piece 0 of the capture failed (the agent answered -1): the microphone is open, but reading its sound failed"},
        {"a mic not open", {"mic", "fetch"}, "testAudioIN(): data[0] = 0",
         "piece 0 of the capture failed (the agent answered -1); is the microphone open? (\"mic open\", then \"mic "
         "status\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLog log;
        ScriptedTransport link;
        // The line is logged from inside the answer, so it appears while the request is under way,
        // as a real agent's would. The references are good because `log` and `c` outlive the run.
        link.setScript([&](const fake::Request&, int) {
            log.error(c.logged);
            return fake::Answer{-1, {}};
        });
        Outcome o = run(link, c.line, &log);
        EXPECT_FALSE(o.ok);
        // Only the beginning is compared; an error shorter than the expected text fails too, as
        // substr then returns all of it.
        EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);  // the agent's lines follow
    }
    // A loopback whose mic said it was open (status 0) is open when its read fails.
    ScriptedTransport link;
    // Only the fetch, second byte 3 of command 10, fails. No log is passed, so the statement that
    // the microphone is open can come only from its status answer.
    link.setScript([](const fake::Request& r, int) { return fake::Answer{r.cmd == 10 && r.payload.at(1) == 3 ? -1 : 0, {}}; });
    Outcome o = run(link, {"audio", "loopback", "--out", "speaker", "--mic", "builtin"});
    EXPECT_EQ(o.error, "piece 0 of the capture failed (the agent answered -1): the microphone is open, but reading its "
                       "sound failed");
}

// How many pixels of a PNG are clearly red, and how many clearly green.
std::pair<int, int> redAndGreen(const std::string& bytes) {
    cairo_surface_t* png = pngFromBytes(bytes);
    std::pair<int, int> out{0, 0};
    // A picture that cannot be read gives 0 and 0. The caller expects one of the two colours in
    // every run, so a broken PNG fails the test.
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
        const unsigned char* data = cairo_image_surface_get_data(png);
        int stride = cairo_image_surface_get_stride(png);
        for (int y = 0; y < cairo_image_surface_get_height(png); ++y)
            for (int x = 0; x < cairo_image_surface_get_width(png); ++x) {
                // Cairo keeps each pixel as a 32-bit word in the machine's own byte order, with
                // red in bits 16 to 23. Rows are found by the stride, which may be larger than 4
                // times the width.
                uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
                int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                // The margins leave out grey, white and blended edge pixels. No pixel can count
                // twice, since red needs green below 60 and green needs it above 90.
                if (r > 150 && g < 60 && b < 60) ++out.first;
                if (g > 90 && r < 40 && b < 40) ++out.second;
            }
    }
    cairo_surface_destroy(png);
    return out;
}

// The spectrum a plan saves shows the step's verdict, the plan's limits included: a capture
// the verb itself passes, failed by the plan's level limit, is drawn failed.
TEST(AudioVerbs, TheSpectrumShowsTheStepsVerdict) {
    // The tone's level is about -17 dBFS: above a minimum of -30, so the step passes, and below
    // one of -6, so it fails. The capture is the same both times; only the plan changes.
    for (bool limitHolds : {true, false}) {
        SCOPED_TRACE(limitHolds ? "the limit holds" : "the limit fails");
        ScriptedTransport link = agentHearing(tone(1000, 0.2));
        Plan p;
        std::string why;
        ASSERT_TRUE(parsePlan(std::string("[[group]]\nname = \"audio\"\n  [[group.step]]\n  name = \"loop\"\n"
                                          "  command = \"audio loopback\"\n"
                                          "  args = [\"--out\", \"earpiece\", \"--mic\", \"back\"]\n"
                                          "  limits = { level_dbfs = { min = ") +
                                  (limitHolds ? "-30" : "-6") + " } }\n",
                              "p.toml", &p, &why))
            << why;
        RunResult r = runPlan(p, link, RunOptions());
        const StepResult& step = r.groups.at(0).steps.at(0);
        EXPECT_EQ(step.verdict, limitHolds ? Verdict::Passed : Verdict::Failed) << step.reason;
        // The capture comes first and the spectrum second, so index 1 below is the picture.
        ASSERT_EQ(step.files.size(), 2u);
        auto [red, green] = redAndGreen(step.files[1].bytes);
        // Both colours are checked in both runs, so a picture showing the two verdicts at once
        // fails as well. The threshold of 20 pixels disregards a few stray ones.
        EXPECT_EQ(red > 20, !limitHolds) << red;
        EXPECT_EQ(green > 20, limitHolds) << green;
    }
}

}  // namespace
