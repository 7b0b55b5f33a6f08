// Reading plans: a valid plan, each kind of mistake with its place and message, and limits.
#include "station/plan/plan.h"

#include "station/catalogue/catalogue.h"
#include "station/base/regex.h"
#include "tests/station/plan_files.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace station;

namespace {

// Read once, before main runs, and shared by the tests that need a plan of two steps, core/version
// and core/raw. If demo.toml is missing, this holds text that parsePlan refuses, so those tests
// fail with a message that names the file.
const std::string kValid = planText("demo.toml");

}  // namespace

TEST(Plan, ReadsAValidPlan) {
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(kValid, "demo.toml", &p, &why)) << why;
    EXPECT_EQ(p.name, "demo");
    EXPECT_EQ(p.description, "a demo");
    // This must be an ASSERT: the test goes on to take groups[0], which would be out of range in
    // an empty list. The step and teardown counts below guard their indexes in the same way.
    ASSERT_EQ(p.groups.size(), 1u);
    const Group& g = p.groups[0];
    EXPECT_EQ(g.onFailure, OnFailure::Retry);
    EXPECT_EQ(g.retries, 2);
    ASSERT_EQ(g.steps.size(), 2u);
    const Step& v = g.steps[0];
    EXPECT_EQ(v.command, "version");
    EXPECT_EQ(v.timeoutMs, 5000);
    EXPECT_EQ(v.pollMs, 200);
    EXPECT_TRUE(v.required);
    // A step without an expected result keeps an empty optional. That differs from expecting 0,
    // which the next step does, so the two must not be merged into one default.
    EXPECT_FALSE(v.expectResult.has_value());
    // Limits keep the plan's order, not the library's sorted one.
    EXPECT_EQ(describeLimits(v.limits), "text contains \"Virelkan\", release = \"2.3.7\", agent contains \"v0\"");
    const Step& r = g.steps[1];
    // Integers for a hex argument are numbers; strings are hex digits.
    EXPECT_EQ(r.checked.ints, (std::vector<long>{16, 255, 10}));
    // Comparing an optional with a number is false when the optional is empty, so this checks both
    // that a value was read and that it is 0.
    EXPECT_EQ(r.expectResult, 0);
    EXPECT_FALSE(r.required);
    // Two limits on one field stay two limits. The range is not narrowed by the minimum, nor does
    // the later one replace the earlier.
    EXPECT_EQ(describeLimits(r.limits), "result in 0..4, result >= 0");
    ASSERT_EQ(p.teardown.size(), 1u);
    EXPECT_EQ(p.teardown[0].checked.words, std::vector<std::string>{"off"});
    EXPECT_EQ(p.teardown[0].line, 27);  // where demo.toml has it
}

