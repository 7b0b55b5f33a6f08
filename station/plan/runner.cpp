// Runs a plan against one connected agent: steps with limits and polling, failure actions,
// the teardown, what happens told to observers, and the record the result sinks write out.
#include "station/plan/runner.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unistd.h>

#include "core/version.h"

#include "station/base/clock.h"
#include "station/base/text.h"
#include "station/catalogue/engine.h"
#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"

namespace station {

// Carries a plan through its groups and then its teardown, and gives back one record in which each
// step has an entry, whether it ran or was skipped. runPlan makes a Runner; run calls runGroup,
// which calls runStep for each step that may run, and runStep hands the command to runEntry with a
// judge for its answers. The methods share gone_, set when a reconnect fails, and verdicts_, from
// which a later step's needs are decided. finish turns the collected steps into verdict and exit
// code, so it must come after the teardown.
StepResult blankResult(const std::string& group, const Step& s, int attempt) {
    StepResult r;
    r.group = group;
    r.name = s.name;
    r.command = s.command;
    r.args = s.args;
    r.required = s.required;
    r.limits = s.limits;
    r.units = s.units;
    r.expectResult = s.expectResult;
    r.attempt = attempt;
    r.prompt = s.prompt;
    r.question = s.confirm;
    return r;
}

namespace {

constexpr int KEYS_POLL_MS = 100;      // "kpd read" shows a key for up to 2 s: none is missed
constexpr int KEYS_TIMEOUT_MS = 60000;  // a person presses every key of a keypad within a minute

// A code for which keyName gives null is shown as its number, so it still appears in the list of
// missing keys.
std::string keyLabel(int code) {
    const char* n = keyName(code);
    return n ? n : std::to_string(code);
}

// What every run's result says before its first step: plan, handset, station and start.
RunResult startedRun(const Plan& plan, const RunOptions& where) {
    RunResult r;
    r.runId = newRunId();
    r.plan = plan.name;
    r.planFile = plan.file;
    r.planHash = plan.hash;
    r.planVersion = plan.version;
    r.only = where.only;
    r.skip = where.skip;
    r.keywords = where.keywords;
    r.handset = where.handset;
    // Without an identity the handset's label stands in for it, and the source then reads "label",
    // so a reader of the record can tell the two cases apart.
    r.identity = where.identity.empty() ? where.handset : where.identity;
    r.identitySource = where.identity.empty() ? "label" : where.identitySource;
    r.adbSerial = where.adbSerial;
    r.model = where.model;
    r.stationHost = stationHostName();
    r.station = where.station.empty() ? r.stationHost : where.station;
    r.stationVersion = VIRELKAN_VERSION;
    r.root = where.root;
    r.scope = where.scope;
    r.started = localTimeText("%Y-%m-%dT%H:%M:%S%z");  // ISO 8601
    // The same start as a plain number of seconds, which can be sorted and compared whatever time
    // zone the text above was written in.
    r.startedEpoch = static_cast<long long>(std::time(nullptr));
    return r;
}

// The state of one run. It keeps references to the plan, the link and the options, so these must
// outlive it, and run is meant for a single call: it moves res_ out, and verdicts_ still holds
// what the run left.
class Runner {
public:
    Runner(const Plan& plan, Transport& link, const RunOptions& opt)
        : plan_(plan), link_(link), opt_(opt), watch_(opt.observers) {}

