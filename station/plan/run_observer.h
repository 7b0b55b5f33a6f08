// Who watches a plan run and who answers its questions: the runner tells observers what happens
// (the console's lines, the live board; a web board would be one more) and asks a step's
// confirmation of the operator desk. Calls come from the handset's own thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "station/results/record.h"

namespace station {

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A step begins; label is "[group] step", prompt what the operator must do ("" for none).
    virtual void stepStarted(const std::string& label, const std::string& prompt) {}
    // What the running step is doing now ("running", "polling 2.00 s, try 3: ...").
    virtual void liveLine(const std::string& label, const std::string& prompt, const std::string& state) {}
    // The step ended; line is its one-line account for a person.
    virtual void stepDone(const StepResult& step, const std::string& line) {}
    // A message of its own: retries, lost connections, waiting for an agent.
    virtual void note(const std::string& text) {}
    // The handset's run is over (also a run that never reached its agent).
    virtual void runDone(const RunResult& run) {}
};

struct OperatorAnswer {
    bool answered = false;  // false: nobody answered, why says so
    bool yes = false;
    std::string by;         // "the operator", "the virtual operator", "the plan's auto answer"
    std::string why;
};

class OperatorDesk {
public:
    virtual ~OperatorDesk() = default;
    // The answer to a step's y/n question; autoAnswer is the plan's own answer, if it gives one;
    // a person has timeoutMs to answer (0: the desk's own time-out).
    virtual OperatorAnswer confirm(const std::string& question, std::optional<bool> autoAnswer, int timeoutMs) = 0;
};

// Every observer of a list at once.
class Observers : public RunObserver {
public:
    explicit Observers(std::vector<RunObserver*> all) : all_(std::move(all)) {}
    void stepStarted(const std::string& label, const std::string& prompt) override {
        for (auto* o : all_) o->stepStarted(label, prompt);
    }
    void liveLine(const std::string& label, const std::string& prompt, const std::string& state) override {
        for (auto* o : all_) o->liveLine(label, prompt, state);
    }
    void stepDone(const StepResult& step, const std::string& line) override {
        for (auto* o : all_) o->stepDone(step, line);
    }
    void note(const std::string& text) override {
        for (auto* o : all_) o->note(text);
    }
    void runDone(const RunResult& run) override {
        for (auto* o : all_) o->runDone(run);
    }

private:
    std::vector<RunObserver*> all_;
};

}  // namespace station
