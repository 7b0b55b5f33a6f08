// Confirmation questions and who answers them.
#include "station/console/operator_desk.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <unistd.h>

#include "station/base/interrupt.h"

namespace station {
namespace {

constexpr size_t MAX_ANSWER_LINE = 256;  // longer is no y/n; the rest of the line is dropped

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Reads one line from fd before the deadline; false on time-out, end of input or Ctrl-C.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string* line, std::string* why) {
    line->clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            *why = "timeout";
            return false;
        }
        struct pollfd p[2] = {{fd, POLLIN, 0}, {interruptFd(InterruptLevel::Steps), POLLIN, 0}};
        int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (interrupted(InterruptLevel::Steps)) {
            *why = "interrupted";
            return false;
        }
        if (n <= 0) continue;
        char c;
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
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t sp = line.find_first_of(" \t");
        std::string answer = lower(line.substr(0, sp));
        std::string part = sp == std::string::npos ? std::string() : lower(trimmed(line.substr(sp)));
        if (answer != "yes" && answer != "no") continue;
        // "yes" alone answers every question; "no backlight" only those that mention it.
        if (part.empty() || text.find(part) != std::string::npos) return answer == "yes";
    }
    return std::nullopt;
}

OperatorAnswer askOperator(const TerminalDesk& desk, const std::string& handset, const std::string& question) {
    std::unique_lock<std::mutex> hold;
    if (desk.lock) hold = std::unique_lock<std::mutex>(*desk.lock);
    FILE* out = desk.out ? desk.out : stderr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(desk.timeoutMs);
    OperatorAnswer a;
    a.by = "the operator";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g s", desk.timeoutMs / 1000.0);
    for (;;) {
        std::fprintf(out, "\n%s%s [y/n, %s] ", handset.empty() ? "" : ("[" + handset + "] ").c_str(),
                     question.c_str(), limit);
        std::fflush(out);
        std::string line, why;
        if (!readLine(desk.inFd, deadline, &line, &why)) {
            std::fprintf(out, "\n");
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
        std::fprintf(out, "please answer y or n");
    }
}

OperatorAnswer confirmWith(const TerminalDesk& desk, const std::string& root, const std::string& handset,
                           const std::string& question, std::optional<bool> autoAnswer) {
    OperatorAnswer a;
    if (auto v = virtualOperatorAnswer(root, question)) {
        a.answered = true;
        a.yes = *v;
        a.by = "the virtual operator";
        return a;
    }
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