    RunResult run() {
        auto start = Clock::now();
        res_ = startedRun(plan_, opt_);
        bool stopped = false;
        std::string stopWhy;
        for (const Group& g : plan_.groups) {
            GroupResult gr;
            gr.name = g.name;
            // Once one of these holds, the groups that follow are recorded but not run. A lost
            // agent is named before an interrupt, and an interrupt before a stopped plan, when
            // several hold at once.
            if (stopped || gone_ || interrupted(InterruptLevel::Steps)) {
                std::string why = gone_ ? "not run: the agent is gone"
                                  : interrupted(InterruptLevel::Steps) ? "not run: interrupted"
                                                                       : stopWhy;
                // These steps get no entry in verdicts_, so a teardown step that needs one of them
                // is told that it "was not run", not that it "was skipped".
                for (const Step& s : g.steps) gr.steps.push_back(skipped(g.name, s, why, 1));
                res_.groups.push_back(std::move(gr));
                continue;
            }
            runGroup(g, &gr);
            // An interrupted group does not set stopped; the interrupt check at the head of the
            // loop catches the next group.
            if (gr.verdict == Verdict::Failed && g.onFailure == OnFailure::Stop) {
                stopped = true;
                stopWhy = "not run: the plan stopped after group \"" + g.name + "\" failed";
                note("group \"" + g.name + "\" failed and stops the plan; going to the teardown");
            }
            res_.groups.push_back(std::move(gr));
        }
        // Runs whatever the groups came to. It goes before finish because its steps count towards
        // the verdict and because it can clear gone_; finish in turn goes before runDone, so that
        // observers get the verdict and the exit code.
        runTeardown();
        res_.seconds = secondsSince(start);
        finish();
        watch_.runDone(res_);
        // res_ is a member, so without the move the whole record, with its pictures and captures,
        // would be copied.
        return std::move(res_);
    }

private:
    const Plan& plan_;
    Transport& link_;
    const RunOptions& opt_;
    Observers watch_;
    RunResult res_;
    bool gone_ = false;      // the agent did not come back after a lost connection
    bool anyLost_ = false;
    std::map<std::string, Verdict> verdicts_;  // "GROUP/STEP" -> its latest verdict, for needs

    void note(const std::string& text) {
        res_.notes.push_back(text);
        watch_.note(text);
    }

    static std::string label(const std::string& group, const Step& s) { return "[" + group + "] " + s.name; }

    StepResult skipped(const std::string& group, const Step& s, const std::string& why, int attempt) {
        StepResult r = blankResult(group, s, attempt);
        r.verdict = Verdict::Skipped;
        r.reason = why;
        return r;
    }

    // Runs the steps of a group in order, again from the first one while the group is to be
    // retried. Each pass pushes exactly one result per step, so positions in gr->steps match those
    // in g.steps.
    void runGroup(const Group& g, GroupResult* gr) {
        // retries counts the repeats, not the passes: retries = 2 gives at most 3 attempts. With
        // another failure action the group runs once.
        int maxAttempts = g.onFailure == OnFailure::Retry ? g.retries + 1 : 1;
        for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
            gr->attempts = attempt;
            if (attempt > 1) gr->earlier.push_back(std::move(gr->steps));
            // A moved-from vector may hold anything valid, so it is emptied before the new attempt
            // fills it.
            gr->steps.clear();
            int failedAt = -1;  // the first required step that did not pass
            bool anySelected = false;
            std::string unmet;
            for (const Step& s : g.steps) {
                // Asked before the other reasons, so that a step left out by the options is marked
                // unselected even in a group that has already failed. finish ignores unselected
                // steps; a required step skipped for another reason fails the run.
                if (!isSelected(g.name, s)) {
                    gr->steps.push_back(skipped(g.name, s, "not run: not selected (--only, --skip, -k)", attempt));
                    gr->steps.back().selected = false;
                } else if (failedAt >= 0 && g.onFailure != OnFailure::Continue) {
                    gr->steps.push_back(
                        skipped(g.name, s, "not run: step \"" + gr->steps[failedAt].name + "\" failed", attempt));
                } else if (gone_) {
                    gr->steps.push_back(skipped(g.name, s, "not run: the agent is gone", attempt));
                } else if (interrupted(InterruptLevel::Steps)) {
                    gr->steps.push_back(skipped(g.name, s, "not run: interrupted", attempt));
                } else if (!(unmet = unmetNeed(s)).empty()) {
                    // Its prerequisite already failed: no point in its time-out or its polling.
                    gr->steps.push_back(skipped(g.name, s, unmet, attempt));
                    // A required step whose need is unmet counts as a failure of the group, just
                    // as if it had run and failed, and so can cause a retry.
                    if (s.required && failedAt < 0) failedAt = static_cast<int>(gr->steps.size()) - 1;
                } else {
                    gr->steps.push_back(runStep(g.name, s, attempt, InterruptLevel::Steps));
                    const StepResult& r = gr->steps.back();
                    if (r.verdict != Verdict::Passed && r.required && failedAt < 0)
                        failedAt = static_cast<int>(gr->steps.size()) - 1;
                }
                anySelected = anySelected || gr->steps.back().selected;
                // Skipped steps are entered too, and a later attempt overwrites an earlier one. A
                // step that failed in attempt 1 and passed in attempt 2 therefore satisfies the
                // needs of steps in later groups.
                verdicts_[stepPath(g.name, s.name)] = gr->steps.back().verdict;
            }
            // A group passes when no required step failed and at least one step was selected; one
            // with none selected is skipped. The loop below then lets an interrupted step,
            // required or not, override either.
            gr->verdict = failedAt >= 0 ? Verdict::Failed : anySelected ? Verdict::Passed : Verdict::Skipped;
            for (const auto& r : gr->steps)
                if (r.verdict == Verdict::Interrupted) gr->verdict = Verdict::Interrupted;
            if (failedAt < 0 || attempt == maxAttempts || gone_ || interrupted(InterruptLevel::Steps)) return;
            // Refers into gr->steps, which the next attempt moves away, so it must not be used
            // beyond this pass.
            const StepResult& f = gr->steps[failedAt];
            std::string again = "running the group again";
            if (g.retryDelayMs > 0) again += " in " + secondsText(g.retryDelayMs / 1000.0);
            note("group \"" + g.name + "\" attempt " + std::to_string(attempt) + " of " + std::to_string(maxAttempts) +
                 " failed at \"" + f.name + "\" (" + f.reason + "); " + again);
            // When the pause is cut short the group returns with the verdict of the attempt just
            // made.
            if (g.retryDelayMs > 0 && !pauseFor(g.retryDelayMs, InterruptLevel::Steps)) return;
        }
    }