TEST(Plan, NamesTheFileLineAndValidChoicesOfEachMistake) {
    const std::string kKeysError = "\"keys\" must be a list of the keypad's key names (HOME, VOLUMEDOWN, VOLUMEUP, "
                                   "POWER, MENU, BACK, CAMERA), each once";
    const std::string head = "[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n";
    // Verb lists come from verbList(), so a new verb needs no change here, but the fields of a
    // verb and the valid keys of a step are written out and must follow the code. The case with
    // args = [true] expects two lines: reading goes on after the first mistake, and the argument
    // check then finds STATE missing.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"  command = \"gpio gett\"\n",
         "p.toml:5:13: unknown command \"gpio gett\"; valid commands: " + verbList()},
        {"  command = \"trace\"\n  args = [\"maybe\"]\n",
         "p.toml:6:10: bad arguments: trace: STATE must be one of: on, off (got \"maybe\")"},
        {"  command = \"trace\"\n  args = [true]\n", "p.toml:6:11: arguments must be strings or integers\n"
                                                     "p.toml:6:10: bad arguments: trace: missing argument STATE (usage: trace on|off)"},
        {"  command = \"raw\"\n  args = [300]\n",
         "p.toml:6:10: bad arguments: raw: CMD must be an integer from 0 to 255 (got \"300\")"},
        {"  command = \"version\"\n  limits = { text = { between = 1 } }\n",
         "p.toml:6:23: unknown limit kind \"between\" for field \"text\"; valid kinds: equals, in_range, min, max, contains"},
        {"  command = \"version\"\n  limits = { level = { equals = 1 } }\n",
         "p.toml:6:14: \"version\" has no field \"level\"; its fields: text, release, build, agent, result"},
        {"  command = \"raw\"\n  args = [1]\n  limits = { result = { in_range = [5, 1] } }\n",
         "p.toml:7:36: limit result.in_range: LOW 5 is above HIGH 1"},
        {"  command = \"raw\"\n  args = [1]\n  limits = { result = { min = \"x\" } }\n",
         "p.toml:7:31: limit result.min must be a number"},
        {"  args = []\n", "p.toml:3:3: step \"s\" has no \"command\" (a string)"},
        // Every way of naming no verb is a plan error, never a step that runs without one.
        {"  command = \"\"\n", "p.toml:5:13: step \"s\" names no command; valid commands: " + verbList()},
        {"  command = \"   \"\n", "p.toml:5:13: step \"s\" names no command; valid commands: " + verbList()},
        {"  command = 5\n", "p.toml:5:13: \"command\" must be a string"},
        {"  command = \"version\"\n  timeout = 5\n",
         "p.toml:6:3: unknown key \"timeout\" in a step; valid keys: name, command, args, expect_result, timeout_ms, "
         "poll_ms, required, limits, needs, prompt, confirm, auto, keys, confirm_timeout_ms"},
        {"  command = \"version\"\n  confirm_timeout_ms = 500\n",
         "p.toml:6:24: \"confirm_timeout_ms\" is how long a \"confirm\" question waits, and this step has none"},
        {"  command = \"version\"\n  confirm = \"Lit?\"\n  confirm_timeout_ms = 0\n",
         "p.toml:7:24: \"confirm_timeout_ms\" must be an integer from 1 to 86400000"},
        {"  command = \"version\"\n  needs = \"nothing before\"\n",
         "p.toml:6:11: \"needs\": no step \"nothing before\" runs before this one (name a step of this group, or "
         "GROUP/STEP)"},
        {"  command = \"version\"\n  needs = \"s\"\n", "p.toml:6:11: step \"s\" cannot need itself"},
        {"  command = \"version\"\n  prompt = \"\"\n",
         "p.toml:6:12: \"prompt\" must be a text for the operator, e.g. \"Press VOLUME UP\""},
        {"  command = \"version\"\n  confirm = \"Lit?\"\n  auto = \"yes\"\n",
         "p.toml:7:10: \"auto\" must be true or false: the answer to \"confirm\" when nobody is asked"},
        {"  command = \"version\"\n  auto = true\n",
         "p.toml:6:10: \"auto\" answers a \"confirm\" question, and this step has none"},
        {"  command = \"version\"\n  needs = 3\n",
         "p.toml:6:11: \"needs\" must be the name of an earlier step, \"STEP\" or \"GROUP/STEP\""},
        {"  command = \"version\"\n  poll_ms = 0\n", "p.toml:6:13: \"poll_ms\" must be an integer from 1 to 86400000"},
        {"  command = \"version\"\n  required = \"yes\"\n", "p.toml:6:14: \"required\" must be true or false"},
        {"  command = \"version\"\n  expect_result = 1.5\n", "p.toml:6:19: \"expect_result\" must be a 32-bit integer"},
        // Limits that cannot fit the field's type are refused here, not when the step runs.
        {"  command = \"kpd read\"\n  limits = { pressed = { min = 1 } }\n",
         "p.toml:6:32: limit pressed.min does not fit a boolean field; min is for an integer"},
        {"  command = \"gpio get\"\n  args = [5]\n  limits = { level = { contains = 1 } }\n",
         "p.toml:7:35: limit level.contains does not fit an integer field; contains is for a text or a list or bytes"},
        {"  command = \"kpd read\"\n  limits = { pressed = { equals = 1 } }\n",
         "p.toml:6:35: limit pressed.equals must be a boolean, like the field"},
        {"  command = \"version\"\n  limits = { text = { contains = 2 } }\n",
         "p.toml:6:34: limit text.contains must be a string: the field is a text"},
        {"  command = \"trace\"\n  args = [\"on\"]\n  limits = { text = { contains = \"x\" } }\n",
         "p.toml:7:14: \"trace\" has no field \"text\"; its fields: result"},
        // Keyboard coverage: known keys, each once, on a "kpd read" step.
        {"  command = \"version\"\n  keys = [\"POWER\"]\n",
         "p.toml:6:10: \"keys\" is for a \"kpd read\" step: the keys the operator must press"},
        {"  command = \"kpd read\"\n  keys = []\n", "p.toml:6:10: " + kKeysError},
        {"  command = \"kpd read\"\n  keys = \"POWER\"\n", "p.toml:6:10: " + kKeysError},
        {"  command = \"kpd read\"\n  keys = [\"POWER\", \"ENTER\"]\n", "p.toml:6:20: " + kKeysError + " (got \"ENTER\")"},
        {"  command = \"kpd read\"\n  keys = [\"POWER\", \"POWER\"]\n", "p.toml:6:20: " + kKeysError + " (got \"POWER\")"},
        {"  command = \"kpd read\"\n  keys = [116]\n", "p.toml:6:11: " + kKeysError},
        // Each problem stays on one line, whatever the plan quotes.
        {"  command = \"gpio\\nget\"\n", "p.toml:5:13: unknown command \"gpio\\nget\"; valid commands: " + verbList()},
        {"  command = \"version\"\n  required = tr\n",
         "p.toml:6:16: Error while parsing boolean: expected 'true', saw 'tr\\n'"},
        {"  command = \"version\n", "p.toml:5:21: Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited"},
    };
    for (const auto& c : cases) {
        // A new plan and message for each case, so that nothing left by the case before can make
        // this one pass.
        Plan p;
        std::string why;
        // EXPECT rather than ASSERT, so one wrong case does not hide the results of those after
        // it. The body is printed because the cases have no names.
        EXPECT_FALSE(parsePlan(head + c.body, "p.toml", &p, &why)) << c.body;
        EXPECT_EQ(why, c.error) << c.body;
    }
}

