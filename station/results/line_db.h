// A line's results in PostgreSQL: every run of every station of a line in one database. Runs
// are always written to the local history first and sent from there, so a server that is down,
// slow or refusing costs no run; a run sent twice is stored once (its run id is the key).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/results/history_query.h"
#include "station/results/sink.h"

namespace station {

constexpr const char* LINE_DB_ENV = "VIRELKAN_DB";
// The schema this station writes; a server at a newer one is refused, an older one migrated.
constexpr int LINE_DB_SCHEMA_VERSION = 1;

// The URL as messages show it: no password, whatever form it was given in.
std::string lineDbName(const std::string& url);
// Whether libpq reads the URL at all; why not, without repeating it, when it does not.
bool lineDbUrlReadable(const std::string& url, std::string* why);

struct SyncCount {
    size_t sent = 0;     // new on the server
    size_t already = 0;  // there before (sent by an earlier try): marked sent, stored once
    size_t left = 0;     // still waiting in the local history
};

// Sends every unsent run of the history file to the server, oldest first, each in a
// transaction of its own, and marks each sent locally once the server has it. progress, when
// given, hears "sent N of M". False with why (password left out) when the server could not be
// reached or refused; the runs not sent stay unsent.
bool syncLineDb(const std::string& url, const std::string& historyPath, SyncCount* count, std::string* error,
                const std::function<void(const std::string&)>& progress = nullptr);

// The line's summary, as the local history's (summarizeHistory), over a read-only session: a
// database no station has sent to yet, or of another schema version, is said, never changed.
bool queryLineDb(const std::string& url, const HistoryQuery& q, nlohmann::json* out, std::string* error);

// The line database as a sink: after the history sink has kept the batch, sends what waits.
class LineDbSink : public ResultSink {
public:
    LineDbSink(std::string url, std::string historyPath) : url_(std::move(url)), history_(std::move(historyPath)) {}
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;
    const SyncCount& count() const { return count_; }
    bool sent() const { return sent_; }  // the last write reached the server and left nothing behind

private:
    std::string url_, history_;
    SyncCount count_;
    bool sent_ = false;
};

}  // namespace station
