// A run's record written to every sink in the order that loses least when the disk fills up.
#pragma once
#include <string>
#include <vector>

#include "station/results/sink.h"

namespace station {

// The verdict files (results.json, junit.xml, summary.txt) first, then the history row under
// historyRoot, which says whether they were written, then the steps' files (pictures,
// captures), the largest and on a full disk the first not to fit. false when a report or a
// step's file was not written, with one message per failure in *errors; historyErrors gets what
// kept the run out of the history (that alone does not fail the write).
bool writeRunRecord(RunBatch& batch, const std::string& historyRoot, std::vector<std::string>* errors,
                    std::vector<std::string>* historyErrors = nullptr);

}  // namespace station