// Here each case is a complete plan, so its lines count from the start of its own text. A mistake
// of the plan as a whole, such as having no group, is placed at 1:1. A wrong path in a limits
// table is placed at the path: [limits. takes eight characters, so the quote is in column 9.
TEST(Plan, ChecksGroupsAndTheWholeFile) {
    // Apart from the one mistake, the cases are kept complete, since a second mistake could add a
    // line to the message. The barcode case has a serial_pattern for that reason: a scan without
    // one is an error of its own, as the case after it shows.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"name = \"x\"\n", "p.toml:1:1: the plan has no [[group]]"},
        {"[[group]]\nname = \"g\"\non_failure = \"panic\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:3:14: \"on_failure\" must be one of: continue, stop, retry, skip"},
        {"[[group]]\nname = \"g\"\nretry_delay_ms = 500\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:3:18: \"retry_delay_ms\" is for a group with on_failure = \"retry\""},
        {"[[group]]\nname = \"g\"\non_failure = \"retry\"\nretry_delay_ms = -1\n  [[group.step]]\n  name = \"s\"\n"
         "  command = \"version\"\n",
         "p.toml:4:18: \"retry_delay_ms\" must be an integer from 0 to 86400000"},
        // A step may only need one that runs before it.
        {"[[group]]\nname = \"a\"\n  [[group.step]]\n  name = \"first\"\n  command = \"version\"\n  needs = \"b/later\"\n"
         "[[group]]\nname = \"b\"\n  [[group.step]]\n  name = \"later\"\n  command = \"version\"\n",
         "p.toml:6:11: \"needs\": no step \"b/later\" runs before this one (name a step of this group, or GROUP/STEP)"},
        {"[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n"
         "[limits.\"g/t\"]\ntext = { contains = \"x\" }\n",
         "p.toml:6:9: [limits.\"g/t\"]: the plan has no step \"g/t\" (write GROUP/STEP)"},
        {"[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n"
         "[limits.\"g/s\"]\nlevel = { min = 1 }\n",
         "p.toml:7:1: \"version\" has no field \"level\"; its fields: text, release, build, agent, result"},
        {"include = \"/nonexistent/base.toml\"\n",
         "p.toml:1:11: \"include\": cannot read the plan: No such file or directory"},
        {"[[group]]\nname = \"g\"\n", "p.toml:1:1: group \"g\" has no steps; add [[group.step]] tables"},
        {"title = \"x\"\n[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:1:1: unknown key \"title\" in the plan; valid keys: name, description, version, include, limits, group, "
         "teardown, scan, serial_pattern"},
        {"scan = \"barcode\"\nserial_pattern = \"VX.*\"\n[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n"
         "  command = \"version\"\n",
         "p.toml:1:8: \"scan\" can only be \"serial\" (the handset's label)"},
        {"scan = \"serial\"\n[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:1:8: scan = \"serial\" needs a serial_pattern, the form a label's serial has"},
        {"[[group]]\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:1:1: [[group]] has no \"name\" (a string)"},
    };
    for (const auto& c : cases) {
        Plan p;
        std::string why;
        EXPECT_FALSE(parsePlan(c.text, "p.toml", &p, &why)) << c.text;
        // The include case ends in the system's own words for a missing file, so it relies on
        // /nonexistent not being there.
        EXPECT_EQ(why, c.error) << c.text;
    }
}

