// Terminal control codes, only where they are wanted, and the end-of-run banner.
#include "station/console/terminal.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace station {
namespace {

// Decides whether a descriptor should get control codes, and builds the banner and highlighted
// text as strings, printing nothing itself. The caller asks terminalCodes once for its output and
// passes the answer on as a flag, so with false the text carries no escape sequence. Each coloured
// piece closes with RESET, so the colour does not run into what follows.
constexpr int BANNER_ROWS = 5;
constexpr const char* GREEN = "\033[1;97;42m";
constexpr const char* RED = "\033[1;97;41m";
constexpr const char* YELLOW = "\033[1;30;43m";
// These colour the letters alone, for a word inside a line; the three above also fill the
// background.
constexpr const char* GREEN_TEXT = "\033[1;32m";
constexpr const char* RED_TEXT = "\033[1;31m";
constexpr const char* YELLOW_TEXT = "\033[1;33m";
constexpr const char* REVERSE = "\033[1;7m";
constexpr const char* RESET = "\033[0m";

// One letter: BANNER_ROWS rows of five columns.
const char* letter(char c, int row) {
    // Each table needs BANNER_ROWS strings, as row is used as an index unchecked.
    static const char* P[] = {"#### ", "#   #", "#### ", "#    ", "#    "};
    static const char* A[] = {" ### ", "#   #", "#####", "#   #", "#   #"};
    static const char* S[] = {" ####", "#    ", " ### ", "    #", "#### "};
    static const char* F[] = {"#####", "#    ", "#### ", "#    ", "#    "};
    static const char* I[] = {"#####", "  #  ", "  #  ", "  #  ", "#####"};
    static const char* L[] = {"#    ", "#    ", "#    ", "#    ", "#####"};
    static const char* N[] = {"#   #", "##  #", "# # #", "#  ##", "#   #"};
    static const char* T[] = {"#####", "  #  ", "  #  ", "  #  ", "  #  "};
    static const char* E[] = {"#####", "#    ", "#### ", "#    ", "#####"};
    static const char* R[] = {"#### ", "#   #", "#### ", "#  # ", "#   #"};
    static const char* U[] = {"#   #", "#   #", "#   #", "#   #", " ### "};
    static const char* D[] = {"#### ", "#   #", "#   #", "#   #", "#### "};
    switch (c) {
    case 'P': return P[row];
    case 'A': return A[row];
    case 'S': return S[row];
    case 'F': return F[row];
    case 'I': return I[row];
    case 'N': return N[row];
    case 'T': return T[row];
    case 'E': return E[row];
    case 'R': return R[row];
    case 'U': return U[row];
    case 'D': return D[row];
    // L shares the default, so a character without a case is drawn as L: a new banner word needs
    // its letters added here.
    default: return L[row];
    }
}

}  // namespace

bool terminalCodes(int fd) {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An empty NO_COLOR counts as not set.
    if (noColor && *noColor) return false;
    if (term && std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(fd) == 1;
}

std::string verdictBanner(Banner banner, bool colour, const std::string& beside) {
    const char* word = banner == Banner::Pass ? "PASS" : banner == Banner::Fail ? "FAIL" : "INTERRUPTED";
    const char* paint = banner == Banner::Pass ? GREEN : banner == Banner::Fail ? RED : YELLOW;
    std::string out;
    for (int row = 0; row < BANNER_ROWS; ++row) {
        std::string line = "  ";
        // A letter takes five columns and two spaces, so PASS is 2 + 4 * 7 = 30 wide and
        // INTERRUPTED 2 + 11 * 7 = 79.
        for (const char* c = word; *c; ++c) line += std::string(letter(*c, row)) + "  ";
        out += colour ? std::string(paint) + line + RESET : line;
        // Row 5 / 2 = 2 is the middle one; beside comes after RESET and stays unpainted.
        if (row == BANNER_ROWS / 2 && !beside.empty()) out += "  " + beside;
        out += "\n";
    }
    return out;
}

std::string paintVerdict(const std::string& text, const std::string& word, Verdict verdict, bool codes) {
    // find would match an empty word at 0, so it is treated as not found.
    size_t at = word.empty() ? std::string::npos : text.find(word);
    if (!codes || at == std::string::npos) return text;
    const char* paint = verdict == Verdict::Passed ? GREEN_TEXT : verdict == Verdict::Interrupted ? YELLOW_TEXT : RED_TEXT;
    return text.substr(0, at) + paint + word + RESET + text.substr(at + word.size());
}

std::string prominent(const std::string& text, bool codes) {
    // Without codes, arrows make the text stand out instead.
    return codes ? std::string(REVERSE) + " " + text + " " + RESET : ">>> " + text + " <<<";
}

}  // namespace station
