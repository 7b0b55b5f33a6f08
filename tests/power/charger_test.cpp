// The charger test against the battery stand-in: the switch bytes, the averages, the fuel gauge.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "power/charger.h"
#include "vhandset/battery.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/agent_test.h"

namespace {

using Clock = std::chrono::steady_clock;

class ChargerTest : public AgentTest {
protected:
    static int handler(uint8_t sub) { return callHandler(testCharger, {sub}).result; }
    // A steady clock keeps the timing bounds valid when the wall clock is adjusted during a test.
    static long long msSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    static std::string repeated(const std::string& value, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + value;
        return out;
    }
};

TEST_F(ChargerTest, SwitchWritesTheByteAndNulThenSettles) {
    // The explicit length 2 keeps the trailing NUL in the expected string; built from the literal
    // alone it would end at the first NUL and hold one byte.
    const struct {
        uint8_t sub;
        std::string bytes;
    } cases[] = {{1, std::string("0\0", 2)}, {3, std::string("1\0", 2)}};
    for (const auto& c : cases) {
        // Emptied before each case, so the bytes compared below come from this call and not from
        // the previous one.
        ASSERT_TRUE(vhandset::writeFile("/sys/class/power_supply/battery/stop_charge", ""));
        auto start = Clock::now();
        EXPECT_EQ(handler(c.sub), 0);
        auto ms = msSince(start);
        EXPECT_EQ(vhandset::stopChargeBytes(), c.bytes) << int(c.sub);
        // The lower bound proves the settling wait; the upper one leaves 600 ms for a slow
        // machine.
        EXPECT_GE(ms, 300);
        EXPECT_LT(ms, 900);
    }
    EXPECT_TRUE(vhandset::currentOpens().empty());
}

TEST_F(ChargerTest, SwitchFailsWithoutTheFile) {
    std::filesystem::remove(root_ + "/sys/class/power_supply/battery/stop_charge");
    // A directory in the file's place makes the open fail even for root, whom permission bits
    // would not stop.
    std::filesystem::create_directories(root_ + "/sys/class/power_supply/battery/stop_charge");
    EXPECT_EQ(handler(1), -1);
    EXPECT_TRUE(loggedPart("batEnableCharger(): open '/sys/class/power_supply/battery/stop_charge' error: Is a directory"));
    // The closing log line must be missing, which shows that the function left at the failed open.
    EXPECT_FALSE(loggedPart("[ batEnableCharger -- ]"));
}

TEST_F(ChargerTest, OtherSubCommandsTouchNothing) {
    std::string before = vhandset::stopChargeBytes();
    // The values lie on both sides of the handled range 1 to 3, up to the largest byte; an unknown
    // number counts as success.
    for (uint8_t sub : {0, 4, 200, 255}) EXPECT_EQ(handler(sub), 0) << int(sub);
    EXPECT_EQ(vhandset::stopChargeBytes(), before);
    EXPECT_TRUE(vhandset::currentOpens().empty());
}

struct AverageCase {
    const char* name;
    std::string values;  // the real-time samples, in order
    int failFrom;        // the open whose read fails; 0: none
    int expected;
    std::vector<std::string> lines;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AverageCase; without it a failure would print the struct's raw bytes.
void PrintTo(const AverageCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter, because ChargerTest already brings the test base
// class through AgentTest.
class ChargerAverageTest : public ChargerTest, public ::testing::WithParamInterface<AverageCase> {};

// A single value in the table serves all twenty samples, as "51" does to give 1020; a longer list
// is used up in order.
TEST_P(ChargerAverageTest, AverageOverTwentySamples) {
    const AverageCase& c = GetParam();
    ASSERT_TRUE(vhandset::setCurrents(vhandset::kRealTimeCurrent, true, c.values));
    if (c.failFrom) {
        ASSERT_TRUE(vhandset::setCurrentReadFailFrom(vhandset::kRealTimeCurrent, c.failFrom));
    }
    EXPECT_EQ(batGetRealTimeCurrent(), c.expected);
    for (const auto& line : c.lines) EXPECT_TRUE(loggedPart(line)) << line;
    // Comparing two booleans checks both directions: a failing average must log the minimum, and a
    // passing one must not.
    EXPECT_EQ(loggedPart(", min = 50"), c.expected != 0);  // the minimum line only on failure
}

// The average is an integer division by 20 and has to exceed 50, so the sum must reach 1020: 1019
// / 20 gives 50 and fails. When the fifth read fails, the four samples before it still count, and
// 4 * 300 = 1200 gives 60, which passes.
const AverageCase kAverages[] = {
    {"all_51", "51", 0, 0, {"batGetRealTimeCurrent(): curr = 1020,num = 20"}},
    {"all_50", "50", 0, -1, {"curr = 1000,num = 20", "batGetRealTimeCurrent(): curr = 50, min = 50"}},
    {"sum_1019", "51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 50", 0, -1,
     {"curr = 1019,num = 20", "curr = 50, min = 50"}},
    {"read_fails_at_fifth", "300", 5, 0,
     {"batGetRealTimeCurrent(): read RealTimeCurrent error: Is a directory", "curr = 1200,num = 20"}},
    // Four samples of 100 then a failed read: 400 / 20 = 20 fails (400 / 4 would pass).
    {"early_stop_still_divides_by_20", "100", 5, -1, {"curr = 400,num = 20", "curr = 20, min = 50"}},
    {"negative", "-400", 0, -1, {"curr = -8000,num = 20", "curr = -400, min = 50"}},
    {"text_before_digits_is_zero", "mA", 0, -1, {"curr = 0,num = 20"}},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Averages, ChargerAverageTest, ::testing::ValuesIn(kAverages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChargerTest, TwentySamplesTwentyFiveMsApart) {
    auto start = Clock::now();
    EXPECT_EQ(batGetRealTimeCurrent(), 0);
    auto ms = msSince(start);
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(vhandset::currentOpens(), std::vector<std::string>(20, "real_time_current 650"));
}

TEST_F(ChargerTest, SamplingStopsAtTheFailedRead) {
    ASSERT_TRUE(vhandset::setCurrents(vhandset::kRealTimeCurrent, true, "300"));
    ASSERT_TRUE(vhandset::setCurrentReadFailFrom(vhandset::kRealTimeCurrent, 5));
    EXPECT_EQ(batGetRealTimeCurrent(), 0);
    // Four good opens and the failing fifth are the whole record, so no sixth sample is tried. The
    // result is still 0, since 1200 / 20 = 60.
    std::vector<std::string> expected(4, "real_time_current 300");
    expected.push_back("real_time_current read fails");
    EXPECT_EQ(vhandset::currentOpens(), expected);
}

struct GaugeCase {
    const char* fgu;
    int expected;
};
void PrintTo(const GaugeCase& c, std::ostream* os) { *os << "fgu " << c.fgu; }

class ChargerGaugeTest : public ChargerTest, public ::testing::WithParamInterface<GaugeCase> {};

// Real-time samples of 0 make the average fail, which hands the decision to the gauge. There a
// current must be above zero to pass: 1 does, 0 and -35 do not.
TEST_P(ChargerGaugeTest, FuelGaugeDecidesWhenTheAverageFails) {
    ASSERT_TRUE(vhandset::setCurrents(vhandset::kRealTimeCurrent, true, "0"));
    ASSERT_TRUE(vhandset::setCurrents(vhandset::kFguCurrent, true, GetParam().fgu));
    EXPECT_EQ(handler(2), GetParam().expected);
    EXPECT_TRUE(loggedPart(std::string("batGetFGUCurrent(): fgu_current = ") + GetParam().fgu));
    auto opens = vhandset::currentOpens();
    // Twenty real-time samples plus one gauge read. The assertion also guards the back() call
    // below, which needs a non-empty vector.
    ASSERT_EQ(opens.size(), 21u);
    EXPECT_EQ(opens.back(), std::string("fgu_current ") + GetParam().fgu);
}

// A minus sign is not allowed in a test name, so the third case is named by its index; keep -35
// third when adding values.
INSTANTIATE_TEST_SUITE_P(Gauge, ChargerGaugeTest,
                         ::testing::Values(GaugeCase{"1", 0}, GaugeCase{"0", -1}, GaugeCase{"-35", -1}),
                         [](const auto& info) { return "fgu_" + std::string(info.index == 2 ? "negative" : info.param.fgu); });

TEST_F(ChargerTest, FuelGaugeIsNotOpenedWhenTheAveragePasses) {
    ASSERT_TRUE(vhandset::setCurrents(vhandset::kRealTimeCurrent, true, "51"));
    EXPECT_EQ(batStatus(), 0);
    auto opens = vhandset::currentOpens();
    EXPECT_EQ(opens.size(), 20u);
    // rfind with position 0 matches only at the start of the record, which makes it a prefix test.
    EXPECT_TRUE(std::none_of(opens.begin(), opens.end(),
                             [](const std::string& o) { return o.rfind("fgu_current", 0) == 0; }));
}

TEST_F(ChargerTest, MissingRealTimeFileLeavesItToTheFuelGauge) {
    ASSERT_TRUE(vhandset::removeCurrentNode(vhandset::kRealTimeCurrent));
    // Unlike a failed read, a failed open gives -1 at once, without dividing what was summed so
    // far.
    EXPECT_EQ(batGetRealTimeCurrent(), -1);
    EXPECT_TRUE(loggedPart("batGetRealTimeCurrent(): open '/sys/class/power_supply/battery/real_time_current' "
                       "error: No such file or directory"));
    EXPECT_FALSE(loggedPart("curr = 0,num = 20"));  // no average is formed
    EXPECT_EQ(batStatus(), 0);                  // the default fuel gauge reads 642
}

TEST_F(ChargerTest, FuelGaugeReadOrOpenFailureFails) {
    // The read failure is tried first, while the node still exists; removing the node afterwards
    // turns the same call into an open failure.
    ASSERT_TRUE(vhandset::setCurrentReadFailFrom(vhandset::kFguCurrent, 1));
    EXPECT_EQ(batGetFGUCurrent(), -1);
    EXPECT_TRUE(loggedPart("batGetFGUCurrent(): read batGetFGUCurrent error: Is a directory"));
    ASSERT_TRUE(vhandset::removeCurrentNode(vhandset::kFguCurrent));
    EXPECT_EQ(batGetFGUCurrent(), -1);
    EXPECT_TRUE(loggedPart("batGetFGUCurrent(): open '/sys/class/power_supply/vexofgu/fgu_current' error: No such file"));
    // Checked after both calls, so neither failure may have reached the closing log line.
    EXPECT_FALSE(loggedPart("[ batGetFGUCurrent -- ]"));
}

// On the default handset, switching charging off takes the current away and on brings it back.
TEST_F(ChargerTest, CurrentFollowsTheSwitch) {
    // The order matters, as each status depends on the switch before it. With charging off the
    // average is 0 and the gauge shows -8, so both stages fail and the status is -1 until
    // sub-command 1 restores the current.
    EXPECT_EQ(handler(2), 0);
    EXPECT_EQ(handler(3), 0);
    EXPECT_EQ(handler(2), -1);
    EXPECT_TRUE(loggedPart("batGetRealTimeCurrent(): curr = 0, min = 50"));
    EXPECT_TRUE(loggedPart("batGetFGUCurrent(): fgu_current = -8"));
    EXPECT_EQ(handler(1), 0);
    EXPECT_EQ(handler(2), 0);
}

TEST_F(ChargerTest, ShortPayloadIsRefused) {
    // An empty payload has no sub-command byte to read, so it is an error, whereas an unknown
    // sub-command returns 0.
    EXPECT_EQ(callHandler(testCharger, {}).result, -1);
    EXPECT_TRUE(loggedPart("testCharger(): short payload: 0 bytes"));
}

}  // namespace
