// A station link on a socket scope of the test's own, with a fake agent to talk to.
#pragma once
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/plan.h"
#include "station/protocol.h"
#include "station/runner.h"
#include "tests/station/fake_agent.h"
#include "tests/support/verb_line.h"

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scope_ = std::string("t") + std::to_string(::getpid()) + "-" + info->name();
        for (char& c : scope_)
            if (c == '/') c = '_';
        std::string why;
        ASSERT_TRUE(link_.listenScope(scope_, &why)) << why;
    }

    // Starts the fake agent and accepts it.
    void connect(fake::Agent::Script script, std::string hello = "ImVirelkan", int reconnectMs = 100) {
        agent_ = std::make_unique<fake::Agent>(link_.socketName(), std::move(script), hello, reconnectMs);
        std::string why;
        accepted_ = link_.accept(5000, &why);
        acceptError_ = why;
    }

    // One verb line through the fake agent; its progress lines are kept in progress_.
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

    station::RunResult run(const station::Plan& p, int reconnectMs = 3000) {
        station::RunOptions o;
        o.handset = "fake";
        o.replyTimeoutMs = 2000;
        o.reconnectTimeoutMs = reconnectMs;
        return station::runPlan(p, link_, o);
    }

    std::string scope_;
    station::AgentLink link_;
    std::unique_ptr<fake::Agent> agent_;
    bool accepted_ = false;
    std::string acceptError_;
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
