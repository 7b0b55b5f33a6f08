// The command catalogue: one entry of data per station verb. The CLI verbs and the plan steps
// are both run from here, by the one engine (station/catalogue/engine.h).
//
// Adding a verb: in commands/MODULE.cpp, named after the agent module it reaches, push one CommandSpec with
//   - verb, args and a one-line help (name the decoded fields in it);
//   - encode: the checked arguments -> the command number, the payload and the response bytes
//     the command answers (often just fixedRequest(CMD, {SUB}) for one that answers its result
//     alone); the engine refuses a reply with more before it is decoded;
//   - decode: a pure function of the arguments and the reply (result + response bytes) -> ok,
//     the named fields, the text for a person and, when !ok, why. zeroPasses() covers the
//     commands that answer 0 or -1; needBytes() refuses a success without its bytes;
//   - fields: every decoded field with its type and unit; plan limits are checked against
//     them when the plan is read;
//   - poll, where the verb is only done after repeated requests (a scan): every N ms, up to T
//     ms, until a field condition holds. The engine does the polling; never write a loop.
// Then add a table test of reply bytes -> fields (tests/station/decoders_test.cpp shows how).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wire.h"
#include "station/catalogue/limits.h"
#include "station/link/agent_link.h"

namespace station {

struct ArgSpec {
    std::string name;                  // shown in usage, e.g. "N", "LEVEL"
    std::vector<std::string> choices;  // when not empty: one of these words
    long min = 0, max = 0;             // when choices is empty: an integer in [min, max];
                                       // with choices and max > min: a word or such an integer
    bool repeated = false;             // the last argument only: zero or more of it
    bool hex = false;                  // the integer is written in hex, with or without 0x ("ff")
    size_t maxCount = 0;               // repeated: at most this many (0: no limit)
    std::string tooMany{};             // repeated: why maxCount is the limit
    bool text = false;                 // any word (a file name); kept in Args::words
};

// The arguments of one run, checked against the entry's ArgSpecs: integers and words in order.
struct Args {
    std::vector<long> ints;
    std::vector<std::string> words;
};

// The response bytes a success of a request carries: exactly `bytes` (a count, an address, an
// image), or at most that many (upTo: a text, a list). A reply with more is no answer of the
// command (a flood of 0xff is not "255 satellites"); the engine refuses it for every verb, with
// the verb and both lengths.
struct Answer {
    size_t bytes = 0;  // 0: the result alone
    bool upTo = false;
};

struct Request {
    uint8_t cmd = 0;
    std::vector<uint8_t> payload;
    std::string error{};  // when set, nothing is sent: why the arguments make no request
    Answer answer{};
};

// A file a verb produces (a capture as WAV, a spectrum as PNG). A plan run saves it with the
// step's results; the CLI writes it where it was asked to (`asked`) and keeps the others.
struct Artifact {
    std::string name;
    std::string bytes;
    bool asked = false;
    // A picture that shows its verdict: the plan run draws it again once the step is judged,
    // with the step's limits (one line each) and its verdict line.
    std::function<std::string(const std::vector<std::string>& limits, const std::string& verdict, bool passed)> redraw{};
};

struct Field {
    std::string name;
    FieldType type;
    std::string unit;  // "ms", "dBm"; empty when the value has none
};

// What a decoder makes of one reply.
struct Decoded {
    bool ok = false;                                  // the answer means success
    nlohmann::json value;                             // the decoded fields (null when none)
    std::string text;                                 // the answer for a person
    std::string error;                                // why it is no success, when !ok
    std::vector<Artifact> files{};
};

// Repeat the request every everyMs, for at most upToMs, until the answer is a success and
// `until` holds on its fields.
struct PollRule {
    int everyMs = 0;
    int upToMs = 0;
    Limit until;
};

// A verb that takes several requests (a capture in pieces, a loopback): the requests in order,
// and a pure decode of the replies. The engine sends them one after another and stops after the
// first negative answer, so the last reply decode sees is the one that ended the series.
// A series may also end what it started: finish's requests go out after it whatever happened
// (a tone stopped, a microphone closed); their answers are not decoded.
struct Series {
    std::function<std::vector<Request>(const Args&)> encode;
    std::function<Decoded(const Args&, const std::vector<Reply>&)> decode;
    std::function<std::vector<Request>(const Args&)> finish{};
};

// Some answers come before the handset is where they say: the adapter reports off a moment after
// "bt off" was accepted, and an enable sent before that report is skipped. When the request's log
// shows `when`, the engine reads the agent's log until it shows `until`, for at most upToMs, and
// fails with notReached if it does not; without a log to read it pauses upToMs.
struct SettleRule {
    std::string when;
    std::string until;
    int upToMs = 0;
    std::string notReached;
};

struct CommandSpec {
    std::string verb;  // one or two words: "version", "gpio get"
    std::vector<ArgSpec> args;
    std::string help;  // one line
    std::function<Request(const Args&)> encode;
    std::function<Decoded(const Args&, const Reply&)> decode;
    std::vector<Field> fields;
    std::optional<PollRule> poll;
    std::optional<Series> series{};  // when set, it stands in for encode and decode
    std::optional<SettleRule> settle{};
};

// What one run of a command gave (after polling, if any).
struct Outcome {
    bool ok = false;               // the link worked and the agent's answer means success
    int32_t result = -1;           // the (last) 4-byte result
    std::vector<uint8_t> data;     // the (last) response bytes
    nlohmann::json value;          // decoded fields, e.g. {"level": 1}; what plan limits test
    std::string text;              // the decoded answer for a person
    std::string error;             // why it failed, when !ok
    bool linkLost = false;         // the failure was the connection, not the agent's answer
    std::vector<Artifact> files;   // what the decode produced
};

// Every command, in the order --help lists them.
const std::vector<CommandSpec>& catalogue();
// Finds the entry for the leading words of argv ("gpio", "get", ...); sets consumed.
const CommandSpec* findCommand(const std::vector<std::string>& words, size_t* consumed);
// Checks arguments against the entry; false with a message naming the valid choices.
bool checkArgs(const CommandSpec& entry, const std::vector<std::string>& args, Args* out, std::string* error);
std::string usageOf(const CommandSpec& entry);
// Every verb, in catalogue order, separated by ", ": what an unknown-verb message offers.
std::string verbList();
// The entry's field of that name ("result" included), or nullptr.
const Field* findField(const CommandSpec& entry, const std::string& name);
std::string fieldList(const CommandSpec& entry);  // "level, result"

// The largest payload one frame can carry: the agent reads at most 2048 bytes per request.
constexpr size_t MAX_PAYLOAD = REQUEST_FRAME_MAX - DIAG_HEADER_SIZE;

// Building blocks for entries.
std::function<Request(const Args&)> fixedRequest(uint8_t cmd, std::vector<uint8_t> payload, Answer answer = {});
// Why the reply carries more bytes than the request answers ("the agent answered 2048 bytes to
// "gps sats", which answers 1 byte"), or "" when it does not.
std::string answerTooLong(const std::string& verb, const Request& req, const Reply& reply);
// The usual answer: a negative result is a failure "the agent answered N".
Decoded resultDecoded(const Reply& reply);
// For commands that answer 0 for yes and anything else for no: ok, the fields, and the text
// and error for each side.
Decoded zeroPasses(const Reply& reply, nlohmann::json value, const std::string& passText,
                   const std::string& failText, const std::string& failError);
// For commands that answer 0 when they did it: done, else failed with the result.
Decoded zeroOrFail(const Reply& reply, const std::string& done, const std::string& failed);
// A success that lacks the bytes it promises is no success; false (and d.error set) then. (One
// with more never reaches a decoder: answerTooLong.)
bool needBytes(Decoded& d, const Reply& reply, size_t n, const std::string& what);

// Each area adds its entries (and one call line in catalogue.cpp).
void addCoreCommands(std::vector<CommandSpec>& out);
void addDevicesCommands(std::vector<CommandSpec>& out);  // tcard, sim
void addPowerCommands(std::vector<CommandSpec>& out);    // charger
void addIndicatorCommands(std::vector<CommandSpec>& out);  // backlight, vibrator, flashlight, headset
void addFmCommands(std::vector<CommandSpec>& out);         // fm
void addSensorCommands(std::vector<CommandSpec>& out);     // sensor
void addDriverCommands(std::vector<CommandSpec>& out);   // gpio, i2c, lcd
void addInputCommands(std::vector<CommandSpec>& out);    // kpd

// The keypad's keys by name ("VOLUMEUP"), as "kpd read" tells them: the name of a key code
// (nullptr for a code without one), the code of a name (-1 for none), and every name.
const char* keyName(int code);
int keyCode(const std::string& name);
std::string keyNames();
void addWifiCommands(std::vector<CommandSpec>& out);     // wifi
void addAudioCommands(std::vector<CommandSpec>& out);    // audio, mic
void addBluetoothCommands(std::vector<CommandSpec>& out);  // bt
void addGpsCommands(std::vector<CommandSpec>& out);        // gps
void addCameraCommands(std::vector<CommandSpec>& out);     // camera
// Whether word is an option of some verb ("--out"): the CLI leaves such words to the verb.
bool isVerbOption(const std::string& word);

}  // namespace station
