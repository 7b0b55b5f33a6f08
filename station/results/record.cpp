// How verdicts are named and written.
#include "station/results/record.h"

#include <cctype>

namespace station {

const char* verdictName(Verdict v) {
    switch (v) {
    case Verdict::Passed: return "passed";
    case Verdict::Failed: return "failed";
    case Verdict::Skipped: return "skipped";
    case Verdict::Interrupted: return "interrupted";
    case Verdict::Error: return "error";
    }
    return "?";
}

std::string verdictWord(Verdict v, VerdictCase c) {
    std::string s = verdictName(v);
    // Failures stand out in a long log.
    bool bad = v == Verdict::Failed || v == Verdict::Interrupted || v == Verdict::Error;
    if (c == VerdictCase::Upper || (c == VerdictCase::ShoutBad && bad))
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace station
