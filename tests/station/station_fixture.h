// The station's tests against a scripted agent link: verbs, plans and their runs.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "station/catalogue/engine.h"
#include "station/plan/plan.h"
#include "station/plan/runner.h"
#include "tests/station/scripted_transport.h"
#include "tests/support/verb_line.h"

// The teardown most plans in these tests end with.
constexpr const char* kTraceOffTeardown = R"(
[[teardown]]
name = "trace off"
command = "trace"
args = ["off"]
)";

class StationTest : public ::testing::Test {
protected:
    void connect(ScriptedTransport::Script script) { link_.setScript(std::move(script)); }

    // One verb line as the CLI runs it; its progress lines are kept in progress_.
    station::Outcome runVerb(const std::vector<std::string>& line) {
        station::CommandContext ctx{link_, 1000, [this](const std::string& p) { progress_.push_back(p); }};
        return runVerbLine(ctx, line);
    }

    station::Plan plan(const std::string& text) {
        station::Plan p;
        std::string why;
        EXPECT_TRUE(station::parsePlan(text, "test.toml", &p, &why)) << why;
        return p;
    }

    station::RunResult run(const station::Plan& p) {
        station::RunOptions o;
        o.handset = "fake";
        o.replyTimeoutMs = 2000;
        o.reconnectTimeoutMs = 3000;
        return station::runPlan(p, link_, o);
    }

    const std::vector<fake::Request>& requests() const { return link_.requests(); }

    ScriptedTransport link_;
    std::vector<std::string> progress_;
};

// Finds a step's result by group and name.
inline const station::StepResult* stepOf(const station::RunResult& r, const std::string& group, const std::string& name) {
    for (const auto& g : r.groups)
        for (const auto& s : g.steps)
            if (s.group == group && s.name == name) return &s;
    for (const auto& s : r.teardown)
        if (group == "teardown" && s.name == name) return &s;
    return nullptr;
}
