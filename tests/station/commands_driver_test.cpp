// The GPIO, I2C, LCD and keypad verbs against a fake agent: the frames they send and how they
// decode the answers for a person and for plan limits.
#include <gtest/gtest.h>

#include "station/catalogue.h"
#include "tests/station/station_fixture.h"

using namespace station;
using Bytes = std::vector<uint8_t>;

namespace {

using DriverVerbs = StationTest;

// Sends a table of verb lines over one connection and checks each from both ends: the outcome that
// runVerb returns and the frame that the agent recorded. A row is tied to its answer by position,
// since the agent picks the answer by request index, so the rows have to run in order and send one
// request each. A second table holds lines that checkArgs refuses and needs no agent.
struct VerbCase {
    std::vector<std::string> line;
    uint8_t cmd;
    Bytes payload;
    fake::Answer answer;
    bool ok;
    // Null means the value is not compared, as for failures and for verbs that have only a text to
    // show.
    nlohmann::json value;
    std::string text;  // the text for a person, or the error when !ok
};

TEST_F(DriverVerbs, SendTheirPayloadsAndDecodeTheAnswers) {
    // The I2C payload does not follow the typed order: bus 2, address 48, register 0x01 goes out
    // as 48 01 02 00. A keypad answer is row, column, then key and gio as two bytes each, high
    // byte first: 00 73 is key 115 and 00 25 is gio 37.
    const std::vector<VerbCase> cases = {
        {{"gpio", "get", "5"}, 7, {0, 5}, {1, {1}}, true, {{"level", 1}}, "GPIO 5: level 1 (high)"},
        {{"gpio", "get", "12"}, 7, {0, 12}, {1, {0}}, true, {{"level", 0}}, "GPIO 12: level 0 (low)"},
        {{"gpio", "get", "7"}, 7, {0, 7}, {-1, {}}, false, nullptr, "GPIO 7 could not be read (the agent answered -1)"},
        {{"gpio", "get", "9"}, 7, {0, 9}, {0, {}}, false, nullptr, "the agent answered without the level byte"},
        {{"gpio", "set", "5", "1"}, 7, {1, 5, 1}, {0, {}}, true, nullptr, "GPIO 5 driven high"},
        {{"i2c", "read", "2", "48", "0x01"}, 17, {0x48, 0x01, 2, 0}, {2, {0, 0x17}}, true, {{"value", 0x17}},
         "I2C bus 2 device 0x48 register 0x01: 0x17 (23)"},
        {{"i2c", "read", "3", "50", "00"}, 17, {0x50, 0x00, 3, 0}, {-1, {}}, false, nullptr,
         "I2C bus 3 device 0x50 register 0x00: no answer from the device (the agent answered -1)"},
        {{"lcd", "data", "0x12", "0x34", "0x56"}, 2, {1, 0x12, 0x34, 0x56}, {0, {}}, true, nullptr,
         "LCD data 0x123456 sent"},
        {{"lcd", "mipi", "on"}, 2, {0x11}, {0, {}}, true, nullptr, "LCD MIPI mode on"},
        {{"lcd", "mipi", "off"}, 2, {0x12}, {-1, {}}, false, nullptr,
         "LCD MIPI mode could not be switched off (the agent answered -1)"},
        {{"kpd", "open"}, 1, {1}, {-1, {}}, false, nullptr, "no keypad device found on the handset (the agent answered -1)"},
        {{"kpd", "read"}, 1, {2}, {6, {0x01, 0x00, 0x00, 0x73, 0x00, 0x25}}, true,
         {{"row", 1}, {"col", 0}, {"key", 115}, {"gio", 37}, {"pressed", true}},
         "key 115 (VOLUMEUP): row 1, col 0, gio 37"},
        {{"kpd", "read"}, 1, {2}, {6, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}}, true,
         {{"row", 255}, {"col", 255}, {"key", 65535}, {"gio", 0}, {"pressed", false}}, "no key pressed"},
        {{"kpd", "read"}, 1, {2}, {6, Bytes(6, 0)}, true,
         {{"row", 0}, {"col", 0}, {"key", 0}, {"gio", 0}, {"pressed", false}}, "no key yet (the keypad has not been opened)"},
        {{"kpd", "read"}, 1, {2}, {2, {0, 0}}, false, nullptr, "the agent answered 2 key bytes, not 6"},
        {{"kpd", "close"}, 1, {3}, {0, {}}, true, nullptr, "keypad closed"},
    };
    size_t next = 0;
    // The request index counts over the whole connection, not per verb. at() throws on an index
    // past the last row instead of reading beyond the table.
    connect([&](const fake::Request&, int index) { return cases.at(static_cast<size_t>(index)).answer; });
    // The rows all use this one connection, so without it the test stops here and shows the accept
    // error.
    ASSERT_TRUE(accepted_) << acceptError_;
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.line) line += w + " ";
        Outcome out = runVerb(c.line);
        EXPECT_EQ(out.ok, c.ok) << line << out.error;
        EXPECT_FALSE(out.linkLost) << line;
        if (c.ok) {
            EXPECT_EQ(out.text, c.text) << line;
            if (!c.value.is_null()) {
                EXPECT_EQ(out.value, c.value) << line;
            }
        } else {
            EXPECT_EQ(out.error, c.text) << line;
        }
        auto reqs = agent_->requests();
        // Requests pile up over the loop, so the expected count rises by one per row. A verb that
        // sends no frame or two stops the test here, before later rows are paired with the wrong
        // answers.
        ASSERT_EQ(reqs.size(), ++next) << line;
        EXPECT_EQ(reqs.back().cmd, c.cmd) << line;
        EXPECT_EQ(reqs.back().payload, c.payload) << line;
    }
}

TEST(DriverVerbArgs, RangesAndChoicesAreChecked) {
    struct Case {
        std::vector<std::string> line;
        std::string error;
    } cases[] = {
        {{"gpio", "set", "5", "2"}, "gpio set: LEVEL must be an integer from 0 to 1 (got \"2\")"},
        {{"i2c", "read", "2", "148", "0"}, "i2c read: ADDR must be a hex number from 0 to ff (got \"148\")"},
        {{"lcd", "data", "1", "2"}, "lcd data: missing argument BYTE (usage: lcd data BYTE BYTE BYTE)"},
        {{"lcd", "mipi", "maybe"}, "lcd mipi: STATE must be one of: on, off (got \"maybe\")"},
        {{"kpd", "read", "1"}, "kpd read: too many arguments, from \"1\" on (usage: kpd read)"},
    };
    for (const auto& c : cases) {
        size_t used;
        const CommandSpec* s = findCommand(c.line, &used);
        ASSERT_NE(s, nullptr);
        std::vector<long> ints;
        std::vector<std::string> words;
        std::string error;
        // used counts the words of the verb, so the arguments start right after them: gpio set 5 2
        // uses two words and leaves 5 and 2, and that 2 is refused as LEVEL.
        EXPECT_FALSE(checkArgs(*s, {c.line.begin() + static_cast<long>(used), c.line.end()}, &ints, &words, &error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
