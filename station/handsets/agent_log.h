// The agent's log as the station reads it: a handset is a link plus this log. On a virtual
// handset it is the system log in the handset's root; over adb it is the handset's logcat, the
// agent's tag only (AdbLogcat). Tests script their own (tests/station/scripted_log.h).
#pragma once
#include <string>
#include <vector>

namespace station {

class AgentLog {
public:
    virtual ~AgentLog() = default;
    // Notes where the log stands; the engine calls it before each request.
    virtual void mark() = 0;
    // The messages of the agent's error and fatal lines logged since the last mark, in order,
    // repeats left out (agentErrorLines); nothing when there was no mark. It may be asked more
    // than once after one mark, and then answers the same or more.
    virtual std::vector<std::string> errorsSinceMark() = 0;
    // The messages of the agent's debug lines since the last mark (the paths and statuses a
    // handler logs as it goes), for a decoder that tells causes apart by them; nothing where the
    // log does not keep them.
    virtual std::vector<std::string> debugSinceMark() { return {}; }
    // Whether the log can be read at all, and whether it shows text (a line of any priority)
    // since the last mark, read afresh each time: a verb that waits for the handset to report
    // something reads it so. A log the station cannot read shows nothing.
    virtual bool readable() const { return false; }
    virtual bool showsSinceMark(const std::string& text) { return false; }
};

// A handset whose log the station cannot read: nothing is found.
class NoAgentLog : public AgentLog {
public:
    void mark() override {}
    std::vector<std::string> errorsSinceMark() override { return {}; }
};

}  // namespace station
