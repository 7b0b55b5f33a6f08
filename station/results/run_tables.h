// The tables a run is stored in, written once for both databases: the station's SQLite history
// and a line's PostgreSQL server carry the same columns with the same units, and a run waiting
// in the local history goes to the server row by row as it is.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "station/results/record.h"

namespace station {

enum class ColumnType { Text, Integer, Real };

struct Column {
    const char* name;
    ColumnType type;
};

// A table of a run; every table but runs has a run_id column first (the local row id in
// SQLite, the run's UUID on the server) that is not listed here.
struct RunTable {
    const char* name;
    std::vector<Column> columns;
};

// runs, steps, measurements, limits, in that order. Times: started_epoch in seconds and
// started_ms in milliseconds since 1970 (UTC); seconds is a duration in seconds.
const std::vector<RunTable>& runTables();

using Cell = std::optional<std::string>;  // none: NULL
using Row = std::vector<Cell>;

// The rows of one run, one list per table of runTables(), each row in that table's column order.
std::vector<std::vector<Row>> runRows(const RunResult& run, const std::string& resultsDir);

// "a, b, c" of a table's columns, for statements.
std::string columnList(const RunTable& table);

}  // namespace station
