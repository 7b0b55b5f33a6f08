// The factory plan's audio group through the real agent: it passes on the default handset and
// saves each capture with its spectrum; a dead microphone and a permission controller of another
// process that refuses each fail at the step that shows them, with a reason a person reads.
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
    // Runs the factory plan's audio group and its teardown on this handset.
    station::RunResult runAudioGroup() {
        station::Plan plan;
        std::string why;
        EXPECT_TRUE(station::loadPlan(std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml", &plan, &why)) << why;
        std::vector<station::Group> audio;
        for (const auto& g : plan.groups)
            if (g.name == "audio") audio.push_back(g);
        EXPECT_EQ(audio.size(), 1u);
        plan.groups = audio;
        startAgent();
        station::RunOptions options;
        station::VirtualHandsetLog log(root_);  // as the station reads a virtual handset's log
        options.log = &log;
        station::RunResult run = station::runPlan(plan, link_, options);
        results_ = root_ + "/results";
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
        EXPECT_GE(s.value["level_dbfs"].get<int>(), -30) << s.name;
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
