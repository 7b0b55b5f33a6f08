// A run's record written to every sink in the order that loses least when the disk fills up.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "station/results/sink.h"

namespace station {

// The line database as the last sink of a record: where it is, and what became of the batch.
struct LineDbSend {
    std::string url;                  // "" for none
    std::vector<std::string> errors;  // why the batch (or runs waiting before it) did not go
    bool sent = false;                // the server has the batch and nothing waits behind it
    size_t runs = 0;                  // runs the server took this time, earlier waiting ones too
};

// The verdict files (results.json, junit.xml, summary.txt) first, then the history row under
// historyRoot, which says whether they were written, then the steps' files (pictures,
// captures), the largest and on a full disk the first not to fit, and last the line database
// when line names one (the run is in the history by then and waits there, marked unsent, when
// the server is not to be had). false when a report or a step's file was not written, with one
// message per failure in *errors; historyErrors gets what kept the run out of the history and
// line->errors what kept it from the line database (neither fails the write).
bool writeRunRecord(RunBatch& batch, const std::string& historyRoot, std::vector<std::string>* errors,
                    std::vector<std::string>* historyErrors = nullptr, LineDbSend* line = nullptr);

}  // namespace station
