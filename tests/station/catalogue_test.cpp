// The catalogue's verb lookup and argument checks, and the core verbs against a scripted agent.
#include "station/catalogue/catalogue.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/station/station_fixture.h"

using namespace station;

// Tests the way from typed words to an agent's answer in two stages. The first needs no agent:
// findCommand picks the entry for the leading words and reports how many it used, and checkArgs
// turns the rest into numbers and words, or into an error message. The second runs whole verbs
// against a scripted agent and then reads back the recorded requests by position, so it depends on
// the order of the runVerb calls.
TEST(Catalogue, FindsVerbsAndLeavesTheArguments) {
    size_t used = 0;
    const CommandSpec* s = findCommand({"trace", "on"}, &used);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->verb, "trace");
    EXPECT_EQ(used, 1u);
    // A word that only begins with a verb is no match. The count still holds 1 from the call
    // above, so the check for 0 shows that a failed lookup resets it.
    EXPECT_EQ(findCommand({"tracer"}, &used), nullptr);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(findCommand({}, &used), nullptr);
    EXPECT_EQ(usageOf(*findCommand({"raw"}, &used)), "raw CMD [HEX...]");
    EXPECT_EQ(usageOf(*findCommand({"trace"}, &used)), "trace on|off");
    // The list offered for an unknown verb: every verb once, in catalogue order.
    std::string list = verbList();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(list.rfind("version, trace, raw, ", 0), 0u) << list;
    EXPECT_NE(list.find(", gpio get, gpio set, "), std::string::npos) << list;
    // Commas stand between verbs, so commas plus one is the number of verbs listed.
    EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, static_cast<long>(catalogue().size()));
}

TEST(Catalogue, ChecksArgumentsAndNamesTheValidOnes) {
    std::vector<std::string> tooLong(MAX_PAYLOAD + 2, "00");  // CMD and one byte too many
    struct Case {
        std::string verb;
        std::vector<std::string> args;
        bool ok;
        // Numbers in argument order, whatever base they were typed in: 16 ff 0x10 7 gives 16, 255,
        // 16, 7. CMD reads as decimal unless it has a 0x prefix, HEX as hex with or without one.
        std::vector<long> ints;
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {"trace", {"on"}, true, {}, {"on"}, ""},
        {"trace", {"maybe"}, false, {}, {}, "trace: STATE must be one of: on, off (got \"maybe\")"},
        {"trace", {}, false, {}, {}, "trace: missing argument STATE (usage: trace on|off)"},
        {"trace", {"on", "off"}, false, {}, {}, "trace: too many arguments, from \"off\" on (usage: trace on|off)"},
        {"version", {"x"}, false, {}, {}, "version: too many arguments, from \"x\" on (usage: version)"},
        {"raw", {"16", "ff", "0x10", "7"}, true, {16, 255, 16, 7}, {}, ""},
        {"raw", {"0x1f"}, true, {31}, {}, ""},
        {"raw", {"256"}, false, {}, {}, "raw: CMD must be an integer from 0 to 255 (got \"256\")"},
        {"raw", {"-1"}, false, {}, {}, "raw: CMD must be an integer from 0 to 255 (got \"-1\")"},
        {"raw", {"1", "100"}, false, {}, {}, "raw: HEX must be a hex number from 0 to ff (got \"100\")"},
        {"raw", {"1", "zz"}, false, {}, {}, "raw: HEX must be a hex number from 0 to ff (got \"zz\")"},
        {"raw", {"1", " 1"}, false, {}, {}, "raw: HEX must be a hex number from 0 to ff (got \" 1\")"},
        {"raw", {}, false, {}, {}, "raw: missing argument CMD (usage: raw CMD [HEX...])"},
        // A payload that cannot fit one frame is a usage error, found before any agent starts.
        {"raw", tooLong, false, {}, {}, "raw: at most 2040 HEX (got 2041): that is what one frame carries"},
    };
    for (const auto& c : cases) {
        size_t used;
        const CommandSpec* s = findCommand({c.verb}, &used);
        ASSERT_NE(s, nullptr) << c.verb;
        Args args;
        std::string error;
        EXPECT_EQ(checkArgs(*s, c.args, &args, &error), c.ok) << c.verb << " " << error;
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(args.ints, c.ints);
            EXPECT_EQ(args.words, c.words);
        }
    }
}

using CoreVerbs = StationTest;

TEST_F(CoreVerbs, SendFramesAndDecodeAnswers) {
    const std::string text = "Virelkan Version: Virelkan for android 2.3.7, Jan  5 2025 10:11:12 v0.3.1";
    // Trace shares command 0 with version and falls through to the last line, which answers 0 for
    // it and -1 for any other command. That -1 is what makes raw 4 fail below.
    connect([&](const fake::Request& r, int) {
        if (r.cmd == 0 && r.payload == std::vector<uint8_t>{0}) return fake::versionAnswer(text);
        if (r.cmd == 9) return fake::Answer{3, {0xde, 0xad, 0x01}};
        return fake::Answer{r.cmd == 0 ? 0 : -1, {}};
    });

    Outcome v = runVerb({"version"});
    EXPECT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.text, text);
    EXPECT_EQ(v.value, (nlohmann::json{{"text", text}, {"release", "2.3.7"}, {"build", "Jan  5 2025 10:11:12"},
                                       {"agent", "v0.3.1"}}));
    EXPECT_TRUE(runVerb({"trace", "on"}).ok);
    EXPECT_TRUE(runVerb({"trace", "off"}).ok);
    Outcome raw = runVerb({"raw", "9", "01", "0a"});
    EXPECT_TRUE(raw.ok);
    EXPECT_EQ(raw.value, (nlohmann::json{{"result", 3}, {"hex", "de ad 01"}}));
    Outcome bad = runVerb({"raw", "4"});
    EXPECT_FALSE(bad.ok);
    // A negative result is still an answer, so the verb fails while the link counts as intact and
    // the result is kept.
    EXPECT_FALSE(bad.linkLost);
    EXPECT_EQ(bad.result, -1);

    // One request for each runVerb call, in call order. For raw 9 01 0a the 9 becomes the command
    // and only 01 0a travels as payload.
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].payload, std::vector<uint8_t>{0});
    EXPECT_EQ(reqs[1].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(reqs[2].payload, std::vector<uint8_t>{2});
    EXPECT_EQ(reqs[3].cmd, 9);
    EXPECT_EQ(reqs[3].payload, (std::vector<uint8_t>{0x01, 0x0a}));
}

