// The agent's own words in a failure's reason: its error lines from a virtual handset's system log.
#include "station/handsets/failure_detail.h"

#include <algorithm>

#include "station/handsets/handset_log.h"

namespace station {
namespace {

constexpr const char* AGENT_TAG = "Virelkan";
// One request's lines are far less than this; a longer stretch keeps its newest part.
constexpr size_t LOG_READ_MAX = 65536;
constexpr const char* LINE_CUT = "...";
constexpr const char* DETAIL_HEAD = "agent log: ";
constexpr const char* DETAIL_SEPARATOR = " | ";

// The message of one line when it is the agent's error or fatal line, else "".
std::string agentError(const std::string& line) {
    // "MM-DD HH:MM:SS.mmm P/TAG(  PID): message": the stamp has no '/', so the first one follows
    // the priority letter.
    size_t slash = line.find('/');
    if (slash == std::string::npos || slash < 2 || line[slash - 2] != ' ') return std::string();
    char priority = line[slash - 1];
    if (priority != 'E' && priority != 'F') return std::string();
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

// Cut to the set length on a character boundary, so that a cut never splits a UTF-8 sequence.
std::string cut(const std::string& s) {
    if (s.size() <= FAILURE_DETAIL_LINE_MAX) return s;
    size_t keep = FAILURE_DETAIL_LINE_MAX - std::char_traits<char>::length(LINE_CUT);
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    return s.substr(0, keep) + LINE_CUT;
}

}  // namespace

std::vector<std::string> agentErrorLines(const std::string& logText) {
    std::vector<std::string> out;
    size_t start = 0;
    // Only whole lines: the last one may still be on its way.
    for (size_t end = logText.find('\n'); end != std::string::npos; end = logText.find('\n', start)) {
        std::string message = agentError(logText.substr(start, end - start));
        start = end + 1;
        if (!message.empty() && std::find(out.begin(), out.end(), message) == out.end()) out.push_back(message);
    }
    return out;
}

void VirtualHandsetLog::mark() {
    from_ = systemLogEnd(root_);
    read_ = false;
    lines_.clear();
}

std::vector<std::string> VirtualHandsetLog::errorsSinceMark() {
    if (!read_) {
        lines_ = agentErrorLines(systemLogSince(root_, from_, LOG_READ_MAX));
        read_ = true;
    }
    return lines_;
}

std::string withAgentLines(const std::string& reason, const std::vector<std::string>& lines) {
    std::vector<std::string> fresh;
    for (const auto& l : lines)
        if (reason.find(l) == std::string::npos && reason.find(cut(l)) == std::string::npos) fresh.push_back(cut(l));
    if (fresh.empty()) return reason;
    std::string out = reason + (reason.empty() ? "" : "; ") + DETAIL_HEAD;
    size_t shown = std::min(fresh.size(), FAILURE_DETAIL_LINES);
    for (size_t i = 0; i < shown; ++i) out += (i ? DETAIL_SEPARATOR : "") + fresh[i];
    if (fresh.size() > shown) out += DETAIL_SEPARATOR + ("(" + std::to_string(fresh.size() - shown) + " more)");
    return out;
}

}  // namespace station
