// Every verb's request and decoder as tables: the arguments -> command and payload, and the
// reply bytes -> ok, the named fields and the text (or the error) for a person.
#include <set>

#include <gtest/gtest.h>

#include "station/catalogue/catalogue.h"
#include "tests/station/fake_agent.h"
#include "tests/station/scripted_log.h"
#include "tests/station/scripted_transport.h"
#include "tests/support/verb_line.h"

using namespace station;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the catalogue's entries as plain functions where it can: a line is parsed, encode makes
// the request, and decode turns a prepared reply into an outcome, with no link in between. Only
// the reply-length test runs entries through runEntry, over a scripted transport, because the
// refusal it looks for comes before decoding. Further tests check that each entry is complete
// enough to be used and that bad arguments give the right message. The tables are tied to the
// catalogue: a decoded object may hold only declared fields, and a verb without a row in the
// length table fails the run.
struct DecodeCase {
    std::vector<std::string> line;
    uint8_t cmd;
    Bytes payload;
    // Handed straight to the decoder: the result, the payload bytes and, in some rows, lines from
    // the agent's log.
    Reply reply;
    bool ok;
    nlohmann::json value;  // null: not checked
    std::string text;      // the text for a person, or the error when !ok
};

// Takes each row through parsing, encoding and decoding. An ASSERT in here leaves only this
// function, so a line that does not parse skips the remaining rows of its own table while the
// calling test carries on.
void check(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.line) line += w + " ";
        // Adds the verb line to each failure message below, since the rows share the same checks.
        SCOPED_TRACE(line);
        VerbLine v = parseVerbLine(c.line);
        ASSERT_NE(v.entry, nullptr);
        // encode and decode below take the parsed arguments as given, so a line that was refused
        // must not reach them.
        ASSERT_TRUE(v.ok) << v.error;
        const CommandSpec* entry = v.entry;
        const Args& args = v.args;
        Request req = entry->encode(args);
        EXPECT_EQ(req.cmd, c.cmd);
        EXPECT_EQ(req.payload, c.payload);
        // The decoder gets the arguments as well as the reply, because texts quote them: the reply
        // to gpio get 5 holds only the level, and the 5 in "GPIO 5: level 1 (high)" comes from the
        // line.
        Decoded d = entry->decode(args, c.reply);
        EXPECT_EQ(d.ok, c.ok) << d.error;
        // Text and error share one column, and the expected verdict decides which of them is
        // compared.
        EXPECT_EQ(c.ok ? d.text : d.error, c.text);
        // A failed row may still have a value to compare: an absent card gives present false
        // together with an error.
        if (!c.value.is_null()) {
            EXPECT_EQ(d.value, c.value);
        }
        // Whatever a decoder names must be a declared field, so that plans can limit it.
        if (d.value.is_object()) {
            for (auto it = d.value.begin(); it != d.value.end(); ++it)
                EXPECT_NE(findField(*entry, it.key()), nullptr) << it.key();
        }
    }
}


