// Writing a run's record: the reports, the history, the steps' files.
#include "station/results/write_record.h"

#include "station/results/history.h"
#include "station/results/report.h"

namespace station {

bool writeRunRecord(RunBatch& batch, const std::string& historyRoot, std::vector<std::string>* errors,
                    std::vector<std::string>* historyErrors) {
    JsonReport json;
    JUnitReport junit;
    SummaryReport summary;
    StepFilesReport files;
    HistorySink history(historyRoot);
    bool ok = true;
    for (ResultSink* sink : {static_cast<ResultSink*>(&json), static_cast<ResultSink*>(&junit),
                             static_cast<ResultSink*>(&summary)})
        ok = sink->write(batch, errors) && ok;
    batch.reportsWritten = ok && !batch.dir.empty();
    std::vector<std::string> ignored;
    history.write(batch, historyErrors ? historyErrors : &ignored);
    return files.write(batch, errors) && ok;
}

}  // namespace station
