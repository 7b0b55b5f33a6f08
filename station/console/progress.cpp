// The console's observers of a plan run: lines, the board's rows, and the watch of several handsets.
#include "station/console/progress.h"

#include "station/console/terminal.h"

namespace station {
namespace {

constexpr int FALLBACK_HEIGHT = 24;  // lines, when stdout's terminal does not say

// shownPrompt brings its own trailing space, so a step without a prompt reads "label: running"
// with no double blank.
std::string runningLine(const std::string& label, const std::string& shownPrompt, const std::string& state) {
    return label + ": " + shownPrompt + state;
}

}  // namespace

std::string Progress::shown(const std::string& prompt) const {
    return prompt.empty() ? std::string() : prominent(prompt, inPlace_) + " ";
}

// In place, a line that is not final ends without a newline and the next one returns to the margin
// and erases it. Elsewhere such lines are dropped, so a log or pipe holds finished lines only. The
// lock is held for one line, so lines of several handsets may alternate but do not mix.
void Progress::emit(const std::string& line, bool final) {
    std::unique_lock<std::mutex> hold;
    if (lock_) hold = std::unique_lock<std::mutex>(*lock_);
    if (inPlace_) {
        std::fprintf(out_, "\r\033[K%s%s%s", prefix_.c_str(), line.c_str(), final ? "\n" : "");
        pending_ = !final;
    } else if (final) {
        std::fprintf(out_, "%s%s\n", prefix_.c_str(), line.c_str());
    }
    std::fflush(out_);
}

void Progress::stepStarted(const std::string& label, const std::string& prompt) {
    // Where lines are not replaced in place, the prompt stands on a line of its own.
    if (!prompt.empty() && !inPlace_) emit(label + ": " + shown(prompt), true);
    // Shows only where lines are replaced in place; otherwise emit drops it.
    emit(runningLine(label, shown(prompt), "running"), false);
}

void Progress::liveLine(const std::string& label, const std::string& prompt, const std::string& state) {
    emit(runningLine(label, shown(prompt), state), false);
}

// The verdict stands out where an operator looks: FAILED in red, passed in green.
void Progress::stepDone(const StepResult& step, const std::string& line) {
    emit(paintVerdict(line, verdictWord(step.verdict, VerdictCase::ShoutBad), step.verdict, inPlace_), true);
}

void Progress::note(const std::string& text) { emit("note: " + text, true); }

void BoardRow::stepStarted(const std::string& label, const std::string& prompt) {
    liveLine(label, prompt, "running");
}

void BoardRow::liveLine(const std::string& label, const std::string& prompt, const std::string& state) {
    // Always the plain marking, without terminal codes in the row's text. The two flags say that
    // the step is neither done nor bad, as stepDone sets them.
    board_.update(row_, runningLine(label, prompt.empty() ? "" : prominent(prompt, false) + " ", state), false, false);
}

void BoardRow::stepDone(const StepResult& step, const std::string& line) {
    // Every verdict other than Passed marks the row as bad.
    board_.update(row_, line, true, step.verdict != Verdict::Passed);
}

void BoardRow::runDone(const RunResult& run) { board_.finish(row_, run.verdict); }

// Must run before observer(i) and desk(i), which index the lists filled here. Each handset adds
// one entry to each list, so the same i fits all of them.
void ConsoleWatch::begin(const Handsets& hs, size_t steps) {
    bool many = hs.size() > 1;
    TerminalDesk desk = desk_;
    // All desks share this lock, so one handset at a time asks at the terminal.
    desk.lock = &askLock_;
    if (many && wantBoard_) {
        std::vector<std::string> ids;
        for (auto& h : hs) ids.push_back(h->identity);
        board_ = std::make_unique<Board>(stdout, ids, static_cast<int>(steps), terminalHeight(1, FALLBACK_HEIGHT));
    }
    for (size_t i = 0; i < hs.size(); ++i) {
        if (board_)
            observers_.push_back(std::make_unique<BoardRow>(*board_, i));
        else
            observers_.push_back(std::make_unique<Progress>(stdout, !many && terminalCodes(1),
                                                            many ? "[" + hs[i]->identity + "] " : "", &outLock_));
        desks_.push_back(std::make_unique<HandsetDesk>(desk, hs[i]->root, hs[i]->name, web_, i));
    }
    if (web_) {
        std::vector<std::string> ids;
        for (auto& h : hs) ids.push_back(h->identity);
        web_->setSlots(ids, steps);
        for (size_t i = 0; i < hs.size(); ++i) {
            // Holds plain pointers to the console's observers, which observers_ owns and must keep
            // for as long as both_ is used.
            both_.push_back(std::make_unique<Observers>(std::vector<RunObserver*>{observers_[i].get(), &web_->observer(i)}));
        }
    }
}

void ConsoleWatch::end() {
    // The board exists only when it was wanted and there were several handsets.
    if (board_) board_->close();
}

}  // namespace station
