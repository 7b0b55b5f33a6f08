// The person at the station: confirmation questions of a plan answered y/n on the terminal
// with a time-out, by the plan's auto answer (--yes, or no terminal), or on a virtual handset
// by its virtual operator (virtual/operator in the handset root).
#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace station {

// The virtual operator's file, relative to a handset root.
constexpr const char* VIRTUAL_OPERATOR = "virtual/operator";
constexpr int CONFIRM_TIMEOUT_MS = 60000;  // a person at the line answers within a minute

struct OperatorAnswer {
    bool answered = false;  // false: nobody answered, why says so
    bool yes = false;
    std::string by;         // "the operator", "the virtual operator", "the plan's auto answer"
    std::string why;
};

struct OperatorDesk {
    bool ask = false;          // a person at a terminal is asked (not with --yes)
    int inFd = 0;              // where the answers come from
    FILE* out = nullptr;       // where the questions go (stderr when null)
    int timeoutMs = CONFIRM_TIMEOUT_MS;
    std::mutex* lock = nullptr;  // one question at a time when handsets run side by side
};

// The answer of a virtual handset's operator to the question, if its root has one that answers it.
std::optional<bool> virtualOperatorAnswer(const std::string& root, const std::string& question);
// Asks y/n on the desk's terminal until a clear answer, the time-out or Ctrl-C.
OperatorAnswer askOperator(const OperatorDesk& desk, const std::string& handset, const std::string& question);
// The whole rule: the virtual operator of root (when root is a virtual handset), else the person
// (when the desk asks), else the plan's auto answer, else no answer.
OperatorAnswer confirmWith(const OperatorDesk& desk, const std::string& root, const std::string& handset,
                           const std::string& question, std::optional<bool> autoAnswer);

}  // namespace station
