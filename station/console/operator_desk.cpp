// Confirmation questions and who answers them.
#include "station/console/operator_desk.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <unistd.h>

#include "station/base/interrupt.h"
#include "station/board/web_board.h"

namespace station {
namespace {

constexpr size_t MAX_ANSWER_LINE = 256;  // longer is no y/n; the rest of the line is dropped
constexpr int LOCK_RETRY_MS = 50;        // how often a question waiting for the terminal looks at the board

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a byte
// above 0x7F becomes where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text made of blanks alone ends here; without this return, substr would be given npos as its
    // start and throw.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Whole milliseconds, cut toward zero, and negative once the deadline has passed; readLine takes 0
// or less as a time-out.
long long msLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

// Reads one line from fd (-1: none, only the board answers) before the deadline; false on
// time-out, end of input, Ctrl-C, or an answer on the board ("board").
bool readLine(int fd, const PageQuestion* page, std::chrono::steady_clock::time_point deadline, std::string* line,
              std::string* why) {
    line->clear();
    // Each round works out the time left again and waits for Ctrl-C, the board and the terminal
    // together. A wake-up with nothing to read, such as a poll cut short by a signal, just starts
    // another round against the same deadline.
    for (;;) {
        long long left = msLeft(deadline);
        if (left <= 0) {
            *why = "timeout";
            return false;
        }
        // poll skips an entry whose fd is negative, so a missing page or terminal needs no case of
        // its own.
        struct pollfd p[3] = {{interruptFd(InterruptLevel::Steps), POLLIN, 0}, {page ? page->fd() : -1, POLLIN, 0},
                              {fd, POLLIN, 0}};
        int n = ::poll(p, 3, static_cast<int>(left));
        // Ctrl-C is looked at first, then the board, then the terminal, so an interrupt wins over
        // an answer that arrives with it.
        if (interrupted(InterruptLevel::Steps)) {
            *why = "interrupted";
            return false;
        }
        if (page && page->answer()) {
            *why = "board";
            return false;
        }
        // A hang-up or an error goes on to read, which turns it into end of input; passed over
        // here, it would wake poll again at once and spin until the deadline.
        if (n <= 0 || fd < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c;
        // One byte at a time, so that what follows the newline stays in fd for the next question.
        ssize_t k = ::read(fd, &c, 1);
        if (k <= 0) {
            *why = "end of input";
            return false;
        }
        if (c == '\n') return true;
        if (line->size() < MAX_ANSWER_LINE) *line += c;
    }
}

}  // namespace

std::optional<bool> virtualOperatorAnswer(const std::string& root, const std::string& question) {
    if (root.empty()) return std::nullopt;
    std::ifstream in(root + "/" + VIRTUAL_OPERATOR);
    std::string text = lower(question);
    // The first line that fits decides, so a specific line must stand above a bare yes or no. A
    // missing file gives no lines and ends in nullopt.
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t sp = line.find_first_of(" \t");
        std::string answer = lower(line.substr(0, sp));
        // From "No  Backlight # dim" the answer is "no" and the part "backlight"; the question was
        // lowered as well, so case does not matter.
        std::string part = sp == std::string::npos ? std::string() : lower(trimmed(line.substr(sp)));
        if (answer != "yes" && answer != "no") continue;
        // "yes" alone answers every question; "no backlight" only those that mention it.
        if (part.empty() || text.find(part) != std::string::npos) return answer == "yes";
    }
    return std::nullopt;
}

OperatorAnswer askOperator(const TerminalDesk& desk, const std::string& handset, const std::string& question,
                           const PageQuestion* page) {
    // Set once for the whole question: asking again after an unclear answer does not extend the
    // time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(desk.timeoutMs);
    OperatorAnswer a;
    a.by = page ? TERMINAL_BY : "the operator";
    char limit[32];
    // %g drops trailing zeros: 60000 ms reads "60 s" and 1500 ms reads "1.5 s".
    std::snprintf(limit, sizeof limit, "%g s", desk.timeoutMs / 1000.0);
    // Call this only once page->answer() holds a value, because it is dereferenced unchecked.
    auto fromBoard = [&] {
        a.answered = true;
        a.yes = *page->answer();
        a.by = BOARD_BY;
        return a;
    };
    // While another handset's question holds the terminal, this one can still be answered on the board.
    std::unique_lock<std::mutex> hold;
    if (desk.ask && desk.lock) {
        hold = std::unique_lock<std::mutex>(*desk.lock, std::defer_lock);
        while (!hold.try_lock()) {
            if (page) {
                struct pollfd p = {page->fd(), POLLIN, 0};
                ::poll(&p, 1, LOCK_RETRY_MS);
                if (page->answer()) return fromBoard();
            } else {
                hold.lock();
            }
        }
    }
    FILE* out = desk.out ? desk.out : stderr;
    for (;;) {
        if (desk.ask) {
            std::fprintf(out, "\n%s%s [y/n, %s%s] ", handset.empty() ? "" : ("[" + handset + "] ").c_str(),
                         question.c_str(), limit, page ? ", or on the board" : "");
            std::fflush(out);
        }
        std::string line, why;
        // With no terminal to ask, fd is -1 and readLine can only return false, so the parsing
        // below sees typed lines only.
        if (!readLine(desk.ask ? desk.inFd : -1, page, deadline, &line, &why)) {
            if (why == "board") {
                if (desk.ask) std::fprintf(out, "answered on the board: %s\n", *page->answer() ? "yes" : "no");
                return fromBoard();
            }
            if (desk.ask) std::fprintf(out, "\n");
            a.why = why == "timeout" ? "no answer from the operator within " + std::string(limit)
                    : why == "interrupted" ? "interrupted while waiting for the operator's answer"
                                           : "no answer from the operator (end of input)";
            return a;
        }
        std::string w = lower(trimmed(line));
        if (w == "y" || w == "yes" || w == "n" || w == "no") {
            a.answered = true;
            a.yes = w[0] == 'y';
            return a;
        }
        // No line break is needed, as the repeated question begins with one.
        std::fprintf(out, "please answer y or n");
    }
}

OperatorAnswer confirmWith(const TerminalDesk& desk, const std::string& root, const std::string& handset,
                           const std::string& question, std::optional<bool> autoAnswer, WebBoard* board, size_t slot) {
    OperatorAnswer a;
    // Tried before any person, so a question that the virtual operator's file answers waits for
    // nobody.
    if (auto v = virtualOperatorAnswer(root, question)) {
        a.answered = true;
        a.yes = *v;
        a.by = "the virtual operator";
        return a;
    }
    // With the board on, the person may be at the page, the terminal, or both: whichever answers first.
    if (board && !desk.autoOnly) {
        // When ask gives no page, the question falls through to the terminal or the auto answer.
        // The page must outlive askOperator, which polls its fd.
        std::unique_ptr<PageQuestion> page = board->ask(slot, question);
        if (page) return askOperator(desk, handset, question, page.get());
    }
    // What askOperator returns is final: a time-out here is not replaced by the plan's auto
    // answer.
    if (desk.ask) return askOperator(desk, handset, question);
    if (autoAnswer) {
        a.answered = true;
        a.yes = *autoAnswer;
        a.by = "the plan's auto answer";
        return a;
    }
    a.why = "nobody to answer: no operator at a terminal, and the step has no auto answer";
    return a;
}

}  // namespace station
