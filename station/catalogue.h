// The command catalogue: one entry per station verb, with its argument rules, the request(s) it
// sends and the decoder that turns the reply into values for a person and for plan limits.
// The CLI verbs and the plan steps are both driven from here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/protocol.h"

namespace station {

struct ArgSpec {
    std::string name;                  // shown in usage, e.g. "N", "LEVEL"
    std::vector<std::string> choices;  // when not empty: one of these words
    long min = 0, max = 0;             // when choices is empty: an integer in [min, max]
    bool repeated = false;             // the last argument only: zero or more of it
    bool hex = false;                  // the integer is written in hex, with or without 0x ("ff")
};

// What one run of a command gave.
struct Outcome {
    bool ok = false;               // the link worked and the agent's answer means success
    int32_t result = -1;           // the (last) 4-byte result
    std::vector<uint8_t> data;     // the (last) response bytes
    nlohmann::json value;          // decoded fields, e.g. {"level": 1}; what plan limits test
    std::string text;              // the decoded answer for a person
    std::string error;             // why it failed, when !ok
    bool linkLost = false;         // the failure was the connection, not the agent's answer
};

struct CommandContext {
    AgentLink& link;
    int replyTimeoutMs;                                // per request
    std::function<void(const std::string&)> progress;  // live state for long commands; may be empty
};

struct CommandSpec {
    std::string verb;  // one or two words: "version", "gpio get"
    std::vector<ArgSpec> args;
    std::string help;  // one line
    // Runs the command with arguments already checked against args.
    std::function<Outcome(CommandContext&, const std::vector<long>& ints,
                          const std::vector<std::string>& words)>
        run;
    // Decoded field names (Outcome::value keys); when given, plan limits are checked against
    // them when the plan is read. Empty: any name is accepted and checked when the step runs.
    std::vector<std::string> fields;
};

// Every command, in the order --help lists them.
const std::vector<CommandSpec>& catalogue();
// Finds the entry for the leading words of argv ("gpio", "get", ...); sets consumed.
const CommandSpec* findCommand(const std::vector<std::string>& words, size_t* consumed);
// Checks arguments against the entry; false with a message naming the valid choices.
bool checkArgs(const CommandSpec& entry, const std::vector<std::string>& args, std::vector<long>* ints,
               std::vector<std::string>* words, std::string* error);
std::string usageOf(const CommandSpec& entry);
// Every verb, in catalogue order, separated by ", ": what an unknown-verb message offers.
std::string verbList();

// One request through the link, as most commands do it: fills result, data, and the link error.
Outcome request(CommandContext& ctx, uint8_t cmd, const std::vector<uint8_t>& payload);

// The largest payload one frame can carry: the agent reads at most 2048 bytes per request.
constexpr size_t MAX_PAYLOAD = 2048 - FRAME_HEADER_SIZE;

// Each area adds its entries (and one call line in catalogue.cpp).
void addCoreCommands(std::vector<CommandSpec>& out);
void addDevicesCommands(std::vector<CommandSpec>& out);  // tcard, sim
void addPowerCommands(std::vector<CommandSpec>& out);    // charger
void addDriverCommands(std::vector<CommandSpec>& out);   // gpio, i2c, lcd
void addInputCommands(std::vector<CommandSpec>& out);    // kpd
void addWifiCommands(std::vector<CommandSpec>& out);     // wifi

}  // namespace station
