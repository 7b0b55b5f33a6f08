// How verdicts are named and written.
#include "station/results/record.h"

#include <cctype>
#include <cstdio>
#include <random>

namespace station {

// Turns a verdict into the lower-case word that reports store and show, upper-cased on request,
// and builds random run ids; nothing is kept between calls.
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
    // ShoutBad leaves "passed" and "skipped" alone and turns "failed" into "FAILED".
    if (c == VerdictCase::Upper || (c == VerdictCase::ShoutBad && bad))
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string newRunId() {
    // random_device reads the kernel's random source; two stations never share a sequence.
    std::random_device rd;
    unsigned char b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        unsigned v = rd();
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 become 10: 0xAB
    // turns to 0x4B, 0xFF to 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace station
