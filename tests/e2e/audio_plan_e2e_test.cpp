// The factory plan's audio group through the real agent: it passes on the default handset and
// saves each capture with its spectrum; a dead microphone and a permission controller of another
// process that refuses each fail at the step that shows them, with a reason a person reads.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "station/handsets/failure_detail.h"
#include "station/plan/plan.h"
#include "station/results/report.h"
#include "station/plan/runner.h"
#include "tests/support/real_agent_test.h"
#include "vhandset/audio.h"
#include "vhandset/binder.h"

namespace {

namespace fs = std::filesystem;

const char* const kSteps[] = {"loudspeaker to built-in mic", "earpiece to back mic", "headphone to headset mic"};

class AudioPlanE2eTest : public RealAgentTest {
protected:
    // The factory plan with only the named groups, in its own order, and its teardown.
    static station::Plan factoryGroups(const std::vector<std::string>& names) {
        station::Plan plan;
        std::string why;
        EXPECT_TRUE(station::loadPlan(std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml", &plan, &why)) << why;
        std::vector<station::Group> kept;
        for (const auto& g : plan.groups)
            if (std::find(names.begin(), names.end(), g.name) != names.end()) kept.push_back(g);
        EXPECT_EQ(kept.size(), names.size());
        plan.groups = kept;
        return plan;
    }
    // Runs the factory plan's audio group and its teardown on this handset.
    station::RunResult runAudioGroup() {
        station::Plan plan = factoryGroups({"audio"});
        startAgent();
        station::RunOptions options;
        station::VirtualHandsetLog log(root_);  // as the station reads a virtual handset's log
        options.log = &log;
        station::RunResult run = station::runPlan(plan, link_, options);
        results_ = root_ + "/results";
        std::string why;
        EXPECT_TRUE(station::writeReports(run, results_, &why)) << why;
        return run;
    }
    // "step: verdict: reason" for each audio step.
    static std::vector<std::string> verdicts(const station::RunResult& run) {
        std::vector<std::string> out;
        for (const auto& s : run.groups.at(0).steps)
            out.push_back(s.name + ": " + station::verdictName(s.verdict) + (s.reason.empty() ? "" : ": " + s.reason));
        return out;
    }
    std::string results_;
};

TEST_F(AudioPlanE2eTest, PassesOnTheDefaultHandset) {
    station::RunResult run = runAudioGroup();
    EXPECT_EQ(run.verdict, station::Verdict::Passed);
    ASSERT_EQ(run.groups.at(0).steps.size(), 3u);
    for (const auto& s : run.groups[0].steps) {
        EXPECT_EQ(s.verdict, station::Verdict::Passed) << s.name << ": " << s.reason;
        EXPECT_NEAR(s.value["dominant_hz"].get<int>(), 1000, 50) << s.name;
        EXPECT_GE(s.value["level_dbfs"].get<int>(), -45) << s.name;  // well above the hiss
    }
    for (const std::string file : {"audio-loudspeaker-to-built-in-mic.capture.wav", "audio-earpiece-to-back-mic.spectrum.png",
                                   "audio-headphone-to-headset-mic.capture.wav"})
        EXPECT_GT(fs::file_size(results_ + "/" + file), 1000u) << file;
    for (const auto& t : run.teardown) EXPECT_EQ(t.verdict, station::Verdict::Passed) << t.name;
}

TEST_F(AudioPlanE2eTest, DeadBuiltinMicrophoneFailsItsOwnStepOnly) {
    vhandset::audio::setMicState(vhandset::audio::Mic::Builtin, vhandset::audio::MicState::Dead);
    station::RunResult run = runAudioGroup();
    EXPECT_EQ(run.verdict, station::Verdict::Failed);
    EXPECT_EQ(verdicts(run),
              (std::vector<std::string>{std::string(kSteps[0]) +
                                            ": failed: the built-in microphone heard nothing of the loudspeaker: level "
                                            "-120.0 dBFS (a dead microphone, or no sound path)",
                                        std::string(kSteps[1]) + ": passed", std::string(kSteps[2]) + ": passed"}));
    // The silent capture is kept for a person to look at.
    EXPECT_TRUE(fs::exists(results_ + "/audio-loudspeaker-to-built-in-mic.spectrum.png"));
}

// A handset that plays every track on one output whatever the routing: each step passes only
// for its own output, so a tone on the wrong transducer never passes another's step.
class AudioWrongOutputE2eTest : public AudioPlanE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(AudioWrongOutputE2eTest, OnlyTheStepOfThatOutputPasses) {
    const char* outputs[] = {"speaker", "earpiece", "headphone"};
    int playsOn = GetParam();
    vhandset::audio::setForcedOutput(outputs[playsOn]);
    station::RunResult run = runAudioGroup();
    ASSERT_EQ(run.groups.at(0).steps.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& s = run.groups[0].steps[i];
        EXPECT_EQ(s.verdict, i == playsOn ? station::Verdict::Passed : station::Verdict::Failed)
            << "tone on the " << outputs[playsOn] << ": " << s.name << ": " << s.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioWrongOutputE2eTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(std::vector<const char*>{"speaker", "earpiece", "headphone"}[info.param]); });

// The headset mic stays routed after the group; a second run on the same agent still tests the
// built-in mic, and gives the first run's verdicts.
TEST_F(AudioPlanE2eTest, ASecondRunOnTheSameAgentGivesTheSameVerdicts) {
    station::RunResult first = runAudioGroup();
    EXPECT_EQ(first.verdict, station::Verdict::Passed);
    station::RunResult second = station::runPlan(factoryGroups({"audio"}), link_, station::RunOptions());
    EXPECT_EQ(verdicts(second), verdicts(first));
}

// The FM group comes straight after the headphone loopback: with the station on 87.5 MHz off the
// air, its capture must not hear the loopback's tone.
TEST_F(AudioPlanE2eTest, ASilentFmStationFailsTheFmStepAfterTheAudioGroup) {
    ASSERT_TRUE(vhandset::writeFile("/virtual/fm", "station 101700 1500\n"));
    station::Plan plan = factoryGroups({"audio", "FM radio"});
    startAgent();
    station::RunResult run = station::runPlan(plan, link_, station::RunOptions());
    ASSERT_EQ(run.groups.size(), 2u);
    EXPECT_EQ(run.groups[0].verdict, station::Verdict::Passed);
    std::vector<std::string> failed;
    for (const auto& s : run.groups[1].steps)
        if (s.verdict == station::Verdict::Failed) failed.push_back(s.name);
    EXPECT_EQ(failed, std::vector<std::string>{"FM station's tone on the headset"});
    for (const auto& t : run.teardown) EXPECT_EQ(t.verdict, station::Verdict::Passed) << t.name;
}

TEST_F(AudioPlanE2eTest, RefusingPermissionControllerFailsEveryPathAtThePlay) {
    vhandset::binder::setOtherProcessService("permission", "refuses");
    station::RunResult run = runAudioGroup();
    EXPECT_EQ(run.verdict, station::Verdict::Failed);
    const char* outs[] = {"loudspeaker", "earpiece", "headphone"};
    std::vector<std::string> got = verdicts(run);
    ASSERT_EQ(got.size(), 3u);
    // The agent's log tells the refused track from a frame count it was not given.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i].rfind(std::string(kSteps[i]) + ": failed: the tone did not play on the " + outs[i] +
                                   " (the agent answered -1): the audio system refused the track; is another process's "
                                   "permission service refusing?; agent log: audPlayerOpen(): set error",
                               0),
                  0u)
            << got[i];
}

}  // namespace