TEST(Decoders, CoreDevicesAndCharger) {
    Bytes text(fake::kVersion.begin(), fake::kVersion.end());
    // The version reply ends in a zero byte that counts in the result but must not show in the
    // text. In the short row, hello plus its zero gives result 6 and the text hello.
    Bytes padded = text;
    padded.push_back(0);
    // A version text that does not have the known shape still succeeds, with release, build and
    // agent left empty. For tcard, sim and charger a result of -1 is a finding as well as a
    // failure, so those rows expect named fields beside the error.
    check({
        {{"version"}, 0, {0}, {static_cast<int32_t>(padded.size()), padded}, true,
         {{"text", fake::kVersion}, {"release", "2.3.7"}, {"build", "Jan  5 2025 10:11:12"}, {"agent", "v0.3.1"}}, fake::kVersion},
        {{"version"}, 0, {0}, {6, Bytes{'h', 'e', 'l', 'l', 'o', 0}}, true,
         {{"text", "hello"}, {"release", ""}, {"build", ""}, {"agent", ""}}, "hello"},
        {{"version"}, 0, {0}, {0, {}}, false, nullptr, "the agent answered no version text"},
        {{"trace", "on"}, 0, {1}, {0, {}}, true, nullptr, "trace on"},
        {{"trace", "off"}, 0, {2}, {-1, {}}, false, nullptr, "the agent answered -1"},
        {{"raw", "9", "01", "0a"}, 9, {1, 0x0a}, {3, {0xde, 0xad, 0x01}}, true, {{"result", 3}, {"hex", "de ad 01"}},
         "result 3\nresponse: de ad 01"},
        {{"raw", "4"}, 4, {}, {-1, {}}, false, {{"result", -1}, {"hex", ""}}, "the agent answered -1"},
        {{"tcard"}, 8, {0}, {0, {}}, true, {{"present", true}}, "card present"},
        {{"tcard"}, 8, {0}, {-1, {}}, false, {{"present", false}}, "card absent"},
        {{"sim", "1"}, 9, {1}, {0, {}}, true, {{"index", 1}, {"present", true}}, "SIM 1 (modem channel 14) present"},
        {{"sim", "0"}, 9, {0}, {-1, {}}, false, {{"index", 0}, {"present", false}}, "SIM 0 absent"},
        {{"charger", "on"}, 18, {1}, {0, {}}, true, {{"charging", true}, {"switched", true}}, "charging switched on"},
        {{"charger", "off"}, 18, {3}, {-1, {}}, false, {{"charging", false}, {"switched", false}},
         "charging not switched off"},
        {{"charger", "check"}, 18, {2}, {0, {}}, true, {{"current_ok", true}}, "charging current good"},
        {{"charger", "check"}, 18, {2}, {-1, {}}, false, {{"current_ok", false}}, "charging current low"},
    });
}

TEST(Decoders, DriverAndKeypad) {
    // A GPIO is called nonexistent only when the log has drvGIODir() failing with "Invalid
    // argument". That line need not come first, as the row for GPIO 201 shows. An open error, a
    // refused drvGIOSet() and the same "Invalid argument" from drvI2CRead() all keep the general
    // message. For kpd read, six zero bytes mean that the keypad is not open, while ff ff ff ff 00
    // 00 means that it is open with no key pressed.
    check({
        {{"gpio", "get", "5"}, 7, {0, 5}, {1, {1}}, true, {{"level", 1}}, "GPIO 5: level 1 (high)"},
        {{"gpio", "get", "12"}, 7, {0, 12}, {1, {0}}, true, {{"level", 0}}, "GPIO 12: level 0 (low)"},
        {{"gpio", "get", "7"}, 7, {0, 7}, {-1, {}}, false, nullptr, "GPIO 7 could not be read (the agent answered -1)"},
        {{"gpio", "get", "9"}, 7, {0, 9}, {0, {}}, false, nullptr, "the agent answered without the level byte"},
        {{"gpio", "set", "5", "1"}, 7, {1, 5, 1}, {0, {}}, true, nullptr, "GPIO 5 driven high"},
        // The agent answers -1 for every GPIO failure; its log tells a line that does not exist.
        {{"gpio", "get", "200"}, 7, {0, 200}, {-1, {}, {"drvGIODir(): ioctl error: Invalid argument"}}, false, nullptr,
         "GPIO 200 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: Invalid "
         "argument)"},
        {{"gpio", "set", "201", "0"}, 7, {1, 201, 0},
         {-1, {}, {"drvOpen(): already opened: cnt = 2", "drvGIODir(): ioctl error: Invalid argument"}}, false, nullptr,
         "GPIO 201 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: Invalid "
         "argument)"},
        {{"gpio", "get", "7"}, 7, {0, 7},
         {-1, {}, {"drvOpen(): open '/dev/virelkan' error: No such file or directory"}}, false, nullptr,
         "GPIO 7 could not be read (the agent answered -1)"},
        {{"gpio", "set", "5", "1"}, 7, {1, 5, 1}, {-1, {}, {"drvGIOSet(): ioctl error: Operation not permitted"}}, false,
         nullptr, "GPIO 5 could not be driven (the agent answered -1)"},
        {{"gpio", "get", "5"}, 7, {0, 5}, {-1, {}, {"drvI2CRead(): ioctl error: Invalid argument"}}, false, nullptr,
         "GPIO 5 could not be read (the agent answered -1)"},
        {{"i2c", "read", "2", "48", "0x01"}, 17, {0x48, 0x01, 2, 0}, {2, {0, 0x17}}, true, {{"value", 0x17}},
         "I2C bus 2 device 0x48 register 0x01: 0x17 (23)"},
        {{"i2c", "read", "3", "50", "00"}, 17, {0x50, 0x00, 3, 0}, {-1, {}}, false, nullptr,
         "I2C bus 3 device 0x50 register 0x00: no answer from the device (the agent answered -1)"},
        {{"i2c", "read", "3", "50", "00"}, 17, {0x50, 0x00, 3, 0}, {1, {0x17}}, false, nullptr,
         "the agent answered without the register value"},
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
        {{"kpd", "read"}, 1, {2}, {6, Bytes(6, 0)}, false,
         {{"row", 0}, {"col", 0}, {"key", 0}, {"gio", 0}, {"pressed", false}},
         "the keypad is not open: run \"kpd open\" before \"kpd read\""},
        {{"kpd", "read"}, 1, {2}, {2, {0, 0}}, false, nullptr, "the agent answered 2 key bytes, not 6"},
        {{"kpd", "close"}, 1, {3}, {0, {}}, true, nullptr, "keypad closed"},
    });
}

