// `run PLAN`: the plan on every handset, its results to every sink, what is kept and the banner.
#pragma once
#include "station/console/options.h"

namespace station {

int runMain(const Options& o);
// A shift on the line (line PLAN --adb any|SERIAL): station/console/line.h.
int lineMain(const Options& o);
// The line's results on a web board of their own, read only (board [[ADDR:]PORT] --db URL).
int boardMain(const Options& o);
// Whether dir is a new or empty folder, as a results folder or a new handset must be.
bool emptyOrMissing(const std::string& dir);

}  // namespace station
