// What the station may write to a terminal: whether control codes and colour are wanted, and
// the large PASS/FAIL banner that ends a run.
#pragma once
#include <string>

#include "station/results/record.h"

namespace station {

// True when fd is a terminal that takes control codes: not with NO_COLOR set, nor TERM=dumb.
bool terminalCodes(int fd);
// How a run ended, as its banner says: an interrupted run is no failed handset.
enum class Banner { Pass, Fail, Interrupted };
// Five lines of block letters, PASS, FAIL or INTERRUPTED; coloured (green, red, yellow) when
// colour is true, plain text without a single control code otherwise. beside, when given,
// stands to the right of the middle line ("PASSED 1 of 60 steps selected").
std::string verdictBanner(Banner banner, bool colour, const std::string& beside = "");
// The first verdict word in text coloured where codes are wanted: green when it passed, yellow
// when it was interrupted (as the banner), red otherwise ("FAILED"); text as it is without codes.
std::string paintVerdict(const std::string& text, const std::string& word, Verdict verdict, bool codes);
// Text made to stand out on a terminal (reverse video), or as it is.
std::string prominent(const std::string& text, bool codes);

}  // namespace station
