// The live board of a run on several handsets at a terminal: one line per handset (identity,
// step N of M, the step running, the verdict so far), redrawn in place.
#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/results/record.h"

namespace station {

class Board {
public:
    // rows: the handsets' identities; steps: how many steps each runs (teardown included).
    Board(FILE* out, std::vector<std::string> rows, int steps, int height);
    // What a handset's step is doing; done: the step ended (bad: not passed).
    void update(size_t row, const std::string& current, bool done, bool bad);
    // The handset's run is over with this verdict.
    void finish(size_t row, Verdict verdict);
    // Draws the last state and leaves the cursor below the board.
    void close();
    // The board as text, as it is drawn (without control codes).
    std::vector<std::string> lines() const;

private:
    struct Row {
        std::string identity, current;
        std::optional<Verdict> ended;  // the run's verdict, once it is over
        int done = 0, failed = 0;
    };
    FILE* out_;
    std::vector<Row> rows_;
    int steps_;
    int height_;
    size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_{};
    mutable std::mutex lock_;
    void drawLocked(bool force);
    std::vector<std::string> linesLocked() const;
};

// The terminal's height in lines for fd, or fallback when it is not a terminal.
int terminalHeight(int fd, int fallback);

}  // namespace station