// Two records of 10 bytes: six of address, then the level as a signed 32-bit number, low byte
// first. D3 FF FF FF is -45 and 05 00 00 00 is 5.
const Bytes kTwoAps = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF,
                       0xf8, 0x1a, 0x67, 0x0c, 0x22, 0xe1, 0x05, 0x00, 0x00, 0x00};

TEST(Decoders, Wifi) {
    // Three records of which one is usable, so the list reports ap_count 1 and malformed 2. The
    // all-zero and the broadcast address mark the other two as malformed.
    const Bytes junkAround = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     // unreadable line
                              0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF,  // -45 dBm
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0,    0};    // broadcast
    // List and find send the same request; find picks its address out of the reply afterwards, and
    // accepts it in upper case without colons. Seven bytes are refused whole because they do not
    // divide into records of 10, whereas 120 zero bytes are 12 records, each malformed. Searching
    // for the all-zero address finds nothing although a record holds it, since malformed records
    // are dropped before the search.
    check({
        {{"wifi", "open"}, 16, {1}, {0, {}}, true, nullptr, "WiFi open"},
        {{"wifi", "open"}, 16, {1}, {-1, {}}, false, nullptr,
         "WiFi open failed: driver, supplicant or connection (result -1)"},
        {{"wifi", "open"}, 16, {1}, {-2, {}}, false, nullptr, "WiFi open failed: the supplicant did not start (result -2)"},
        {{"wifi", "open"}, 16, {1}, {-3, {}}, false, nullptr,
         "WiFi open failed: no connection to the supplicant (result -3)"},
        {{"wifi", "scan"}, 16, {2}, {0, {}}, true, {{"done", true}}, "scan done"},
        {{"wifi", "scan"}, 16, {2}, {-1, {}}, false, {{"done", false}},
         "no access points found yet (result -1; is WiFi open?)"},
        {{"wifi", "list"}, 16, {5}, {20, kTwoAps}, true,
         {{"ap_count", 2},
          {"aps", {{{"bssid", "00:11:22:33:44:55"}, {"level", -45}}, {{"bssid", "f8:1a:67:0c:22:e1"}, {"level", 5}}}},
          {"malformed", 0}},
         "2 access points\n  00:11:22:33:44:55  -45 dBm\n  f8:1a:67:0c:22:e1  5 dBm"},
        {{"wifi", "list"}, 16, {5}, {-1, {}}, false, {{"ap_count", 0}, {"aps", nlohmann::json::array()}, {"malformed", 0}},
         "no access points to report (result -1); scan first with \"wifi scan\""},
        {{"wifi", "list"}, 16, {5}, {7, Bytes(7, 1)}, false, nullptr, "malformed access-point list: 7 bytes"},
        {{"wifi", "find", "F81A670C22E1"}, 16, {5}, {20, kTwoAps}, true,
         {{"present", true}, {"level", 5}, {"bssid", "f8:1a:67:0c:22:e1"}}, "f8:1a:67:0c:22:e1 present, level 5 dBm"},
        {{"wifi", "find", "001122334456"}, 16, {5}, {20, kTwoAps}, false,
         {{"present", false}, {"bssid", "00:11:22:33:44:56"}}, "00:11:22:33:44:56 not among the 2 access points reported"},
        {{"wifi", "close"}, 16, {4}, {0, {}}, true, nullptr, "WiFi closed"},
        // Scan-result lines the agent could not read come as zero records; they are no access points.
        {{"wifi", "list"}, 16, {5}, {30, junkAround}, true,
         {{"ap_count", 1}, {"aps", {{{"bssid", "00:11:22:33:44:55"}, {"level", -45}}}}, {"malformed", 2}},
         "1 access points (2 malformed records ignored)\n  00:11:22:33:44:55  -45 dBm"},
        {{"wifi", "list"}, 16, {5}, {120, Bytes(120, 0)}, false, {{"ap_count", 0}, {"aps", nlohmann::json::array()}, {"malformed", 12}},
         "no access points to report: all 12 records are malformed"},
        {{"wifi", "find", "000000000000"}, 16, {5}, {30, junkAround}, false, nullptr,
         "00:00:00:00:00:00 not among the 1 access points reported (2 malformed records ignored)"},
    });
}