    bool isSelected(const std::string& group, const Step& s) const {
        return stepSelected(opt_.only, opt_.skip, opt_.keywords, group, s.name);
    }

    // Why the step cannot run because of its needs; "" when it can.
    std::string unmetNeed(const Step& s) const {
        if (s.needs.empty()) return std::string();
        // needs holds the same "GROUP/STEP" path that stepPath builds for the entries. A step
        // listed later in the plan has no entry yet, so needing it also ends in "was not run".
        auto it = verdicts_.find(s.needs);
        std::string what = it == verdicts_.end() ? "was not run"
                           : it->second == Verdict::Passed ? ""
                           : it->second == Verdict::Skipped ? "was skipped"
                           : it->second == Verdict::Interrupted ? "was interrupted"
                                                               : "failed";
        return what.empty() ? what : "not run: it needs \"" + s.needs + "\", which " + what;
    }

    // Beyond the command's own success: the step's expected result and limits.
    static bool judge(const Step& s, const Outcome& o, std::string* why) {
        // The result code is looked at before the limits, so a wrong code is the reason given even
        // when limits are missed as well.
        if (s.expectResult && o.result != *s.expectResult) {
            *why = "result " + std::to_string(o.result) + ", expected " + std::to_string(*s.expectResult);
            return false;
        }
        for (const Limit& l : s.limits) {
            nlohmann::json value = o.value.is_object() ? o.value : nlohmann::json::object();
            // A limit on "result" tests the command's result code, unless the answer has a field
            // of that name, which then wins. The code goes into a local copy, so the answer itself
            // stays unchanged.
            if (l.field == "result" && !value.contains("result")) value["result"] = o.result;
            if (!checkLimit(l, value, why)) return false;
        }
        return true;
    }

    // Waits for the agent to connect again after the link dropped.
    bool reconnect(const std::string& during) {
        // Waits and reports but does not touch gone_: the caller decides what a failed wait means.
        // A reconnect function in the options takes the place of the transport's own.
        auto t0 = Clock::now();
        note("connection to the agent lost during \"" + during + "\"; waiting up to " +
             secondsText(opt_.reconnectTimeoutMs / 1000.0) + " for it to reconnect");
        std::string why;
        bool ok = opt_.reconnect ? opt_.reconnect(link_, opt_.reconnectTimeoutMs, &why)
                                 : link_.reconnect(opt_.reconnectTimeoutMs, &why);
        if (ok) {
            note("the agent reconnected after " + secondsText(secondsSince(t0)));
            return true;
        }
        note("the agent did not come back (" + why + ")");
        return false;
    }

