// The person at the station: confirmation questions of a plan answered y/n on the terminal
// with a time-out, by the plan's auto answer (--yes, or no terminal), or on a virtual handset
// by its virtual operator (virtual/operator in the handset root).
#pragma once
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "station/plan/run_observer.h"

namespace station {
class WebBoard;
class PageQuestion;
}  // namespace station

namespace station {

// The virtual operator's file, relative to a handset root.
constexpr const char* VIRTUAL_OPERATOR = "virtual/operator";
constexpr int CONFIRM_TIMEOUT_MS = 60000;  // a person at the line answers within a minute

// Where the person at the station is asked.
struct TerminalDesk {
    bool ask = false;          // a person at a terminal is asked (not with --yes)
    int inFd = 0;              // where the answers come from
    FILE* out = nullptr;       // where the questions go (stderr when null)
    int timeoutMs = CONFIRM_TIMEOUT_MS;
    std::mutex* lock = nullptr;  // one question at a time when handsets run side by side
    bool autoOnly = false;     // --yes: the plan's auto answers, asked of nobody (not on the board either)
};

// The answer of a virtual handset's operator to the question, if its root has one that answers it.
std::optional<bool> virtualOperatorAnswer(const std::string& root, const std::string& question);
// Asks y/n on the desk's terminal (when it asks) and on the board's page (when given) until a
// clear answer from either, the time-out or Ctrl-C.
OperatorAnswer askOperator(const TerminalDesk& desk, const std::string& handset, const std::string& question,
                           const PageQuestion* page = nullptr);
// The whole rule: the virtual operator of root (when root is a virtual handset), else the person
// (at the terminal when the desk asks, on the web board's tile of slot when there is a board),
// else the plan's auto answer, else no answer.
OperatorAnswer confirmWith(const TerminalDesk& desk, const std::string& root, const std::string& handset,
                           const std::string& question, std::optional<bool> autoAnswer, WebBoard* board = nullptr,
                           size_t slot = 0);

// One handset's desk in a run: confirmWith for its root and name.
class HandsetDesk : public OperatorDesk {
public:
    HandsetDesk(TerminalDesk desk, std::string root, std::string handset, WebBoard* board = nullptr, size_t slot = 0)
        : desk_(desk), root_(std::move(root)), handset_(std::move(handset)), board_(board), slot_(slot) {}
    OperatorAnswer confirm(const std::string& question, std::optional<bool> autoAnswer, int timeoutMs) override {
        TerminalDesk desk = desk_;
        if (timeoutMs > 0) desk.timeoutMs = timeoutMs;
        return confirmWith(desk, root_, handset_, question, autoAnswer, board_, slot_);
    }

private:
    TerminalDesk desk_;
    std::string root_, handset_;
    WebBoard* board_;
    size_t slot_;
};

}  // namespace station