// Every verb's requests, each with the response bytes its success carries (at most, for a text
// or a list): a reply one byte longer is refused, with the verb and both lengths, before any
// decoder reads it (a flood of 0xff is not "255 satellites"); one of just that length gets past.
TEST(Decoders, AReplyLongerThanItsCommandAnswersIsRefusedForEveryVerb) {
    const Answer alone{};  // the result alone
    // An exact size: upTo is left unset, so the refusal reads "400 bytes" and not "at most 400
    // bytes".
    const Answer piece{400};
    const Answer apList{100, true};  // ten access points of 10 bytes
    // The order inside answers matters, because the position of an entry is the index of the
    // request it belongs to. Audio loopback, for instance, sends three requests that bring back a
    // bare result and then four that each fetch a piece.
    const struct {
        std::vector<std::string> line;
        std::vector<Answer> answers;  // one per request, in order
    } rows[] = {
        {{"version"}, {{256, true}}},
        {{"trace", "on"}, {alone}},
        {{"raw", "9", "01"}, {{2048, true}}},
        {{"tcard"}, {alone}},
        {{"sim", "0"}, {alone}},
        {{"charger", "check"}, {alone}},
        {{"backlight", "lcd", "10"}, {alone}},
        {{"vibrator", "on", "1"}, {alone}},
        {{"vibrator", "off"}, {alone}},
        {{"flashlight", "1"}, {alone}},
        {{"headset"}, {{1}}},
        {{"fm", "play", "87500"}, {alone}},
        {{"fm", "stop"}, {alone}},
        {{"sensor", "light"}, {{1}}},
        {{"gpio", "get", "5"}, {{1}}},
        {{"gpio", "set", "5", "1"}, {alone}},
        {{"i2c", "read", "2", "48", "00"}, {{2}}},
        {{"lcd", "data", "1", "2", "3"}, {alone}},
        {{"lcd", "mipi", "on"}, {alone}},
        {{"kpd", "open"}, {alone}},
        {{"kpd", "read"}, {{6}}},
        {{"kpd", "close"}, {alone}},
        {{"wifi", "open"}, {alone}},
        {{"wifi", "scan"}, {alone}},
        {{"wifi", "list"}, {apList}},
        {{"wifi", "find", "001122334455"}, {apList}},
        {{"wifi", "close"}, {alone}},
        {{"audio", "play", "tone", "--out", "speaker", "--chl", "mono"}, {alone}},
        {{"audio", "stop"}, {alone}},
        {{"audio", "loopback", "--out", "speaker", "--mic", "builtin"}, {alone, alone, alone, piece, piece, piece, piece}},
        {{"mic", "open", "builtin"}, {alone}},
        {{"mic", "status"}, {alone}},
        {{"mic", "fetch"}, {piece, piece, piece, piece}},
        {{"mic", "capture", "-o", "capture.wav"}, {piece, piece, piece, piece}},
        {{"mic", "close"}, {alone}},
        {{"bt", "on"}, {alone}},
        {{"bt", "scan"}, {alone}},
        {{"bt", "first"}, {{6}}},
        {{"bt", "off"}, {alone}},
        {{"gps", "open"}, {alone}},
        {{"gps", "start"}, {alone}},
        {{"gps", "sats", "4"}, {{1}}},
        {{"gps", "stop"}, {alone}},
        {{"camera", "sensor", "1"}, {alone}},
        {{"camera", "on"}, {alone}},
        {{"camera", "fetch", "-o", "strip.png"}, {{768}}},
        {{"camera", "off"}, {alone}},
    };
    // Words a length as the refusal does, with the singular for 1 only: "0 bytes", "1 byte", "2
    // bytes".
    auto bytes = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    // One try, with a log that shows nothing, so that a verb that settles on the log does not wait.
    struct SilentLog : ScriptedLog {
        bool readable() const override { return true; }
    };
    // Runs an entry with a fresh log and returns the last outcome. The settings hold pointers to
    // local objects, which is fine because runEntry has returned before they go away.
    auto once = [](const CommandSpec& entry, const Args& args, ScriptedTransport& link) {
        SilentLog log;
        RunSettings settings;
        settings.replyTimeoutMs = 1000;
        settings.log = &log;
        return runEntry(entry, args, link, settings).last;
    };
    // Entries are remembered by address and looked up by address at the end, so this relies on
    // parseVerbLine returning pointers into the catalogue itself and not to copies.
    std::set<const CommandSpec*> covered;
    for (const auto& row : rows) {
        VerbLine v = parseVerbLine(row.line);
        ASSERT_NE(v.entry, nullptr) << row.line[0];
        SCOPED_TRACE(v.entry->verb);
        ASSERT_TRUE(v.ok) << v.error;
        covered.insert(v.entry);
        // Each request of a verb gets its own turn at being the overlong one, so a series is run
        // twice for every request it makes.
        for (size_t i = 0; i < row.answers.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const size_t n = row.answers[i].bytes;
            // The longest permitted reply and one byte more. For gps sats that is 1 and 2 bytes,
            // for a verb that answers with its result alone 0 and 1.
            for (size_t length : {n, n + 1}) {
                // A new transport for each length, so that request indexes start from 0 again and
                // the count below covers this run only.
                ScriptedTransport link;
                // The requests before this one succeed with the result alone, so that a series goes on.
                link.setScript([&](const fake::Request&, int at) {
                    if (at != static_cast<int>(i)) return fake::Answer{0, {}};
                    // The result is set to the payload length, which for a bare result of length 0
                    // is also the plain success value 0.
                    return fake::Answer{static_cast<int32_t>(length), Bytes(length, 0xff)};
                });
                Outcome o = once(*v.entry, v.args, link);
                // If the run ended before request i, its long reply was never sent and the checks
                // below would say nothing about it.
                ASSERT_GT(link.requests().size(), i);
                // A reply of the wrong length fails the verb but does not count as a broken link.
                EXPECT_FALSE(o.linkLost) << o.error;
                if (length == n) {
                    // At the permitted length the run may still fail, since a payload full of 0xff
                    // need not make sense to the decoder. So only the wording of the length
                    // refusal is ruled out, not failure as such.
                    EXPECT_EQ(o.error.find("which answers"), std::string::npos) << o.error;
                    continue;
                }
                EXPECT_FALSE(o.ok);
                // For gps sats this gives: the agent answered 2 bytes to "gps sats", which answers
                // 1 byte. Where upTo is set, as for version, it ends in "at most 256 bytes".
                EXPECT_EQ(o.error, "the agent answered " + bytes(length) + " to \"" + v.entry->verb + "\", which answers " +
                                       (row.answers[i].upTo ? "at most " : "") + bytes(n));
            }
        }
        // No request the table does not know of.
        ScriptedTransport link;
        // Every request succeeds with an empty payload here, so that the run goes as far as it can
        // and its requests can be counted.
        link.setScript([](const fake::Request&, int) { return fake::Answer{0, {}}; });
        once(*v.entry, v.args, link);
        // Requests that a series makes to finish have no place in the table, so their number is
        // added to the expected total. Both series and finish are optional and have to be tested
        // before the call.
        size_t finishing = v.entry->series && v.entry->series->finish ? v.entry->series->finish(v.args).size() : 0;
        EXPECT_EQ(link.requests().size(), row.answers.size() + finishing);
    }
    // A verb added to the catalogue without a row above fails here, which keeps the length check
    // complete.
    for (const auto& entry : catalogue()) EXPECT_EQ(covered.count(&entry), 1u) << "no row for " << entry.verb;
}