    // Works in a fixed order: settings, the command with its polling, the operator's question, the
    // record, the verdict, the observers, and last the wait for a lost link. level is the
    // interrupt that ends the step: Steps within groups, Everything in the teardown, so a first
    // Ctrl-C does not end a teardown step.
    StepResult runStep(const std::string& group, const Step& s, int attempt, InterruptLevel level) {
        StepResult r = blankResult(group, s, attempt);
        std::string name = label(group, s);
        auto t0 = Clock::now();
        r.startedMs = epochMs();
        if (!s.entry) {
            // The plan reader refuses such steps; a plan built otherwise must not crash the run.
            r.verdict = Verdict::Failed;
            r.reason = "the step names no known command";
            watch_.stepDone(r, name + ": " + verdictWord(r.verdict, VerdictCase::ShoutBad) + ": " + r.reason);
            return r;
        }
        int timeout = s.timeoutMs > 0 ? s.timeoutMs : opt_.replyTimeoutMs;
        RunSettings settings = defaultRunSettings(*s.entry, timeout);
        // A step with its own interval polls until its time-out: pollMs 500 and no timeoutMs polls
        // every 500 ms for up to replyTimeoutMs, 10000 by default. A step that gives just
        // timeoutMs keeps the command's interval, if it has one, and changes how long it polls.
        if (s.pollMs > 0) {
            settings.pollEveryMs = s.pollMs;
            settings.pollUpToMs = timeout;
        } else if (s.timeoutMs > 0 && settings.pollEveryMs > 0) {
            settings.pollUpToMs = s.timeoutMs;
        }
        settings.judge = [&s](const Outcome& o, std::string* why) { return judge(s, o, why); };
        // Keyboard coverage: every answer's key counts, and the step polls until none is missing.
        std::vector<int> pressed;
        auto missing = [&] {
            std::string out;
            for (int k : s.keys)
                if (std::find(pressed.begin(), pressed.end(), k) == pressed.end()) out += (out.empty() ? "" : " ") + keyLabel(k);
            return out;
        };
        if (!s.keys.empty()) {
            // Replaces what was set above, so it must come after it. A keys step with pollMs 500
            // and no timeoutMs would have ended at the reply time-out; here it gets
            // KEYS_TIMEOUT_MS.
            settings.pollEveryMs = s.pollMs > 0 ? s.pollMs : KEYS_POLL_MS;
            settings.pollUpToMs = s.timeoutMs > 0 ? s.timeoutMs : KEYS_TIMEOUT_MS;
            // Takes the place of the plain judge and is called with each answer. A key counts
            // once, and only if it is reported pressed and belongs to the step. With keys A and B,
            // an answer for A fails with "keys still to press: B"; the answer for B empties the
            // list and goes on to the result and the limits.
            settings.judge = [&](const Outcome& o, std::string* why) {
                int key = o.value.value("key", -1);
                if (o.value.value("pressed", false) && std::find(s.keys.begin(), s.keys.end(), key) != s.keys.end() &&
                    std::find(pressed.begin(), pressed.end(), key) == pressed.end())
                    pressed.push_back(key);
                std::string left = missing();
                if (left.empty()) return judge(s, o, why);
                *why = "keys still to press: " + left;
                return false;
            };
        }
        // This and the key judge refer to locals of this call, so settings must not be kept beyond
        // it.
        settings.onPoll = [&](const std::string& state) { watch_.liveLine(name, s.prompt, state); };
        settings.level = level;
        settings.log = opt_.log;
        watch_.stepStarted(name, s.prompt);
        RunOutcome ran = runEntry(*s.entry, s.checked, link_, settings);
        // Asked once the command has passed its result and limits; a step that already failed does
        // not trouble the operator.
        if (ran.passed && !s.confirm.empty()) {
            OperatorAnswer a = opt_.desk ? opt_.desk->confirm(s.confirm, s.autoAnswer, s.confirmTimeoutMs) : OperatorAnswer{};
            // With no desk the plan's own answer is used, and with neither the question stays
            // unanswered, which fails the step below just as a "no" does.
            if (!opt_.desk && s.autoAnswer) a = {true, *s.autoAnswer, "the plan's auto answer", ""};
            if (!opt_.desk && !s.autoAnswer) a.why = "nobody to answer, and the step has no auto answer";
            if (a.answered) {
                r.answer = a.yes;
                r.answeredBy = a.by;
            }
            if (!a.answered || !a.yes) {
                ran.passed = false;
                ran.why = a.answered ? a.by + " answered no to \"" + s.confirm + "\"" : a.why;
            }
        }
        r.tries = ran.tries;
        if (ran.answer) {
            r.answered = true;
            r.result = ran.answer->result;
            // The answer's pictures and captures are moved, not copied, into the record.
            r.value = std::move(ran.answer->value);
            r.text = std::move(ran.answer->text);
            r.files = std::move(ran.answer->files);
            // Each limit on its own, so a report says which of several a step missed.
            nlohmann::json value = r.value.is_object() ? r.value : nlohmann::json::object();
            // value is a copy, so the result added for the limits does not show up among the
            // answer's own fields in the record.
            if (!value.contains("result")) value["result"] = r.result;
            std::string ignored;
            // One entry per limit in the order of r.limits, so both can be read by the same index.
            // A step that got no answer has no entries here.
            for (const Limit& l : s.limits) r.limitPassed.push_back(checkLimit(l, value, &ignored));
        }
        // Added after the answer's value was moved in, which would have overwritten them. Pressed
        // keys stand in the order they came, missing ones in the plan's order.
        if (!s.keys.empty()) {
            nlohmann::json names = nlohmann::json::array();
            for (int k : pressed) names.push_back(keyLabel(k));
            r.value["keys_pressed"] = names;
            r.value["keys_missing"] = missing();
        }
        r.linkLost = ran.last.linkLost;
        if (ran.passed) r.verdict = Verdict::Passed;
        std::string why = ran.why;
        // Includes the time the operator took to answer, but not the wait for a reconnect further
        // down.
        r.seconds = secondsSince(t0);
        if (r.verdict != Verdict::Passed) {
            // An interrupt changes the verdict of a step that did not pass; one that passed before
            // the interrupt was noticed stays passed.
            if (interrupted(level)) {
                r.verdict = Verdict::Interrupted;
                r.reason = "interrupted" + (why.empty() ? std::string() : " (" + why + ")");
            } else {
                r.verdict = Verdict::Failed;
                r.reason = why;
                // Not "no agent": it was connected, and went away while this step waited on it.
                if (r.linkLost && link_.lastError() == LinkError::Lost && why != "no connection to the agent")
                    r.reason = "the connection to the agent was lost during the step: " + why;
            }
        }
        // Needs the final verdict and reason, and must precede stepDone so that observers get the
        // redrawn pictures.
        redrawFiles(s, &r);
        std::string line = name + ": " + verdictWord(r.verdict, VerdictCase::ShoutBad) + (r.required ? "" : " (not required)") + " (" +
                           secondsText(r.seconds) + ")";
        if (r.verdict != Verdict::Passed) line += ": " + oneLine(r.reason);
        watch_.stepDone(r, line);
        // Comes after stepDone, so the step's own line appears before the notes about the
        // connection. The step keeps its verdict and is not repeated here; a successful reconnect
        // serves the steps after it.
        if (r.linkLost && !interrupted(level)) {
            anyLost_ = true;
            if (!reconnect(s.name)) gone_ = true;
        }
        return r;
    }

