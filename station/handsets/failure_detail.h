// The agent's own words in a failure's reason: its error lines from a virtual handset's system log.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "station/handsets/agent_log.h"
#include "station/handsets/handset_log.h"

namespace station {

// At most this many lines go into a reason, each cut to LINE_MAX characters: a reason is read on
// one console line and in a report's table, and the whole log stays on the handset.
constexpr size_t FAILURE_DETAIL_LINES = 3;
constexpr size_t FAILURE_DETAIL_LINE_MAX = 160;

// The messages of the agent's error and fatal lines in logcat's time form ("12-20 20:30:10.652
// E/Virelkan( 3153): drvOpen(): ..." gives "drvOpen(): ..."), in order, repeats left out; other
// priorities, other tags and lines not in that form are passed over. Unbounded: the caller cuts.
std::vector<std::string> agentErrorLines(const std::string& logText);

// A virtual handset's log: the system log in its root. The log is read once per mark, and only
// when the lines are asked for (a request that passes reads nothing).
class VirtualHandsetLog : public AgentLog {
public:
    explicit VirtualHandsetLog(std::string root) : root_(std::move(root)) {}
    void mark() override;
    std::vector<std::string> errorsSinceMark() override;
    std::vector<std::string> debugSinceMark() override;
    bool readable() const override { return true; }
    bool showsSinceMark(const std::string& text) override;

private:
    std::string root_;
    LogMark from_;
    bool read_ = true;
    std::string text_;  // the log since the mark, once read
    const std::string& sinceMark();
};

// The reason with the agent's lines after it ("...; agent log: a | b"), bounded as above; lines
// the reason already quotes are not repeated, nor the handlers' routine lines ("data[0] = 1",
// "retunnum = 1600"), and none at all leave the reason as it is.
std::string withAgentLines(const std::string& reason, const std::vector<std::string>& lines);

}  // namespace station
