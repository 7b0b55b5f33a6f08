// The one engine that runs a catalogue entry, for the CLI and for the plan runner: the request
// through the transport, link errors, the decode, pass/fail, and the station's only polling loop.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "station/catalogue/catalogue.h"
#include "station/handsets/agent_log.h"
#include "station/base/interrupt.h"
#include "station/link/transport.h"

namespace station {

// How one run of an entry goes: set from a plan step, or from the entry's own rule.
struct RunSettings {
    int replyTimeoutMs = 10000;  // per request
    int pollEveryMs = 0;         // 0: one try
    int pollUpToMs = 0;          // no new try once this would be passed
    // More the answer must meet to pass (a step's expect_result and limits); may be empty.
    std::function<bool(const Outcome&, std::string* why)> judge;
    std::function<void(const std::string&)> onPoll;  // live state between tries; may be empty
    InterruptLevel level = InterruptLevel::Steps;    // Ctrl-C at this level ends the polling
    // The handset's log, when the station reads it: a failure's reason gets the agent's error
    // lines from it. May be null.
    AgentLog* log = nullptr;
};

struct RunOutcome {
    Outcome last;                   // the last try, a link failure included
    std::optional<Outcome> answer;  // the last try the agent answered
    bool passed = false;
    std::string why;  // when !passed
    int tries = 0;
    double seconds = 0;
};

// Sleeps ms unless Ctrl-C reaches the level first; false when interrupted.
bool pauseFor(int ms, InterruptLevel level);

// One request and its decode.
Outcome execute(const CommandSpec& entry, const Args& args, Transport& link, int replyTimeoutMs);
// The entry's own polling rule, if it has one, with this reply time-out.
RunSettings defaultRunSettings(const CommandSpec& entry, int replyTimeoutMs);
// Tries until the answer passes, the polling time is up, the link fails or Ctrl-C comes.
RunOutcome runEntry(const CommandSpec& entry, const Args& args, Transport& link, const RunSettings& settings);

// What the CLI runs a verb with.
struct CommandContext {
    Transport& link;
    int replyTimeoutMs;
    std::function<void(const std::string&)> progress;  // live state for polled verbs; may be empty
    AgentLog* log = nullptr;  // as RunSettings::log
};
// A verb with the entry's own rule, as one Outcome: ok only when it passed, error says why not.
Outcome runCommand(CommandContext& ctx, const CommandSpec& entry, const Args& args);

}  // namespace station