TEST(Plan, ReadsTheLabelScan) {
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan("scan = \"serial\"\nserial_pattern = \"VX[0-9]{4}\"\n[[group]]\nname = \"g\"\n"
                          "  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
                          "p.toml", &p, &why))
        << why;
    EXPECT_TRUE(p.scanSerial);
    // The pattern is kept as it was written, with nothing added around it.
    EXPECT_EQ(p.serialPattern, "VX[0-9]{4}");
    // The pattern is checked even though this plan asks for no scan, so a broken one is found when
    // the plan is read and not when a label is first compared with it.
    EXPECT_FALSE(parsePlan("serial_pattern = \"VX[\"\n[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n"
                           "  command = \"version\"\n",
                           "p.toml", &p, &why));
    // rfind with position 0 matches at the start or not at all, which makes this a test of the
    // prefix. The rest of the message is the regex library's own explanation, whose wording
    // differs between libraries.
    EXPECT_EQ(why.rfind("p.toml:1:18: \"serial_pattern\" is not a valid regular expression: ", 0), 0u) << why;
}

TEST(Plan, ReportsAnUnreadableFile) {
    Plan p;
    std::string why;
    EXPECT_FALSE(loadPlan("/nonexistent/plan.toml", &p, &why));
    // Nothing was read, so the message has the path but no line or column. The same failure of an
    // included file does have a place, that of the include value.
    EXPECT_EQ(why, "/nonexistent/plan.toml: cannot read the plan: No such file or directory");
}