    // Pictures that show their verdict are drawn again with the step's limits and verdict.
    static void redrawFiles(const Step& s, StepResult* r) {
        // The limits are written out in the same order in which judge tests them, the expected
        // result first.
        std::vector<std::string> limits;
        if (s.expectResult) limits.push_back("result = " + std::to_string(*s.expectResult));
        for (const Limit& l : s.limits) limits.push_back(describeLimitWithUnit(l));
        bool passed = r->verdict == Verdict::Passed;
        std::string verdict = passed ? "passed" : verdictWord(r->verdict, VerdictCase::Upper) + ": " + oneLine(r->reason);
        for (auto& f : r->files) {
            if (!f.redraw) continue;
            std::string drawn = f.redraw(limits, verdict, passed);
            // An empty drawing leaves the picture as it was captured.
            if (!drawn.empty()) f.bytes = std::move(drawn);
        }
    }

    void runTeardown() {
        // Without teardown steps there is no second attempt to reconnect either, so gone_ stays as
        // the groups left it.
        if (plan_.teardown.empty()) return;
        // The teardown runs after a first Ctrl-C too; only a second one cuts it short.
        link_.setInterruptLevel(InterruptLevel::Everything);
        if (!link_.connected() && !interrupted(InterruptLevel::Everything)) {
            std::string why;
            bool ok = opt_.reconnect ? opt_.reconnect(link_, opt_.reconnectTimeoutMs, &why)
                                     : link_.reconnect(opt_.reconnectTimeoutMs, &why);
            if (ok) {
                // finish then no longer reports a lost link. The steps missed meanwhile are still
                // skipped, so if a required one is among them the run ends with EXIT_FAILED
                // instead of EXIT_LINK_LOST.
                gone_ = false;
                note("the agent is connected again; running the teardown");
            } else {
                note("the teardown cannot run: " + why);
            }
        }
        std::string unmet;
        // Unlike in a group, a failed step does not keep the next from running, and no selection
        // applies. With no link the loop still goes round, so that each step gets its entry.
        for (const Step& s : plan_.teardown) {
            if (interrupted(InterruptLevel::Everything))
                res_.teardown.push_back(skipped("teardown", s, "not run: interrupted twice", 1));
            else if (!link_.connected())
                res_.teardown.push_back(skipped("teardown", s, "not run: no agent connected", 1));
            else if (!(unmet = unmetNeed(s)).empty())
                res_.teardown.push_back(skipped("teardown", s, unmet, 1));
            else
                res_.teardown.push_back(runStep("teardown", s, 1, InterruptLevel::Everything));
            verdicts_[stepPath("teardown", s.name)] = res_.teardown.back().verdict;
        }
        link_.setInterruptLevel(InterruptLevel::Steps);
    }

