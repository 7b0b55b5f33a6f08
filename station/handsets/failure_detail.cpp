// The agent's own words in a failure's reason: its error lines from a virtual handset's system log.
#include "station/handsets/failure_detail.h"

#include <algorithm>
#include <cstring>

#include "station/base/text.h"
#include "station/handsets/handset_log.h"

namespace station {
namespace {

constexpr const char* AGENT_TAG = "Virelkan";
// One request's lines are far less than this; a longer stretch keeps its newest part.
constexpr size_t LOG_READ_MAX = 65536;
constexpr const char* DETAIL_HEAD = "agent log: ";
constexpr const char* DETAIL_SEPARATOR = " | ";
constexpr const char* ERROR_PRIORITIES = "EF";
constexpr const char* DEBUG_PRIORITY = "D";

// The message of one line when it is the agent's line of one of these priorities, else "".
std::string agentMessage(const std::string& line, const char* priorities) {
    // "MM-DD HH:MM:SS.mmm P/TAG(  PID): message": the stamp has no '/', so the first one follows
    // the priority letter.
    size_t slash = line.find('/');
    if (slash == std::string::npos || slash < 2 || line[slash - 2] != ' ') return std::string();
    char priority = line[slash - 1];
    if (std::strchr(priorities, priority) == nullptr) return std::string();
    size_t open = line.find('(', slash);
    if (open == std::string::npos || line.compare(slash + 1, open - slash - 1, AGENT_TAG) != 0) return std::string();
    size_t at = open + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits || line.compare(at, 3, "): ") != 0) return std::string();
    std::string message = line.substr(at + 3);
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
}

// The handlers log these at error priority on every request (the sub-command, what a read gave,
// the microphone chosen): they explain no failure, so a reason does not quote them. Decoders
// still see them.
const char* const kRoutineLines[] = {"data[0] = ", "retunnum = ", "(): AUD_INDEV_"};

bool routine(const std::string& message) {
    for (const char* r : kRoutineLines)
        if (message.find(r) != std::string::npos) return true;
    return false;
}


}  // namespace

namespace {

// The agent's messages of these priorities, in order, repeats left out.
std::vector<std::string> agentMessages(const std::string& logText, const char* priorities) {
    std::vector<std::string> out;
    size_t start = 0;
    // Only whole lines: the last one may still be on its way.
    for (size_t end = logText.find('\n'); end != std::string::npos; end = logText.find('\n', start)) {
        std::string message = agentMessage(logText.substr(start, end - start), priorities);
        start = end + 1;
        if (!message.empty() && std::find(out.begin(), out.end(), message) == out.end()) out.push_back(message);
    }
    return out;
}

}  // namespace

std::vector<std::string> agentErrorLines(const std::string& logText) { return agentMessages(logText, ERROR_PRIORITIES); }

void VirtualHandsetLog::mark() {
    from_ = systemLogEnd(root_);
    read_ = false;
    text_.clear();
}

const std::string& VirtualHandsetLog::sinceMark() {
    if (!read_) {
        text_ = systemLogSince(root_, from_, LOG_READ_MAX);
        read_ = true;
    }
    return text_;
}

std::vector<std::string> VirtualHandsetLog::errorsSinceMark() { return agentMessages(sinceMark(), ERROR_PRIORITIES); }

std::vector<std::string> VirtualHandsetLog::debugSinceMark() { return agentMessages(sinceMark(), DEBUG_PRIORITY); }

bool VirtualHandsetLog::showsSinceMark(const std::string& text) {
    return systemLogSince(root_, from_, LOG_READ_MAX).find(text) != std::string::npos;
}

std::string withAgentLines(const std::string& reason, const std::vector<std::string>& lines) {
    std::vector<std::string> fresh;
    for (const auto& l : lines)
        if (!routine(l) && reason.find(l) == std::string::npos &&
            reason.find(cut(l, FAILURE_DETAIL_LINE_MAX)) == std::string::npos)
            fresh.push_back(cut(l, FAILURE_DETAIL_LINE_MAX));
    if (fresh.empty()) return reason;
    std::string out = reason + (reason.empty() ? "" : "; ") + DETAIL_HEAD;
    size_t shown = std::min(fresh.size(), FAILURE_DETAIL_LINES);
    for (size_t i = 0; i < shown; ++i) out += (i ? DETAIL_SEPARATOR : "") + fresh[i];
    if (fresh.size() > shown) out += DETAIL_SEPARATOR + ("(" + std::to_string(fresh.size() - shown) + " more)");
    return out;
}

}  // namespace station