// The entries are data that other areas add to: what the engine and the plan reader rely on.
TEST(Decoders, EveryEntryIsComplete) {
    for (const auto& entry : catalogue()) {
        SCOPED_TRACE(entry.verb);
        if (entry.series) {  // a series stands in for encode and decode
            EXPECT_TRUE(entry.series->encode);
            EXPECT_TRUE(entry.series->decode);
        } else {
            EXPECT_TRUE(entry.encode);
            EXPECT_TRUE(entry.decode);
        }
        EXPECT_FALSE(entry.help.empty());
        // Fields are looked up by name, so two with the same name in one entry could not be told
        // apart. Starting k at i + 1 compares each pair once and no field with itself.
        for (size_t i = 0; i < entry.fields.size(); ++i)
            for (size_t k = i + 1; k < entry.fields.size(); ++k) EXPECT_NE(entry.fields[i].name, entry.fields[k].name);
        if (entry.poll) {
            // The interval must be above zero and the limit longer than the interval, so that
            // there is time to ask again before giving up.
            EXPECT_GT(entry.poll->everyMs, 0);
            EXPECT_GT(entry.poll->upToMs, entry.poll->everyMs);
            // The field that ends the polling has to be one that the entry declares, or its
            // condition would name something unknown.
            EXPECT_NE(findField(entry, entry.poll->until.field), nullptr) << entry.poll->until.field;
        }
    }
}

