// The WiFi scan against a scripted agent: the engine polls it by the entry's own rule.
#include <chrono>

#include "station/catalogue/catalogue.h"
#include "tests/station/station_fixture.h"

namespace {

using namespace station;
using Bytes = std::vector<uint8_t>;

class WifiVerbs : public StationTest {
protected:
    // The agent's WiFi answers: scanning until the third poll.
    void SetUp() override {
        connect([this](const fake::Request& r, int) {
            if (r.cmd != 16 || r.payload.empty()) return fake::Answer{-1, {}};
            return fake::Answer{r.payload[0] != 2 || ++polls_ >= 3 ? 0 : -1, {}};
        });
    }
    int polls_ = 0;
};

TEST_F(WifiVerbs, ScanPollsUntilTheAgentAnswersZero) {
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = runVerb({"wifi", "scan"});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.value["polls"], 3);
    EXPECT_EQ(o.value["done"], true);
    EXPECT_EQ(o.text, "scan done after 1 s (3 polls)");
    // Two pauses of the rule's 500 ms between the three polls.
    EXPECT_GE(ms, 2 * 500);
    EXPECT_LT(ms, 2 * 500 + 800);
    EXPECT_EQ(progress_.size(), 2u);
    for (const auto& r : requests()) EXPECT_EQ(r.payload, Bytes{2});
}

// A plan step without poll_ms polls by the same rule; its own timeout_ms bounds it.
TEST_F(WifiVerbs, APlanStepPollsByTheEntrysRule) {
    RunResult r = run(plan(R"(
[[group]]
name = "wifi"
  [[group.step]]
  name = "scan"
  command = "wifi scan"
  [[group.step]]
  name = "scan again"
  command = "wifi scan"
  limits = { polls = { max = 1 } }
)"));
    const StepResult* s = stepOf(r, "wifi", "scan");
    EXPECT_EQ(s->verdict, Verdict::Passed) << s->reason;
    EXPECT_EQ(s->tries, 3);
    EXPECT_EQ(s->value["polls"], 3);
    EXPECT_EQ(stepOf(r, "wifi", "scan again")->verdict, Verdict::Passed);
    EXPECT_EQ(stepOf(r, "wifi", "scan again")->tries, 1);
}

}  // namespace
