// The station's command line: options, verbs, sessions and plan runs (main() only calls this).
#pragma once

namespace station {

int stationMain(int argc, char** argv);

}  // namespace station
