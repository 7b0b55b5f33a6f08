// The rows of an SQL statement on an SQLite file, each row's values joined by '|' (NULL as ""),
// for tests that compare what a history holds as a whole.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

inline std::vector<std::string> sqliteRows(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    std::vector<std::string> out;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string line;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const unsigned char* t = sqlite3_column_text(s, c);
            line += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(line);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return out;
}
