// Runs one verb line of the station's catalogue as the CLI would; an unknown verb or a bad
// argument fails the test.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/catalogue.h"
#include "station/engine.h"

inline station::Outcome runVerbLine(station::CommandContext& ctx, const std::vector<std::string>& line) {
    size_t used = 0;
    const station::CommandSpec* entry = station::findCommand(line, &used);
    EXPECT_NE(entry, nullptr) << (line.empty() ? "" : line[0]);
    if (entry == nullptr) return station::Outcome{};
    station::Args args;
    std::string error;
    std::vector<std::string> words(line.begin() + static_cast<long>(used), line.end());
    EXPECT_TRUE(station::checkArgs(*entry, words, &args, &error)) << error;
    return station::runCommand(ctx, *entry, args);
}
