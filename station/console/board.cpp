// The live board: a line per handset, redrawn at most every BOARD_REFRESH_MS.
#include "station/console/board.h"

#include <algorithm>
#include <sys/ioctl.h>

#include "station/console/terminal.h"

namespace station {
namespace {

constexpr int BOARD_REFRESH_MS = 100;  // faster is flicker, slower looks stuck
constexpr size_t CURRENT_WIDTH = 60;
constexpr size_t IDENTITY_WIDTH = 16;

// Control characters become spaces, because a line break inside a row would upset the cursor
// movement in drawLocked. Longer text is cut to w bytes in all: at 16, the first 13 and three
// dots. w must be at least 3.
std::string clip(std::string s, size_t w) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    return s.size() <= w ? s : s.substr(0, w - 3) + "...";
}

}  // namespace

int terminalHeight(int fd, int fallback) {
    // Some terminals report a height of 0 rows; that counts as unknown and gives the fallback too.
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return fallback;
}

// At least three lines are assumed, so that linesLocked can always show one handset, the line of
// counts and an empty line for the cursor.
Board::Board(FILE* out, std::vector<std::string> rows, int steps, int height)
    : out_(out), steps_(steps), height_(std::max(height, 3)) {
    for (auto& id : rows) rows_.push_back({std::move(id), "waiting for the agent", std::nullopt, 0, 0});
}

void Board::update(size_t row, const std::string& current, bool done, bool bad) {
    std::lock_guard<std::mutex> hold(lock_);
    if (row >= rows_.size()) return;
    Row& r = rows_[row];
    r.current = current;
    // A step counts as failed only when it has ended, so bad has no effect without done.
    if (done) ++r.done;
    if (done && bad) ++r.failed;
    drawLocked(false);
}

void Board::finish(size_t row, Verdict verdict) {
    std::lock_guard<std::mutex> hold(lock_);
    if (row >= rows_.size()) return;
    // From here on the row shows the verdict in place of the current step. The draw below may be
    // skipped as too early; close then brings the verdict to the screen.
    rows_[row].ended = verdict;
    rows_[row].current.clear();
    drawLocked(false);
}

void Board::close() {
    std::lock_guard<std::mutex> hold(lock_);
    drawLocked(true);
}

std::vector<std::string> Board::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return linesLocked();
}

// The caller must hold lock_, which cannot be taken twice by one thread. The last terminal line is
// left free for the cursor: at a height of 24, up to 23 handsets are all shown, while 30 give 22
// rows and one line counting the other 8.
std::vector<std::string> Board::linesLocked() const {
    // As many handsets as fit the terminal; the rest in one line of counts.
    size_t shown = rows_.size() <= static_cast<size_t>(height_ - 1) ? rows_.size() : static_cast<size_t>(height_ - 2);
    std::vector<std::string> out;
    for (size_t i = 0; i < shown; ++i) {
        const Row& r = rows_[i];
        char head[96];
        // A running handset shows the step it is on, one more than those done; the cap at steps_
        // keeps the last from reading 11 of 10 before finish is called.
        std::snprintf(head, sizeof head, "%-*s step %3d of %-3d ", static_cast<int>(IDENTITY_WIDTH),
                      clip(r.identity, IDENTITY_WIDTH).c_str(), std::min(r.done + (r.ended ? 0 : 1), steps_),
                      steps_);
        std::string so = r.ended    ? verdictWord(*r.ended, VerdictCase::Upper)
                         : r.failed ? std::to_string(r.failed) + " FAILED so far"
                                    : "passing so far";
        out.push_back(std::string(head) + (r.ended ? "" : clip(r.current, CURRENT_WIDTH) + "  ") + so);
    }
    if (shown < rows_.size()) {
        int running = 0, passed = 0, failed = 0;
        for (size_t i = shown; i < rows_.size(); ++i) {
            if (!rows_[i].ended) ++running;
            else if (*rows_[i].ended == Verdict::Passed) ++passed;
            else ++failed;
        }
        out.push_back("... and " + std::to_string(rows_.size() - shown) + " more: " + std::to_string(running) +
                      " running, " + std::to_string(passed) + " passed, " + std::to_string(failed) + " not passed");
    }
    return out;
}

void Board::drawLocked(bool force) {
    auto now = std::chrono::steady_clock::now();
    // A skipped draw loses nothing, since the state stays in rows_ for the next one. The first
    // draw is never skipped.
    if (!force && drawn_ > 0 && now - last_ < std::chrono::milliseconds(BOARD_REFRESH_MS)) return;
    last_ = now;
    std::vector<std::string> text = linesLocked();
    // Goes back up over the lines drawn last time, which works only if nothing else has written to
    // the terminal in between.
    if (drawn_ > 0) std::fprintf(out_, "\033[%zuA", drawn_);
    // The board is drawn only on a terminal: each finished handset's verdict in its colour.
    size_t rowLines = text.size() == rows_.size() ? text.size() : text.size() - 1;  // then a line of counts
    // A line of counts stands for at least two handsets, so the number of lines equals the number
    // of rows only when there is no such line.
    for (size_t i = 0; i < text.size(); ++i) {
        std::optional<Verdict> ended = i < rowLines ? rows_[i].ended : std::nullopt;
        std::string l = ended ? paintVerdict(text[i], verdictWord(*ended, VerdictCase::Upper), *ended, true) : text[i];
        std::fprintf(out_, "\r\033[K%s\n", l.c_str());
    }
    drawn_ = text.size();
    std::fflush(out_);
}

}  // namespace station
