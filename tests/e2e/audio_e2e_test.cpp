// The real agent process plays and captures for the station over the socket: the loudspeaker's
// tone reaches the built-in microphone, and a handset whose permission controller belongs to
// another process and refuses keeps the agent from both.
#include <algorithm>
#include <string>
#include <vector>

#include "station/link/agent_link.h"
#include "tests/support/real_agent_test.h"
#include "tests/support/wait_for.h"
#include "vhandset/audio.h"
#include "vhandset/binder.h"

namespace {

constexpr uint8_t kAudioIn = 10, kAudioOut = 11;
constexpr size_t kHalfSecond = 44100 / 2;     // of the mono tone, in samples
constexpr int kTonePlaysWithinMs = 20000;     // the bound on a starved machine

class AudioE2eTest : public RealAgentTest {
protected:
    // Pieces 0 to 3 of one capture, as samples.
    std::vector<int16_t> capture() {
        std::vector<int16_t> out;
        for (uint8_t index = 0; index < 4; ++index) {
            station::Reply r = ask(kAudioIn, {0, 3, index});
            EXPECT_EQ(r.result, 400);
            for (size_t i = 0; i + 1 < r.data.size(); i += 2)
                out.push_back(static_cast<int16_t>(r.data[i] | (r.data[i + 1] << 8)));
        }
        return out;
    }
};

TEST_F(AudioE2eTest, LoudspeakerToneReachesTheBuiltinMicrophone) {
    startAgent();
    EXPECT_EQ(ask(kAudioOut, {0, 1, 0}).result, 0);
    EXPECT_EQ(ask(kAudioIn, {0, 1, 0}).result, 0);
    EXPECT_EQ(ask(kAudioIn, {0, 2, 0}).result, 0);
    auto s = capture();
    ASSERT_EQ(s.size(), 800u);
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    EXPECT_GE(crossings, 95);
    EXPECT_LE(crossings, 105);
    EXPECT_EQ(ask(kAudioIn, {0, 4, 0}).result, 0);
    // The tone loops until it is stopped: half a second of it reaches the loudspeaker however
    // slowly a busy machine runs the track's thread.
    const std::string played = vhandset::audio::playedWavPath("speaker");
    vhandset::audio::Wav wav;
    EXPECT_TRUE(waitFor([&] { return vhandset::audio::readWav(played, &wav) && wav.samples.size() > kHalfSecond; },
                        kTonePlaysWithinMs))
        << wav.samples.size() << " samples played";
    EXPECT_EQ(ask(kAudioOut, {0, 3, 0}).result, 0);

    ASSERT_TRUE(vhandset::audio::readWav(played, &wav));
    EXPECT_EQ(wav.channels, 1);
    EXPECT_GT(wav.samples.size(), kHalfSecond);  // the stop kept what was played
    // The agent registered its controller in its own process, once.
    auto binder = vhandset::records("binder");
    EXPECT_EQ(std::count(binder.begin(), binder.end(), "addService permission allowIsolated=0 -> 0"), 1);
}

TEST_F(AudioE2eTest, RefusingPermissionControllerOfAnotherProcessStopsPlayAndCapture) {
    vhandset::binder::setOtherProcessService("permission", "refuses");
    startAgent();
    EXPECT_EQ(ask(kAudioOut, {0, 1, 0}).result, -1);
    EXPECT_EQ(ask(kAudioIn, {0, 1, 0}).result, 0);  // the open answers 0 whatever happened ...
    EXPECT_EQ(ask(kAudioIn, {0, 2, 0}).result, -1);  // ... and the status tells
    EXPECT_EQ(ask(kAudioIn, {0, 3, 0}).result, -1);
    for (const auto& r : vhandset::records("binder")) EXPECT_EQ(r.find("addService"), std::string::npos) << r;
    auto audio = vhandset::records("audio");
    EXPECT_EQ(std::count_if(audio.begin(), audio.end(),
                            [](const std::string& r) { return r.find("-> refused") != std::string::npos; }),
              2);
}

}  // namespace
