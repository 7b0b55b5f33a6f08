// The station's --help.
#pragma once

namespace station {

void printHelp();

}  // namespace station
