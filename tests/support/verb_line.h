// Runs one verb line of the station's catalogue as the CLI would; an unknown verb or a bad
// argument fails the test.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/catalogue/catalogue.h"
#include "station/catalogue/engine.h"

// A verb line's entry (null for an unknown verb) and its arguments, checked as the CLI checks
// them; when they are refused, ok is false and error says why.
struct VerbLine {
    const station::CommandSpec* entry = nullptr;
    station::Args args;
    bool ok = false;
    std::string error;
};

inline VerbLine parseVerbLine(const std::vector<std::string>& line) {
    VerbLine v;
    size_t used = 0;
    v.entry = station::findCommand(line, &used);
    if (v.entry != nullptr)
        v.ok = station::checkArgs(*v.entry, {line.begin() + static_cast<long>(used), line.end()}, &v.args, &v.error);
    return v;
}

inline station::Outcome runVerbLine(station::CommandContext& ctx, const std::vector<std::string>& line) {
    VerbLine v = parseVerbLine(line);
    EXPECT_NE(v.entry, nullptr) << (line.empty() ? "" : line[0]);
    if (v.entry == nullptr) return station::Outcome{};
    EXPECT_TRUE(v.ok) << v.error;
    return station::runCommand(ctx, *v.entry, v.args);
}
