// What people see of a plan run at the console: one line per step (updated in place on a
// terminal), or with several handsets at a terminal one row each on the live board.
#pragma once
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/board/web_board.h"
#include "station/console/board.h"
#include "station/console/operator_desk.h"
#include "station/plan/on_handsets.h"
#include "station/plan/run_observer.h"

namespace station {

// A run's steps as lines.
class Progress : public RunObserver {
public:
    // prefix starts every line ("[handset1] "); lock is shared by handsets writing to one stream.
    Progress(FILE* out, bool inPlace, std::string prefix, std::mutex* lock)
        : out_(out), inPlace_(inPlace), prefix_(std::move(prefix)), lock_(lock) {}
    void stepStarted(const std::string& label, const std::string& prompt) override;
    void liveLine(const std::string& label, const std::string& prompt, const std::string& state) override;
    void stepDone(const StepResult& step, const std::string& line) override;
    void note(const std::string& text) override;

private:
    FILE* out_;
    bool inPlace_;
    std::string prefix_;
    std::mutex* lock_;
    bool pending_ = false;
    // What the operator must do, made to stand out: reverse video on a terminal, >>> <<< otherwise.
    std::string shown(const std::string& prompt) const;
    void emit(const std::string& line, bool final);
};

// A run's steps as one row of the board; notes would scroll it away (they are in the reports).
class BoardRow : public RunObserver {
public:
    BoardRow(Board& board, size_t row) : board_(board), row_(row) {}
    void stepStarted(const std::string& label, const std::string& prompt) override;
    void liveLine(const std::string& label, const std::string& prompt, const std::string& state) override;
    void stepDone(const StepResult& step, const std::string& line) override;
    void runDone(const RunResult& run) override;

private:
    Board& board_;
    size_t row_;
};

// The console's watch of a run on several handsets: lines on stdout (prefixed by identity when
// there are several), or the board when asked for and there are several; questions on the desk.
// With a web board, it watches too and asks the questions on its tiles as well.
class ConsoleWatch : public HandsetsWatch {
public:
    ConsoleWatch(TerminalDesk desk, bool board, WebBoard* web = nullptr) : desk_(desk), wantBoard_(board), web_(web) {}
    void begin(const Handsets& hs, size_t steps) override;
    RunObserver& observer(size_t i) override { return web_ ? *both_[i] : *observers_[i]; }
    OperatorDesk& desk(size_t i) override { return *desks_[i]; }
    void end() override;

private:
    TerminalDesk desk_;
    bool wantBoard_;
    WebBoard* web_;
    std::mutex outLock_, askLock_;
    std::unique_ptr<Board> board_;
    std::vector<std::unique_ptr<RunObserver>> observers_;
    std::vector<std::unique_ptr<Observers>> both_;  // the console's and the web board's, when there is one
    std::vector<std::unique_ptr<OperatorDesk>> desks_;
};

}  // namespace station