// Plans nested beyond sense or too large are plan errors found before the TOML reader sees them
// (its recursion would overflow the stack), with the place where they go too deep.
TEST(Plan, RefusesAPlanTooDeepOrTooLargeBeforeReadingIt) {
    // Repeats a text n times, to build nesting far beyond the limit without writing it out.
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The column after p.toml:1: shows where the count stopped. In the header the nth dot is in
    // column 2n + 1, so 65 is the 32nd dot; in the bare key it is in column 2n, so 66 is the 33rd.
    // The nth bracket is in column n + 4, so 36 is the 32nd, and the nth brace in column 6n - 1,
    // so 101 is the 17th.
    const std::string deeper = "the plan nests deeper than 32 levels (tables, dotted keys, arrays)";
    // The too_large case holds 2 characters, then 2 << 20 = 2097152 of x, then a newline, which
    // makes the 2097155 bytes in its message. It is all one comment, so its size is the sole
    // reason to refuse it, and the error has no line or column.
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"dotted_header", "[" + times("a.", 40000) + "a]\n", "p.toml:1:65: " + deeper},
        {"dotted_key", times("a.", 40000) + "a = 1\n", "p.toml:1:66: " + deeper},
        {"inline_arrays", "x = " + times("[", 40000) + "\n", "p.toml:1:36: " + deeper},
        {"inline_tables", "x = " + times("{ a = ", 40000) + "\n", "p.toml:1:101: " + deeper},
        {"too_large", "# " + std::string(2 << 20, 'x') + "\n",
         "p.toml: the plan is 2097155 bytes, more than the 1048576 a plan may hold"},
        {"slash_in_group", "[[group]]\nname = \"a/b\"\n  [[group.step]]\n  name = \"s\"\n  command = \"version\"\n",
         "p.toml:2:8: a group name may not contain '/' (GROUP/STEP names a step in limits, --only and --skip)"},
        {"slash_in_step", "[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s/t\"\n  command = \"version\"\n",
         "p.toml:4:10: a step name may not contain '/' (GROUP/STEP names a step in limits, --only and --skip)"},
    };
    for (const auto& c : cases) {
        // Failures are labelled by name because the text of a case can be two megabytes, too much
        // to print as the tests above do.
        SCOPED_TRACE(c.name);
        Plan p;
        std::string why;
        EXPECT_FALSE(parsePlan(c.text, "p.toml", &p, &why));
        EXPECT_EQ(why, c.error);
    }
    // Quoted dots and brackets are text, not nesting.
    Plan p;
    std::string why;
    // Each name holds 100 opening brackets or braces, well over the 32 levels, so counting them
    // would get the plan refused. Both kinds of TOML string are tried, double quotes for the group
    // and single quotes for the step. Neither name has a slash, which would be an error of its
    // own.
    std::string quoted = "[[group]]\nname = \"" + times("[a.b]{", 100) + "\"\n  [[group.step]]\n  name = '" +
                         times("{.[", 100) + "'\n  command = \"version\"\n";
    EXPECT_TRUE(parsePlan(quoted, "p.toml", &p, &why)) << why;
}

