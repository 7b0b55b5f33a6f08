// Writing a run's record: the reports, the history, the steps' files, the line database.
#include "station/results/write_record.h"

#include "station/results/history.h"
#include "station/results/line_db.h"
#include "station/results/report.h"

namespace station {

// Passes one batch through the sinks in turn and folds the reports' and step files' outcomes into
// the result. The batch itself carries state between them: reportsWritten is set after the three
// reports and before the history sink is given the batch.
bool writeRunRecord(RunBatch& batch, const std::string& historyRoot, std::vector<std::string>* errors,
                    std::vector<std::string>* historyErrors, LineDbSend* line) {
    JsonReport json;
    JUnitReport junit;
    SummaryReport summary;
    StepFilesReport files;
    HistorySink history(historyRoot);
    bool ok = true;
    // Each write stands left of && ok, so a failed report does not keep the later ones from being
    // tried.
    for (ResultSink* sink : {static_cast<ResultSink*>(&json), static_cast<ResultSink*>(&junit),
                             static_cast<ResultSink*>(&summary)})
        ok = sink->write(batch, errors) && ok;
    batch.reportsWritten = ok && !batch.dir.empty();
    // Takes the history's messages when the caller passed no list for them.
    std::vector<std::string> ignored;
    history.write(batch, historyErrors ? historyErrors : &ignored);
    ok = files.write(batch, errors) && ok;
    if (line && !line->url.empty()) {
        LineDbSink db(line->url, historyRoot + "/" + HISTORY_FILE);
        db.write(batch, &line->errors);
        line->sent = db.sent();
        line->runs = db.count().sent;
    }
    return ok;
}

}  // namespace station