    void finish() {
        bool failed = false, skippedRequired = false;
        auto look = [&](const StepResult& r) {
            // Optional and unselected steps have no say in the verdict. A required step that was
            // selected but skipped does: a plan stopped after its first group fails on the later
            // groups as well.
            if (!r.required || !r.selected) return;
            if (r.verdict == Verdict::Failed || r.verdict == Verdict::Interrupted || r.verdict == Verdict::Error)
                failed = true;
            if (r.verdict == Verdict::Skipped) skippedRequired = true;
        };
        bool ranAny = false;  // a run that ran no step of its groups shows nothing of the handset
        for (const auto& g : res_.groups)
            for (const auto& r : g.steps) {
                look(r);
                ranAny = ranAny || (r.selected && r.verdict != Verdict::Skipped);
            }
        for (const auto& r : res_.teardown) look(r);
        // The first case that holds decides: an interrupt outranks a lost agent, which outranks
        // failed steps. An interrupted run is thus reported as such even if its steps all passed.
        if (interrupted(InterruptLevel::Steps)) {
            res_.verdict = Verdict::Interrupted;
            res_.exitCode = EXIT_INTERRUPTED;
        } else if (gone_) {
            res_.verdict = Verdict::Failed;
            res_.exitCode = EXIT_LINK_LOST;
        } else if (failed || skippedRequired) {
            res_.verdict = Verdict::Failed;
            res_.exitCode = EXIT_FAILED;
        } else if (!ranAny) {
            res_.verdict = Verdict::Failed;
            res_.exitCode = EXIT_FAILED;
            // Goes straight into the record, not through note(); observers find it in the result
            // that runDone hands them.
            res_.notes.push_back("no step of the plan ran (--only and --skip left none)");
        } else {
            res_.verdict = Verdict::Passed;
            res_.exitCode = EXIT_OK;
        }
    }
};

}  // namespace

std::string stationHostName() {
    // One byte is held back from gethostname, so a name cut at 255 characters still ends in a
    // zero.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

// Uses the same start as a real run, so reports need no special case for it. Each step becomes an
// error, also one that --only or --skip would have left out. The exit code is the caller's, and no
// observer is told from here.
RunResult unreachedRun(const Plan& plan, const RunOptions& where, const std::string& why, int exitCode) {
    RunResult r = startedRun(plan, where);
    r.verdict = Verdict::Error;
    r.exitCode = exitCode;
    r.notes.push_back(why);
    auto unreached = [&](const std::string& group, const Step& s) {
        StepResult sr = blankResult(group, s);
        sr.verdict = Verdict::Error;
        sr.reason = "not run: " + why;
        return sr;
    };
    for (const auto& g : plan.groups) {
        GroupResult gr;
        gr.name = g.name;
        gr.verdict = Verdict::Error;
        for (const auto& s : g.steps) gr.steps.push_back(unreached(g.name, s));
        r.groups.push_back(gr);
    }
    for (const auto& s : plan.teardown) r.teardown.push_back(unreached("teardown", s));
    return r;
}

// The Runner lives until the end of this statement, long enough for the references it keeps; the
// result is returned by value and does not depend on it.
RunResult runPlan(const Plan& plan, Transport& link, const RunOptions& options) {
    return Runner(plan, link, options).run();
}

}  // namespace station
