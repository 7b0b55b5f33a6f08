// Where a finished station run goes: each sink (a report file, the history) reads the whole batch.
#pragma once
#include <string>
#include <vector>

#include "station/results/record.h"

namespace station {

// The runs of one station run, each with its results folder ("" when it has none), and the
// folder of the batch (the run's own with one handset, the one that holds theirs with several).
struct RunBatch {
    std::vector<RunResult> runs;
    std::vector<std::string> dirs;
    std::string dir;
};

class ResultSink {
public:
    virtual ~ResultSink() = default;
    // Writes the batch; false with one message per failure in errors.
    virtual bool write(const RunBatch& batch, std::vector<std::string>* errors) = 0;
};

}  // namespace station
