// The station's exit codes, one per kind of ending; --help lists them.
#pragma once

namespace station {

constexpr int EXIT_OK = 0;           // the command succeeded / every required step passed
constexpr int EXIT_FAILED = 1;       // the agent answered a failure / a required step failed
constexpr int EXIT_USAGE = 2;        // bad command line: unknown verb or option, bad argument
constexpr int EXIT_PLAN = 3;         // the plan cannot be read or is not valid
constexpr int EXIT_NO_AGENT = 4;     // no agent connected within the time-out
constexpr int EXIT_BAD_HELLO = 5;    // the peer's hello was not the agent's
constexpr int EXIT_LINK_LOST = 6;    // the connection was lost or out of step (or for good in a plan)
constexpr int EXIT_NO_REPLY = 7;     // the agent did not answer within the reply time-out
constexpr int EXIT_START = 8;        // the station could not start the agent or make a handset
constexpr int EXIT_INTERNAL = 9;     // the station itself failed (a fault of ours; the message says what)
constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C (the plan's teardown has run)

}  // namespace station