TEST(DecoderArgs, RangesAndChoicesAreChecked) {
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
        VerbLine v = parseVerbLine(c.line);
        // The entry is set even though the line is refused: the verb was recognised, and only its
        // arguments are wrong.
        ASSERT_NE(v.entry, nullptr);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, c.error);
    }
}

TEST(Decoders, IndicatorsFmAndSensors) {
    const std::string seeIt = ", to be seen by eye";
    // FM frequencies go out in three bytes, high byte first: 87500 is 0x0155CC and becomes 01 55
    // CC. Vibrator off is the request for on with 0 seconds. A sensor verdict of 0 means passed
    // and 1 means failed, and an empty payload is refused even when the result is 1. Sensors may
    // be given by name or number: 8 is shown as proximity, while 65 has no name and is shown as a
    // type.
    check({
        {{"backlight", "lcd", "128"}, 12, {0, 128}, {0, {}}, true, {{"light", "lcd"}, {"brightness", 128}},
         "LCD backlight at 128" + seeIt},
        {{"backlight", "buttons", "0"}, 12, {2, 0}, {0, {}}, true, {{"light", "buttons"}, {"brightness", 0}},
         "buttons backlight off" + seeIt},
        {{"vibrator", "on", "5"}, 12, {3, 5}, {0, {}}, true, {{"seconds", 5}},
         "vibrator on for 5 s, to be felt"},
        {{"vibrator", "off"}, 12, {3, 0}, {0, {}}, true, nullptr, "vibrator off"},
        {{"flashlight", "200"}, 12, {4, 200}, {0, {}}, true, {{"value", 200}}, "flashlight 0xc8" + seeIt},
        {{"flashlight", "0x05"}, 12, {4, 5}, {-1, {}}, false, {{"value", 5}},
         "flashlight value 0x05 not written: the handset's shell command failed"},
        {{"headset"}, 12, {6, 0}, {1, {2}}, true, {{"state", "plugged"}, {"switch", 2}}, "headset plugged (switch state 2)"},
        {{"headset"}, 12, {6, 0}, {1, {0}}, true, {{"state", "unplugged"}, {"switch", 0}},
         "headset unplugged (switch state 0)"},
        {{"headset"}, 12, {6, 0}, {1, {255}}, false, {{"state", "unknown"}, {"switch", 255}},
         "headset state unknown: the handset's headset switch could not be read"},
        {{"headset"}, 12, {6, 0}, {0, {}}, false, nullptr, "the agent answered without headset state"},
        {{"fm", "play", "87500"}, 13, {1, 0x01, 0x55, 0xCC}, {0, {}}, true, {{"frequency", 87500}},
         "FM radio playing 87500 kHz on the headset"},
        {{"fm", "play", "101700"}, 13, {1, 0x01, 0x8D, 0x44}, {-1, {}}, false, {{"frequency", 101700}},
         "FM radio not playing 101700 kHz: the receiver did not load or tune, or the headset output did not "
         "connect (the agent answered -1)"},
        {{"fm", "stop"}, 13, {2}, {0, {}}, true, nullptr, "FM radio stopped and unloaded"},
        {{"sensor", "accelerometer"}, 21, {1}, {1, {0}}, true, {{"type", 1}, {"passed", true}},
         "accelerometer (type 1) switched on and off"},
        {{"sensor", "proximity"}, 21, {8}, {1, {1}}, false, {{"type", 8}, {"passed", false}},
         "proximity (type 8) failed: the handset has no such sensor, or neither its sensors module nor the sensor "
         "service could switch it on"},
        {{"sensor", "8"}, 21, {8}, {1, {0}}, true, {{"type", 8}, {"passed", true}}, "proximity (type 8) switched on and off"},
        {{"sensor", "0x41"}, 21, {65}, {1, {0}}, true, {{"type", 65}, {"passed", true}}, "sensor type 65 switched on and off"},
        {{"sensor", "light"}, 21, {5}, {1, {}}, false, nullptr, "the agent answered without sensor verdict"},
    });
}