// A plan or an included file that is no regular file of a sane size is refused unread and
// without waiting: a directory, a FIFO, /dev/zero.
TEST(Plan, RefusesAnIncludeThatIsNoPlanFile) {
    TempDir tmp("special");
    const std::string& dir = tmp.path();
    std::filesystem::create_directories(dir + "/sub");
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // here does. A reader that opened it in the plain way would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo((dir + "/fifo.toml").c_str(), 0644), 0);
    // The errors start at p.toml because the directory is known only at run time; the check below
    // puts it in front. The first two includes are relative and are looked up beside the plan that
    // names them, while /dev/zero is absolute and used as it is.
    struct Case {
        const char* include;
        std::string error;
    } cases[] = {
        {"sub", "p.toml:1:11: \"include\": " + dir + "/sub is a directory"},
        {"fifo.toml", "p.toml:1:11: \"include\": " + dir + "/fifo.toml is not a regular file"},
        {"/dev/zero", "p.toml:1:11: \"include\": /dev/zero is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.include);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before loadPlan opens it. Opening it again also empties what the previous
        // case wrote.
        std::ofstream(dir + "/p.toml") << "include = \"" << c.include << "\"\n";
        Plan p;
        std::string why;
        EXPECT_FALSE(loadPlan(dir + "/p.toml", &p, &why));
        EXPECT_EQ(why, dir + "/" + c.error);
    }
    Plan p;
    std::string why;
    // The same refusal when the FIFO is the plan itself. No include value led to it, so the
    // message has the path alone.
    EXPECT_FALSE(loadPlan(dir + "/fifo.toml", &p, &why));
    EXPECT_EQ(why, dir + "/fifo.toml is not a regular file");
}

TEST(Plan, TheShippedFactoryPlanIsValid) {
    Plan p;
    std::string why;
    ASSERT_TRUE(loadPlan(std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml", &p, &why)) << why;
    EXPECT_EQ(p.name, "factory");
    // Guards the index in the next line, which must not be reached with an empty list.
    ASSERT_FALSE(p.groups.empty());
    EXPECT_EQ(p.groups[0].name, "core");
}

TEST(Limits, HoldOrSayWhatWasMeasured) {
    // Each inner pair of a name and a value becomes a member of a JSON object. The list under
    // "keys" has two texts as well, but its elements are not pairs themselves, so it stays an
    // array. The library keeps members sorted by name, which gives the order in the message for
    // the missing field "rssi".
    nlohmann::json v = {{"level", 1},          {"current_ma", 150.5}, {"text", "Virelkan v1"},
                        {"pressed", true},     {"keys", {"KEY_POWER", "KEY_VOLUMEUP"}},
                        {"ids", {1, 2, 3}}};
    // A limit is a field, a kind and a value. Numbers compare by value, so 1 equals 1.0 and 2.0 is
    // found among the ids, but true is not equal to 1. Both ends of a range belong to it: 150.5
    // lies in 150.5..150.5, and a level of 1 meets a minimum of 1. Text is compared with its case,
    // so "kan" is found in "Virelkan" and "Kan" is not.
    struct Case {
        Limit limit;
        bool holds;
        std::string why;
    } cases[] = {
        {{"level", "equals", 1}, true, ""},
        {{"level", "equals", 1.0}, true, ""},
        {{"level", "equals", 0}, false, "level = 1, expected 0"},
        {{"pressed", "equals", true}, true, ""},
        {{"pressed", "equals", 1}, false, "pressed = true, expected 1"},
        {{"current_ma", "in_range", {100, 2000}}, true, ""},
        {{"current_ma", "in_range", {150.5, 150.5}}, true, ""},
        {{"current_ma", "in_range", {200, 2000}}, false, "current_ma = 150.5, expected 200..2000"},
        {{"level", "min", 1}, true, ""},
        {{"level", "min", 3}, false, "level = 1, expected at least 3"},
        {{"level", "max", 0}, false, "level = 1, expected at most 0"},
        {{"text", "min", 1}, false, "text = \"Virelkan v1\", not a number (expected at least)"},
        {{"text", "contains", "kan"}, true, ""},
        {{"text", "contains", "Kan"}, false, "text = \"Virelkan v1\", expected to contain \"Kan\""},
        {{"keys", "contains", "KEY_POWER"}, true, ""},
        {{"keys", "contains", "KEY_HOME"}, false, "keys = [\"KEY_POWER\",\"KEY_VOLUMEUP\"], expected to contain \"KEY_HOME\""},
        {{"ids", "contains", 2.0}, true, ""},
        {{"level", "contains", 1}, false, "level = 1, neither a text nor a list (expected to contain 1)"},
        {{"rssi", "min", -80}, false,
         "no field \"rssi\" in the answer (it has: current_ma, ids, keys, level, pressed, text)"},
    };
    for (const auto& c : cases) {
        // Starts empty, and a limit that holds must leave it empty, which is why the cases that
        // hold expect "".
        std::string why;
        EXPECT_EQ(checkLimit(c.limit, v, &why), c.holds) << describeLimit(c.limit);
        EXPECT_EQ(why, c.why) << describeLimit(c.limit);
    }
}

TEST(Plan, TheHelpDescribesEveryKeyAPlanMayHold) {
    std::string help = planHelpText();
    for (const auto& key : planKeys()) {
        // The key must stand as a word of its own in the help, written as "key =", "key]" or
        // "key.". The character before it matters too: "confirm_timeout_ms =" does not count as a
        // mention of timeout_ms, because an underscore precedes it. Keys go into the pattern
        // unescaped, which works as long as they are plain words.
        std::regex written("(^|[\\s.\\[])" + key + "( =|\\]|\\.)");
        EXPECT_TRUE(std::regex_search(help, written)) << key;
    }
}

TEST(Plan, TheHelpNamesOnlyFieldsThatExist) {
    // Every "FIELD = { KIND" of the help, and where it names one, "(VERB)" after it.
    std::string help = planHelpText();
    // Group 1 is the field, group 2 the kind and group 4 the verb without its parentheses. From
    // "level = { equals = 1 } (gpio get)" it takes "level" and "gpio get". The outer "limits = {"
    // is passed over, since a kind must follow the brace.
    std::regex limit(R"(([a-z_]+) = \{ (equals|in_range|min|max|contains) = [^}]*\}\s*(\(([a-z ]+)\))?)");
    int seen = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), limit), end; it != end; ++it, ++seen) {
        // When the help names no verb, group 4 took no part in the match and converts to an empty
        // text, which the search below takes as leave to look at each verb.
        std::string field = (*it)[1], verb = (*it)[4];
        // With a verb, the field must belong to that entry of the catalogue. Without one, it is
        // enough that some entry has it.
        bool found = false;
        for (const auto& entry : catalogue())
            if ((verb.empty() || entry.verb == verb) && findField(entry, field)) found = true;
        EXPECT_TRUE(found) << field << " (" << verb << ")";
    }
    // If the help changed its way of writing limits, the pattern would match nothing and the loop
    // would pass without checking a field. This lower bound turns that into a failure.
    EXPECT_GE(seen, 8);
}

