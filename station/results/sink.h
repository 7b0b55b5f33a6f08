// Where the record of a station run goes: each sink (the JSON, JUnit and summary files, the
// history database) writes the whole batch of runs, one per handset, in one call.
#pragma once
#include <string>
#include <vector>

#include "station/results/record.h"

namespace station {

struct RunBatch {
    std::vector<RunResult> runs;    // one per handset
    std::vector<std::string> dirs;  // each run's results folder, "" where it has none
    std::string dir;                // the station run's folder ("" when none could be made);
                                    // with several handsets it holds the combined files
    bool reportsWritten = false;    // every run's report files are on disk (for the history)
};

class ResultSink {
public:
    virtual ~ResultSink() = default;
    // Writes the batch; false with what went wrong, one message per failure.
    virtual bool write(const RunBatch& batch, std::vector<std::string>* errors) = 0;
};

}  // namespace station