TEST(DecoderArgs, IndicatorFmAndSensorArgumentsAreChecked) {
    struct Case {
        std::vector<std::string> line;
        std::string error;
    } cases[] = {
        {{"backlight", "keyboard", "5"}, "backlight: LIGHT must be one of: lcd, buttons (got \"keyboard\")"},
        {{"backlight", "lcd", "256"}, "backlight: N must be an integer from 0 to 255 (got \"256\")"},
        {{"vibrator", "on", "0"}, "vibrator on: SECONDS must be an integer from 1 to 255 (got \"0\")"},
        {{"fm", "play", "16777216"}, "fm play: FREQUENCY must be an integer from 1 to 16777215 (got \"16777216\")"},
        {{"sensor", "barometer"},
         "sensor: TYPE must be one of: accelerometer, magnetic_field, orientation, gyroscope, light, pressure, "
         "temperature, proximity, gravity, linear_acceleration, rotation_vector, relative_humidity, "
         "ambient_temperature, or an integer from 0 to 255 (got \"barometer\")"},
        {{"sensor", "256"},
         "sensor: TYPE must be one of: accelerometer, magnetic_field, orientation, gyroscope, light, pressure, "
         "temperature, proximity, gravity, linear_acceleration, rotation_vector, relative_humidity, "
         "ambient_temperature, or an integer from 0 to 255 (got \"256\")"},
    };
    for (const auto& c : cases) {
        VerbLine v = parseVerbLine(c.line);
        ASSERT_NE(v.entry, nullptr);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, c.error);
    }
    size_t used;
    const CommandSpec* sensor = findCommand({"sensor"}, &used);
    ASSERT_NE(sensor, nullptr);
    // The usage lists the names and then TYPE, the placeholder for a plain number, because this
    // argument takes either.
    EXPECT_EQ(usageOf(*sensor),
              "sensor accelerometer|magnetic_field|orientation|gyroscope|light|pressure|temperature|proximity|gravity|"
              "linear_acceleration|rotation_vector|relative_humidity|ambient_temperature|TYPE");
}

}  // namespace