TEST(Plan, TheHelpsIncludeExampleWorksOnTheFactoryPlan) {
    std::string help = planHelpText();
    size_t at = help.find("[limits.\"");
    ASSERT_NE(at, std::string::npos);
    // The 9 is the length of [limits." up to and including the quote, and the path runs to the
    // next quote. For [limits."core/raw"] found at 0, the path starts at 9, the closing quote is
    // at 17, and 17 - 0 - 9 gives the 8 characters of core/raw.
    std::string path = help.substr(at + 9, help.find('"', at + 9) - at - 9);
    // The path comes from the help, the limit from here. Reading fails if the factory plan has no
    // such step or if its command has no field "level", so the example in the help has to keep
    // naming a step that measures one.
    std::string text = "include = \"" + std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml\"\n[limits.\"" + path +
                       "\"]\nlevel = { min = -60 }\n";
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(text, "variant.toml", &p, &why)) << why;
    // Reading without an error does not show that the limit reached its step, so the step is
    // looked up by its path and its limits are searched for the new minimum. This stays false if
    // no step has that path.
    bool changed = false;
    for (const auto& g : p.groups)
        for (const auto& s : g.steps)
            if (stepPath(g.name, s.name) == path) changed = describeLimits(s.limits).find("level >= -60") != std::string::npos;
    EXPECT_TRUE(changed);
}

// -k picks steps by a part of GROUP/STEP or a glob, in any case; --only and --skip still apply.
TEST(Plan, KeywordsPickStepsAsPeopleExpect) {
    // One matching keyword is enough for a step, but it must also pass the other two lists. In the
    // last case "raw" and "version" match both steps, and only then leaves core/raw alone.
    struct Case {
        std::vector<std::string> keywords, only, skip;
        std::vector<std::string> selected;  // GROUP/STEP
    } cases[] = {
        {{"VERSION"}, {}, {}, {"core/version"}},
        {{"core/*"}, {}, {}, {"core/version", "core/raw"}},
        {{"*RAW"}, {}, {}, {"core/raw"}},
        {{"r"}, {}, {"core/raw"}, {"core/version"}},  // "core" holds an r: every step, less the skipped
        {{"raw", "version"}, {"core/raw"}, {}, {"core/raw"}},
    };
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(kValid, "demo.toml", &p, &why)) << why;
    for (const auto& c : cases) {
        // Collected in the order of the plan, so the expected lists must have that order too, not
        // the order of the keywords.
        std::vector<std::string> got;
        for (const auto& g : p.groups)
            for (const auto& s : g.steps)
                if (stepSelected(c.only, c.skip, c.keywords, g.name, s.name)) got.push_back(stepPath(g.name, s.name));
        // The first keyword labels a failure, so each case needs at least one.
        EXPECT_EQ(got, c.selected) << c.keywords[0];
    }
    // A keyword that matches no step is an error instead of an empty run. The check must ignore
    // case and accept globs just as stepSelected does, or it would refuse keywords that work.
    EXPECT_TRUE(checkKeywords(p, {"Core/V*"}, &why)) << why;
    EXPECT_FALSE(checkKeywords(p, {"wifi"}, &why));
    EXPECT_EQ(why, "-k wifi: no step of the plan matches (a part of GROUP/STEP, or a glob such as \"wifi/*\"; case does "
                   "not matter)");
}

