// `run PLAN`: the plan on every handset, its results to every sink, what is kept and the banner.
#pragma once
#include "station/console/options.h"

namespace station {

int runMain(const Options& o);

}  // namespace station
