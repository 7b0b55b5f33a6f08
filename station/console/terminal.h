// What the station may write to a terminal: whether control codes and colour are wanted, and
// the large PASS/FAIL banner that ends a run.
#pragma once
#include <string>

namespace station {

// True when fd is a terminal that takes control codes: not with NO_COLOR set, nor TERM=dumb.
bool terminalCodes(int fd);
// Five lines of block letters, PASS or FAIL; coloured (green or red) when colour is true,
// plain text without a single control code otherwise.
std::string verdictBanner(bool passed, bool colour);
// Text made to stand out on a terminal (reverse video), or as it is.
std::string prominent(const std::string& text, bool codes);

}  // namespace station