// --rerun-failed: the steps that did not pass, each with its group's steps before it.
TEST(Plan, RerunFailedTakesTheFailedStepsAndTheirSetUp) {
    TempDir tmp("rerun");
    const std::string& dir = tmp.path();
    // The version step passed but is expected below, because it runs before the failed raw in the
    // same group. The group "left out" is not in this plan, and its step was not selected in that
    // run, so it must add nothing and cause no error.
    std::ofstream(dir + "/results.json") << R"({"groups": [
      {"name": "core", "steps": [{"name": "version", "verdict": "passed"}, {"name": "raw", "verdict": "failed"}]},
      {"name": "left out", "steps": [{"name": "x", "verdict": "skipped", "selected": false}]}]})";
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(kValid, "demo.toml", &p, &why)) << why;
    std::vector<std::string> only;
    ASSERT_TRUE(rerunSelectors(dir, p, &only, &why)) << why;
    EXPECT_EQ(only, (std::vector<std::string>{"core/version", "core/raw"}));
    // Writing again replaces the first results. The file now says nothing about version, and a
    // step it does not mention is not taken as failed.
    std::ofstream(dir + "/results.json") << R"({"groups": [{"name": "core", "steps": [{"name": "raw", "verdict": "passed"}]}]})";
    // The list is emptied so that the check below shows this call added nothing, rather than
    // seeing what the first call left.
    only.clear();
    ASSERT_TRUE(rerunSelectors(dir, p, &only, &why)) << why;
    // No failed steps is a success with an empty list, so a caller must tell that apart from a
    // false return, which means the results could not be used.
    EXPECT_TRUE(only.empty());
    EXPECT_FALSE(rerunSelectors(dir + "/none", p, &only, &why));
    EXPECT_EQ(why.rfind("--rerun-failed: cannot read " + dir + "/none/results.json", 0), 0u) << why;

    // What is not a run's results is said so, whatever its shape; a FIFO in its place is not waited on.
    for (const char* text : {R"({"groups": [1]})", R"({"groups": [{"name": 7, "steps": []}]})",
                             R"({"groups": [{"name": "core", "steps": ["raw"]}]})",
                             R"({"groups": [{"name": "core", "steps": [{"name": "raw", "verdict": false}]}]})", "[]"}) {
        // Each text is valid JSON, so the parser accepts it and the check of its shape has to
        // refuse it. The wrong part lies at a different depth each time: a group, a group's name,
        // a step, a verdict and the top level itself.
        std::ofstream(dir + "/results.json") << text;
        only.clear();
        EXPECT_FALSE(rerunSelectors(dir, p, &only, &why)) << text;
        // All of them get the same message, so a wrong type must not come out as an exception or
        // as the JSON library's own wording.
        EXPECT_EQ(why, "--rerun-failed: " + dir + "/results.json is not a station run's results.json") << text;
    }
    // mkfifo fails if the path exists, so the file left by the loop has to go first.
    std::filesystem::remove(dir + "/results.json");
    ASSERT_EQ(::mkfifo((dir + "/results.json").c_str(), 0600), 0);
    // Nothing writes to the FIFO, so this returns only because the kind of file is checked without
    // waiting for data.
    EXPECT_FALSE(rerunSelectors(dir, p, &only, &why));
    EXPECT_EQ(why, "--rerun-failed: cannot read " + dir + "/results.json: is not a regular file") << why;
}
