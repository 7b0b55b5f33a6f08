// The reports of a plan run: console summary table, JSON and JUnit XML, and their files.
#include "station/results/report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "station/base/clock.h"
#include "station/base/side_by_side.h"
#include "station/base/text.h"

namespace station {
namespace {

// Turns finished RunResults into a text table, a JSON document and JUnit XML, and puts them on
// disk. Each form is built whole in memory by helpers that look at one step, so the table and the
// XML share the same wording of what was measured and expected. Text then goes through writeFile,
// which writes beside the target and renames. The sink classes take a RunBatch and pass each run
// to a one-run writer through writeEach; JSON and JUnit have a combined form for several runs. A
// marker file, set by reserveResultsDir and removed by releaseResultsDir, keeps two runs out of
// one folder.
constexpr size_t VALUE_WIDTH = 44;
// Both widths hold for the console table only; the summary file is written uncut.
constexpr size_t LIMIT_WIDTH = 36;
constexpr size_t MAX_NAME_PART = 64;  // of a serial in a folder name
// With this bound makeFreshDir gives up with a message instead of trying names without end.
constexpr int MAX_SAME_NAME = 10000;  // results folders of one name and second
// Marks a --results folder as taken by a run, from its start until its reports are written.
constexpr const char* RESULTS_MARK = ".virelkan-run";
constexpr const char* NOT_UTF8_NOTE = "some texts held bytes that are not UTF-8; they are written as \\xNN";

// fmt must take exactly one double: 1.5 gives "1.500" by default and "1.50 s" with "%.2f s".
// snprintf stops at 31 characters, so an extreme value is cut short and cannot overrun b.
std::string fixed(double s, const char* fmt = "%.3f") {
    char b[32];
    std::snprintf(b, sizeof b, fmt, s);
    return b;
}

// What the step measured, briefly: the limited fields, else the text, else the result.
std::string measured(const StepResult& r) {
    // A step that was never answered still holds the default result 0; the dash keeps that from
    // reading as a measurement.
    if (!r.answered) return "-";
    std::string out;
    // Fields can be looked up by name only in an object. With any other value the step falls
    // through to its text, then to its result code.
    if (!r.limits.empty() && r.value.is_object()) {
        std::vector<std::string> seen;
        // A limit on "result" reads the agent's result code, unless the value has a field of that
        // name, which then wins. A limited field that the value lacks shows as "(missing)".
        for (const auto& l : r.limits) {
            // A field with two limits, say a lower and an upper one, is printed once, in the
            // number form and unit of the first.
            bool dup = false;
            for (const auto& s : seen) dup = dup || s == l.field;
            if (dup) continue;
            seen.push_back(l.field);
            // In the plan's own form: hex where it wrote its bound in hex, with the field's unit.
            std::string v = l.field == "result" && !r.value.contains("result") ? valueText(r.result, l.hex, "")
                            : r.value.contains(l.field) ? valueText(r.value[l.field], l.hex, l.unit)
                                                        : "(missing)";
            out += (out.empty() ? "" : ", ") + l.field + "=" + v;
        }
        return out;
    }
    if (!r.text.empty()) return r.text;
    return "result " + std::to_string(r.result);
}

// The expected result code comes first, then the limits in their stored order, parted by commas:
// an expected 0 and one limit give "result = 0, " and that limit's text. A step with neither gets
// a dash.
std::string limitsOf(const StepResult& r) {
    std::string out;
    for (const auto& l : r.limits) out += (out.empty() ? "" : ", ") + describeLimitWithUnit(l);
    if (r.expectResult) out = "result = " + std::to_string(*r.expectResult) + (out.empty() ? "" : ", " + out);
    return out.empty() ? "-" : out;
}

// Only a failed optional step gets the suffix, as in "FAILED (not required)"; an optional step
// that passed or was skipped reads like a required one.
std::string stepVerdict(const StepResult& r) {
    std::string v = verdictWord(r.verdict, VerdictCase::ShoutBad);
    if (!r.required && r.verdict == Verdict::Failed) v += " (not required)";
    return v;
}

// XML 1.0 allows tab, newline, carriage return and the code points from U+0020 on, less the
// surrogates and U+FFFE/U+FFFF; the rest cannot appear even as references, so it is written
// as visible escapes, like bytes that are not UTF-8.
bool xmlAllows(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Walks the text one UTF-8 sequence at a time. Both quote characters are replaced too, so the
// result fits element content as well as quoted attributes. The bytes 'a', '"' and 0x01 become a,
// the quote's entity and the visible text \x01.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = utf8Sequence(s, i, &cp);
        char esc[16];
        // A length of 0 marks a byte that begins no valid sequence. Only this one byte is escaped
        // and passed over, so decoding resumes at the next byte and good text behind it survives:
        // 0xFF becomes \xff.
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += esc;
            ++i;
            continue;
        }
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (xmlAllows(cp)) {
                // The source bytes are copied, not encoded again from cp, so an allowed character
                // stays byte for byte what it was.
                out.append(s, i, n);
            } else {
                std::snprintf(esc, sizeof esc, cp < 0x80 ? "\\x%02x" : "\\u%04X", static_cast<unsigned>(cp));
                out += esc;
            }
        }
        i += n;
    }
    return out;
}

// "speaker-to-builtin-mic.capture.wav": the step's name as a file name, then the file's own.
std::string stepFileName(const StepResult& r, const Artifact& f) {
    std::string out;
    for (char c : r.group + " " + r.name) {
        // Each stretch of other characters becomes one dash, and none stands at the start or,
        // after the trim below, at the end: group "Audio" and step "Mic (left)" give
        // "audio-mic-left". The cast matters because isalnum is undefined for negative char
        // values.
        bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (keep) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!out.empty() && out.back() != '-') out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    // Only what follows the last slash is kept, so the file lands directly in the run's folder.
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string base = f.name.substr(f.name.find_last_of('/') + 1);
    return out + "." + base;
}

// Whether the step's limit i held: true, false, or null when nothing was measured.
nlohmann::json limitPassed(const StepResult& r, size_t i) {
    // limitPassed runs parallel to limits but may be shorter, down to empty. An index past its end
    // and an unset entry both give null.
    if (i >= r.limitPassed.size() || !r.limitPassed[i]) return nullptr;
    return *r.limitPassed[i];
}

// Facts that a step lacks, such as its start time or expected result, are written as null, so
// readers find the same keys in each step. Only "prompt" and "confirm" are left out when they are
// empty.
nlohmann::json stepJson(const StepResult& r) {
    nlohmann::json limits = nlohmann::json::array();
    nlohmann::json units = nlohmann::json::object();
    // The index ties a limit to its outcome, so limits and limitPassed must keep the same order.
    for (size_t i = 0; i < r.limits.size(); ++i) {
        const Limit& l = r.limits[i];
        limits.push_back({{"field", l.field}, {"kind", l.kind}, {"bound", l.bound}, {"as_written", describeLimit(l)},
                          {"passed", limitPassed(r, i)}});
    }
    for (const auto& [field, unit] : r.units) units[field] = unit;
    nlohmann::json j = {{"group", r.group},
                        {"name", r.name},
                        {"command", r.command},
                        {"args", r.args},
                        {"required", r.required},
                        {"selected", r.selected},
                        {"verdict", verdictName(r.verdict)},
                        {"reason", r.reason},
                        {"limits", limits},
                        {"units", units},
                        {"started_ms", r.startedMs ? nlohmann::json(r.startedMs) : nlohmann::json(nullptr)},
                        {"seconds", r.seconds},
                        {"tries", r.tries},
                        {"attempt", r.attempt},
                        {"link_lost", r.linkLost}};
    // An expected result of 0 is a real expectation, so its absence needs null and not a number.
    j["expect_result"] = r.expectResult ? nlohmann::json(*r.expectResult) : nlohmann::json(nullptr);
    if (!r.prompt.empty()) j["prompt"] = r.prompt;
    if (!r.question.empty())
        j["confirm"] = {{"question", r.question},
                        {"answer", r.answer ? nlohmann::json(*r.answer ? "yes" : "no") : nlohmann::json(nullptr)},
                        {"answered_by", r.answer ? nlohmann::json(r.answeredBy) : nlohmann::json(nullptr)}};
    nlohmann::json files = nlohmann::json::array();
    // Only names go into the record, not the bytes. writeStepFilesOf names the files on disk with
    // the same stepFileName, so the two match as long as both use it.
    for (const auto& f : r.files) files.push_back(stepFileName(r, f));
    j["files"] = files;
    // Result 0 and an empty text can both be real answers, so a step without an answer gets null
    // in all three keys.
    if (r.answered) {
        j["result"] = r.result;
        j["value"] = r.value;
        j["text"] = r.text;
    } else {
        j["result"] = nullptr;
        j["value"] = nullptr;
        j["text"] = nullptr;
    }
    return j;
}

// What a CI job must not read as a test verdict: the run, not the handset, went wrong.
bool isError(const StepResult& r) {
    // A lost link makes an error of a failure only when the step is required. An optional step
    // that failed this way stays a failure of the NonRequired kind.
    return r.verdict == Verdict::Error || r.verdict == Verdict::Interrupted ||
           (r.verdict == Verdict::Failed && r.linkLost && r.required);
}

// Totals for the attributes of one testsuite element. tests includes the skipped steps; there is
// no count of passes, which are what remains after failures, errors and skipped.
struct Counts {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    double seconds = 0;
};

// How a step stands in JUnit: every step is a test case, a skipped one holds <skipped/> (as CI
// servers count them), and a failed step that is not required is a failure of its own type,
// so that it never reads as a pass.
enum class JUnitKind { Skipped, Pass, Failure, NonRequired, Error };

// The order matters: isError is asked before the failure kinds, or a required step that failed on
// a lost link would count against the handset. Only a Failed verdict reaches the last line.
JUnitKind junitKind(const StepResult& r) {
    if (r.verdict == Verdict::Skipped) return JUnitKind::Skipped;
    if (r.verdict == Verdict::Passed) return JUnitKind::Pass;
    if (isError(r)) return JUnitKind::Error;
    return r.required ? JUnitKind::Failure : JUnitKind::NonRequired;
}

// suite picks each step's element with the same junitKind, so these totals match the elements it
// writes. Three passed steps, one skipped, one failed and one failed but not required give tests
// 6, failures 2, skipped 1 and errors 0.
Counts count(const std::vector<StepResult>& steps) {
    Counts c;
    for (const auto& r : steps) {
        JUnitKind k = junitKind(r);
        ++c.tests;
        if (k == JUnitKind::Skipped) ++c.skipped;
        c.seconds += r.seconds;
        if (k == JUnitKind::Error) ++c.errors;
        if (k == JUnitKind::Failure || k == JUnitKind::NonRequired) ++c.failures;
    }
    return c;
}

// The strict schema's timestamp has no zone: local time as the report's "started" gives it.
std::string junitTimestamp(const std::string& started) { return started.substr(0, 19); }

// Escapes both name and value, so callers pass raw text; text escaped beforehand would be escaped
// twice.
void property(std::string& x, const std::string& name, const std::string& value) {
    x += "      <property name=\"" + xmlEscape(name) + "\" value=\"" + xmlEscape(value) + "\"/>\n";
}

// Returns several lines of raw text ending in a newline, so that the details of successive steps
// can be joined directly. Escaping is left to suite, which puts this text both into the failure
// elements and into system-out.
std::string stepDetail(const StepResult& r) {
    std::string out = r.name + ": " + verdictName(r.verdict) + (r.required ? "" : " (not required)") +
                      "\n  command: " + r.command;
    for (const auto& a : r.args) out += " " + a;
    out += "\n  limits: " + limitsOf(r) + "\n  measured: " + measured(r) + "\n  tries: " + std::to_string(r.tries) +
           ", group attempt: " + std::to_string(r.attempt) + "\n";
    if (!r.reason.empty()) out += "  reason: " + r.reason + "\n";
    // A question that got no answer is still shown, with "no answer"; otherwise "yes" or "no" is
    // followed by who gave it in brackets.
    if (!r.question.empty())
        out += "  confirm: " + r.question + " -> " + (r.answer ? (*r.answer ? "yes" : "no") + (" (" + r.answeredBy + ")") : "no answer") + "\n";
    return out;
}

// Appends one testsuite element to x: the properties, then the test cases, then system-out and
// system-err, the order in which the JUnit schema expects them. group is null for the teardown,
// which has no attempts to report. steps must be the last attempt, since earlier ones are told
// only as properties.
void suite(std::string& x, const RunResult& run, int id, const std::string& name, const std::vector<StepResult>& steps,
           const GroupResult* group) {
    // Counted before anything is written, as the totals are attributes of the opening tag.
    Counts c = count(steps);
    // The identity leads the suite name here and the class name of each test case below, so one
    // plan run on two handsets with different identities stays apart in a shared document.
    x += "  <testsuite name=\"" + xmlEscape(run.identity + " / " + name) + "\" package=\"" + xmlEscape(run.plan) +
         "\" id=\"" + std::to_string(id) + "\" tests=\"" + std::to_string(c.tests) + "\" failures=\"" +
         std::to_string(c.failures) + "\" errors=\"" + std::to_string(c.errors) + "\" skipped=\"" +
         std::to_string(c.skipped) + "\" time=\"" + fixed(c.seconds) +
         "\" timestamp=\"" + xmlEscape(junitTimestamp(run.started)) + "\" hostname=\"" +
         xmlEscape(run.stationHost.empty() ? "localhost" : run.stationHost) + "\">\n";
    x += "    <properties>\n";
    property(x, "run_id", run.runId);
    property(x, "station", run.station);
    property(x, "plan_hash", run.planHash);
    if (!run.planVersion.empty()) property(x, "plan_version", run.planVersion);
    property(x, "selection", selectionText(run));
    property(x, "identity", run.identity);
    property(x, "identity_source", run.identitySource);
    // The adb serial decides for both properties: once it is set, the model is written even if
    // empty.
    if (!run.adbSerial.empty()) {
        property(x, "adb_serial", run.adbSerial);
        property(x, "model", run.model);
    }
    property(x, "handset", run.handset);
    if (!run.root.empty()) property(x, "handset_root", run.root);
    property(x, "plan_file", run.planFile);
    property(x, "station_version", run.stationVersion);
    if (group) {
        property(x, "attempts", std::to_string(group->attempts));
        // Attempts that were retried away: what failed in each.
        for (size_t a = 0; a < group->earlier.size(); ++a) {
            std::string failed;
            for (const auto& r : group->earlier[a])
                if (r.verdict == Verdict::Failed || r.verdict == Verdict::Interrupted)
                    failed += (failed.empty() ? "" : "; ") + r.name + ": " + r.reason;
            // Numbered from 1, so earlier[0] is "attempt 1". A group that needed three attempts
            // gets two such properties, and its third attempt appears as the test cases.
            property(x, "attempt " + std::to_string(a + 1), failed.empty() ? "failed" : "failed at " + failed);
        }
    }
    // What a CI server keeps of each step beyond pass or fail: when it began, who answered its
    // question, what it measured with the units, and each of its limits, as the history keeps them.
    for (const auto& r : steps) {
        if (r.startedMs) property(x, "started_ms: " + r.name, std::to_string(r.startedMs));
        if (r.answer) property(x, "answered_by: " + r.name, r.answeredBy);
        // An answer that is not an object has no named fields to list here; it still shows in the
        // "measured" line of stepDetail.
        if (r.answered && r.value.is_object())
            for (auto it = r.value.begin(); it != r.value.end(); ++it) {
                property(x, "measured: " + r.name + ": " + it.key(), fieldText(*it));
                // Looked up with find because units lists only the fields that have a unit, and
                // operator[] would need a map it may add to.
                auto unit = r.units.find(it.key());
                if (unit != r.units.end() && !unit->second.empty()) property(x, "unit: " + r.name + ": " + it.key(), unit->second);
            }
        for (size_t i = 0; i < r.limits.size(); ++i) {
            // A limit that was not measured has neither passed nor failed, so there are three
            // words. Null is tested first, because get<bool>() throws on it.
            nlohmann::json p = limitPassed(r, i);
            property(x, "limit: " + r.name + ": " + describeLimit(r.limits[i]),
                     p.is_null() ? "not measured" : p.get<bool>() ? "passed" : "failed");
        }
    }
    property(x, "skipped", std::to_string(c.skipped));
    for (const auto& r : steps)
        if (r.verdict == Verdict::Skipped) property(x, "skipped: " + r.name, r.reason);
    x += "    </properties>\n";
    // Collects the detail of every step, passed ones included, whose own test case element holds
    // no text. It stays raw here and is escaped once, when system-out is written.
    std::string out;
    for (const auto& r : steps) {
        out += stepDetail(r);
        JUnitKind k = junitKind(r);
        x += "    <testcase name=\"" + xmlEscape(r.name) + "\" classname=\"" + xmlEscape(run.identity + "." + name) +
             "\" time=\"" + fixed(r.seconds) + "\"";
        std::string msg = xmlEscape(r.reason);
        std::string detail = xmlEscape(stepDetail(r));
        // A pass closes its tag at once; the other kinds leave it open for a child element.
        if (k == JUnitKind::Pass) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        // The error type is "not-run" for an Error verdict, "link" when the connection was lost
        // and "interrupted" otherwise, so an interrupted step that also lost its link reads
        // "link". The optional failure comes last and says "not required" in its message too, for
        // servers that show no type.
        if (k == JUnitKind::Skipped)
            x += "      <skipped message=\"" + msg + "\"/>\n";
        else if (k == JUnitKind::Error)
            x += "      <error message=\"" + msg + "\" type=\"" +
                 (r.verdict == Verdict::Error ? "not-run" : r.linkLost ? "link" : "interrupted") + "\">" + detail +
                 "</error>\n";
        else if (k == JUnitKind::Failure)
            x += "      <failure message=\"" + msg + "\" type=\"verdict\">" + detail + "</failure>\n";
        else
            x += "      <failure message=\"" + xmlEscape("not required: " + r.reason) + "\" type=\"non-required\">" +
                 detail + "</failure>\n";
        x += "    </testcase>\n";
    }
    x += "    <system-out>" + xmlEscape(out) + "</system-out>\n";
    x += "    <system-err/>\n";
    x += "  </testsuite>\n";
}

}  // namespace

// Only "audio" with skip "mic" and "led" gives "only audio; skip mic, led". Each part looks at
// whether something stands before it to choose its separator. Past the first check at least one
// list has an entry, so the result is never empty.
std::string selectionText(const RunResult& run) {
    if (runIsComplete(run)) return "complete";
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
        return out;
    };
    std::string out;
    if (!run.only.empty()) out = "only " + list(run.only);
    if (!run.skip.empty()) out += (out.empty() ? "skip " : "; skip ") + list(run.skip);
    if (!run.keywords.empty()) out += (out.empty() ? "k " : "; k ") + list(run.keywords);
    return out;
}

// A string is returned bare, since its JSON text would carry quotes; numbers, lists and objects
// take their JSON text.
std::string fieldText(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : jsonText(value); }

// "complete" cannot be worked out from "only" and "skip" alone: a run chosen by keywords has both
// empty and is still not complete.
nlohmann::json selectionJson(const RunResult& run) {
    nlohmann::json j = {{"only", run.only}, {"skip", run.skip}, {"complete", runIsComplete(run)}};
    if (!run.keywords.empty()) j["k"] = run.keywords;  // rows from before -k have no such key
    return j;
}

// Both forms get the same rows, reasons and closing line; the file form adds a heading block and
// leaves its cells uncut. Groups show their last attempt only, and the teardown follows them in
// the table as in the list of reasons.
std::string summaryTable(const RunResult& run, SummaryForm form) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"step", "verdict", "measured", "limits", "time"});
    // A file is read in an editor, not on one terminal line: nothing is cut there.
    bool file = form == SummaryForm::File;
    auto add = [&](const StepResult& r) {
        // oneLine runs before cut, so that the width applies to the single line shown and a text
        // of several lines cannot break the row.
        rows.push_back({r.group + " / " + r.name, stepVerdict(r),
                        cut(oneLine(measured(r)), file ? std::string::npos : VALUE_WIDTH),
                        cut(oneLine(limitsOf(r)), file ? std::string::npos : LIMIT_WIDTH), fixed(r.seconds, "%.2f s")});
    };
    for (const auto& g : run.groups)
        for (const auto& r : g.steps) add(r);
    for (const auto& r : run.teardown) add(r);
    std::string out;
    if (file)
        out = "date:     " + run.started + "\nstation:  " + run.stationHost + " (virelkan-station " + run.stationVersion +
              ")\nhandset:  " + run.identity + " (" + run.identitySource + ")\nplan:     " + run.plan + " (" +
              run.planFile + ")\n\n";
    out += columns(rows, "", true);
    // Reasons in full, below the table, for the steps that did not pass.
    for (const auto& g : run.groups)
        for (const auto& r : g.steps)
            if (r.verdict == Verdict::Failed || r.verdict == Verdict::Interrupted || r.verdict == Verdict::Error)
                out += "  " + r.group + " / " + r.name + ": " + r.reason + "\n";
    for (const auto& r : run.teardown)
        if (r.verdict == Verdict::Failed || r.verdict == Verdict::Interrupted || r.verdict == Verdict::Error)
            out += "  teardown / " + r.name + ": " + r.reason + "\n";
    std::string verdict = verdictWord(run.verdict, VerdictCase::Upper);
    // Gives " (adb SERIAL, MODEL)", drops the comma and model when the model is empty, and is
    // empty itself without an adb serial.
    std::string over = run.adbSerial.empty() ? "" : " (adb " + run.adbSerial + (run.model.empty() ? "" : ", " + run.model) + ")";
    out += "plan \"" + run.plan + "\" on " + run.identity + over + ": " + verdict + " in " + fixed(run.seconds, "%.2f s") + "\n";
    return out;
}

// Two teardown steps and ten group steps, three of them selected, give "5 of 12 steps selected".
// When no step was left out the note is empty.
std::string selectionNote(const RunResult& run) {
    size_t all = run.teardown.size(), chosen = run.teardown.size();  // the teardown always runs
    for (const auto& g : run.groups)
        for (const auto& r : g.steps) {
            ++all;
            chosen += r.selected ? 1 : 0;
        }
    return chosen == all ? std::string() : std::to_string(chosen) + " of " + std::to_string(all) + " steps selected";
}

nlohmann::json toJson(const RunResult& run) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : run.groups) {
        nlohmann::json steps = nlohmann::json::array();
        for (const auto& r : g.steps) steps.push_back(stepJson(r));
        nlohmann::json earlier = nlohmann::json::array();
        // Each earlier attempt keeps an array of its own, in order, so its steps are not mixed
        // with those of the last attempt under "steps".
        for (const auto& attempt : g.earlier) {
            nlohmann::json a = nlohmann::json::array();
            for (const auto& r : attempt) a.push_back(stepJson(r));
            earlier.push_back(a);
        }
        groups.push_back({{"name", g.name},
                          {"verdict", verdictName(g.verdict)},
                          {"attempts", g.attempts},
                          {"steps", steps},
                          {"earlier_attempts", earlier}});
    }
    nlohmann::json teardown = nlohmann::json::array();
    for (const auto& r : run.teardown) teardown.push_back(stepJson(r));
    nlohmann::json j = {{"run_id", run.runId},
                        {"plan", run.plan},         {"plan_file", run.planFile}, {"handset", run.handset},
                        {"plan_hash", run.planHash},
                        {"plan_version", run.planVersion.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.planVersion)},
                        {"selection", selectionJson(run)},
                        {"identity", run.identity}, {"identity_source", run.identitySource},
                        {"station", {{"name", run.station}, {"version", run.stationVersion}, {"host", run.stationHost}}},
                        {"handset_root", run.root}, {"socket_scope", run.scope}, {"started", run.started},
                        {"seconds", run.seconds},   {"verdict", verdictName(run.verdict)}, {"exit_code", run.exitCode},
                        {"groups", groups},         {"teardown", teardown},      {"notes", run.notes}};
    // The "adb" key is absent without an adb serial, so its presence alone tells a reader that the
    // run has one.
    if (!run.adbSerial.empty()) j["adb"] = {{"serial", run.adbSerial}, {"model", run.model}};
    bool escaped = false;
    // Done once on the finished document, so it covers texts from the plan, the agent and the
    // operator alike; by default nlohmann's dump throws on bytes that are not UTF-8. The note is
    // plain ASCII and can be added after the pass.
    j = utf8Escaped(j, &escaped);
    if (escaped) j["notes"].push_back(NOT_UTF8_NOTE);
    return j;
}

// Suite ids run on across all runs: two runs with two groups and a teardown each get ids 0 to 5.
// Starting again at 0 for each run would repeat ids within one document. A group without steps
// still gets a suite, an empty teardown gets none.
std::string toJUnit(const std::vector<RunResult>& runs) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    int id = 0;
    for (const auto& run : runs) {
        for (const auto& g : run.groups) suite(x, run, id++, g.name, g.steps, &g);
        if (!run.teardown.empty()) suite(x, run, id++, "teardown", run.teardown, nullptr);
    }
    x += "</testsuites>\n";
    return x;
}

std::string toJUnit(const RunResult& run) { return toJUnit(std::vector<RunResult>{run}); }

// Works like mkdir -p: "a/b/c" tries "a", then "a/b", then "a/b/c". Starting at 1 skips the empty
// prefix before the slash of an absolute path. An empty dir creates nothing and succeeds.
bool makeDirs(const std::string& dir, std::string* error) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            // EEXIST is the usual answer for the upper folders, and also what one of two writers
            // gets when both create the same path at once.
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = "cannot create " + part + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

namespace {
// The text goes to a ".part" file that is then renamed over path. On POSIX rename replaces the old
// file in one step, so a reader finds the old report or the whole new one. Both names lie in one
// folder because rename cannot cross file systems.
bool writeFile(const std::string& path, const std::string& text, std::string* error) {
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the disk only in fclose, so an error there, such as a full disk,
    // means the write failed.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        // Comes after the message is built, since remove may change errno.
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Each report file of one run; false at the first that could not be written.
bool writeJsonOf(const RunResult& run, const std::string& dir, std::string* error) {
    // Each one-run writer makes the folder itself, so the writers can be called alone and in any
    // order.
    return makeDirs(dir, error) && writeFile(dir + "/" + REPORT_JSON, jsonText(toJson(run), 2) + "\n", error);
}
bool writeStepFilesOf(const RunResult& run, const std::string& dir, std::string* error) {
    if (!makeDirs(dir, error)) return false;
    auto writeStepFiles = [&](const StepResult& r) {
        // The bytes are written by count in binary mode, so zero bytes and line ends in a
        // recording or image stay as they are.
        for (const auto& f : r.files)
            if (!writeFile(dir + "/" + stepFileName(r, f), f.bytes, error)) return false;
        return true;
    };
    for (const auto& g : run.groups)
        for (const auto& r : g.steps)
            if (!writeStepFiles(r)) return false;
    for (const auto& r : run.teardown)
        if (!writeStepFiles(r)) return false;
    return true;
}
bool writeJUnitOf(const RunResult& run, const std::string& dir, std::string* error) {
    return makeDirs(dir, error) && writeFile(dir + "/" + REPORT_JUNIT, toJUnit(run), error);
}
bool writeSummaryOf(const RunResult& run, const std::string& dir, std::string* error) {
    return makeDirs(dir, error) && writeFile(dir + "/" + REPORT_SUMMARY, summaryTable(run, SummaryForm::File), error);
}

// One file per run, into the runs' folders side by side; the messages come in the runs' order.
bool writeEach(const RunBatch& batch, bool (*one)(const RunResult&, const std::string&, std::string*),
               std::vector<std::string>* errors) {
    // With fewer folders than runs, the runs past the last folder are passed over without an
    // error.
    size_t n = std::min(batch.runs.size(), batch.dirs.size());
    std::vector<std::string> why(n);
    // char and not bool: vector<bool> packs its flags into shared words, which workers setting
    // different indexes at once would disturb. A worker touches only ok[i] and why[i], so no lock
    // is needed.
    std::vector<char> ok(n, 1);
    sideBySide(n, FILE_WORKERS, [&](size_t i) {
        // A run whose folder name is empty writes nothing and keeps its 1, so it counts as done.
        if (!batch.dirs[i].empty()) ok[i] = one(batch.runs[i], batch.dirs[i], &why[i]);
    });
    bool all = true;
    // errors is filled here, after the work, and not by the workers: a shared push_back would need
    // a lock and would mix up the order.
    for (size_t i = 0; i < n; ++i)
        if (!ok[i]) {
            errors->push_back(why[i]);
            all = false;
        }
    return all;
}

// Decides between single and combined reports for both JSON and JUnit, so a batch of one run gets
// no combined file.
bool many(const RunBatch& batch) { return batch.runs.size() > 1; }

}  // namespace

// Stops at the first report that fails: error then holds one message, the files written before
// stay, and the later ones are not tried. The order is JSON, JUnit when asked for, summary, then
// the steps' own files.
bool writeReports(const RunResult& run, const std::string& dir, std::string* error, bool junit) {
    return writeJsonOf(run, dir, error) && (!junit || writeJUnitOf(run, dir, error)) &&
           writeSummaryOf(run, dir, error) && writeStepFilesOf(run, dir, error);
}

bool StepFilesReport::write(const RunBatch& batch, std::vector<std::string>* errors) {
    return writeEach(batch, writeStepFilesOf, errors);
}

// A failed file of one run does not hold back the others or the combined report; each failure adds
// its own message. The combined report is written only for several runs and when the batch has a
// folder of its own.
bool JsonReport::write(const RunBatch& batch, std::vector<std::string>* errors) {
    bool ok = writeEach(batch, writeJsonOf, errors);
    std::string why;
    if (many(batch) && !batch.dir.empty() && !writeCombinedReport(batch.runs, batch.dirs, batch.dir, &why)) {
        errors->push_back(why);
        ok = false;
    }
    return ok;
}

// Unlike JSON, several runs give a single JUnit file in the batch's folder and none in the runs'
// folders. If the batch has no folder, nothing is written and that counts as success.
bool JUnitReport::write(const RunBatch& batch, std::vector<std::string>* errors) {
    if (!many(batch)) return writeEach(batch, writeJUnitOf, errors);
    std::string why;
    if (batch.dir.empty() || writeCombinedJUnit(batch.runs, batch.dir, &why)) return true;
    errors->push_back(why);
    return false;
}

bool SummaryReport::write(const RunBatch& batch, std::vector<std::string>* errors) {
    return writeEach(batch, writeSummaryOf, errors);
}

bool writeCombinedJUnit(const std::vector<RunResult>& runs, const std::string& dir, std::string* error) {
    return makeDirs(dir, error) && writeFile(dir + "/" + REPORT_JUNIT, toJUnit(runs), error);
}

// dirs is only quoted in the document, as the place of each run's results; the file itself goes
// into dir.
bool writeCombinedReport(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs,
                         const std::string& dir, std::string* error) {
    return makeDirs(dir, error) &&
           writeFile(dir + "/" + COMBINED_JSON, jsonText(combinedJson(runs, dirs), 2) + "\n", error);
}

std::string combinedTable(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs) {
    // As wide as the longest identity: a serial is longer than a label.
    std::vector<std::vector<std::string>> rows = {{"handset", "verdict", "passed", "failed", "skipped", "time", "results"}};
    for (size_t i = 0; i < runs.size(); ++i) {
        int p = 0, f = 0, s = 0;
        // Interrupted and Error count as failed here, so the three numbers add up to all steps of
        // the last attempts and the teardown, whether selected or not.
        auto tally = [&](const StepResult& r) {
            if (r.verdict == Verdict::Passed) ++p;
            else if (r.verdict == Verdict::Skipped) ++s;
            else ++f;
        };
        for (const auto& g : runs[i].groups)
            for (const auto& r : g.steps) tally(r);
        for (const auto& r : runs[i].teardown) tally(r);
        // dirs may be shorter than runs; a run without a folder gets an empty last cell, so each
        // row keeps its seven columns.
        rows.push_back({runs[i].identity, verdictWord(runs[i].verdict, VerdictCase::Upper), std::to_string(p),
                        std::to_string(f), std::to_string(s), fixed(runs[i].seconds, "%.2f s"), i < dirs.size() ? dirs[i] : ""});
    }
    return columns(rows, "", true);
}

nlohmann::json combinedJson(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs) {
    nlohmann::json list = nlohmann::json::array();
    // One interrupted run makes the whole "interrupted", else one Error makes it "error", and
    // "passed" needs a pass from each run. A passed, a failed and an Error run together give
    // "error".
    bool all = true, error = false, interrupted = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        all = all && runs[i].verdict == Verdict::Passed;
        error = error || runs[i].verdict == Verdict::Error;
        interrupted = interrupted || runs[i].verdict == Verdict::Interrupted;
        list.push_back({{"handset", runs[i].handset},
                        {"identity", runs[i].identity},
                        {"verdict", verdictName(runs[i].verdict)},
                        {"exit_code", runs[i].exitCode},
                        {"seconds", runs[i].seconds},
                        {"results", i < dirs.size() ? dirs[i] : ""}});
    }
    // Plan and station are taken from the first run alone. The checks for an empty list keep
    // runs[0] from being read when there is none.
    return {{"plan", runs.empty() ? "" : runs[0].plan},
            {"station", {{"version", runs.empty() ? "" : runs[0].stationVersion},
                         {"host", runs.empty() ? "" : runs[0].stationHost}}},
            {"verdict", interrupted ? "interrupted" : error ? "error" : all ? "passed" : "failed"},
            {"handsets", list}};
}

// The stamp is no finer than a second, so two runs begun in the same second get the same text;
// makeFreshDir's number tells their folders apart.
std::string resultsStamp() { return localTimeText("%Y%m%d-%H%M%S"); }

// Replaces byte by byte, so "SN 12/3" gives "SN_12_3" and a two-byte character gives two
// underscores. An empty text becomes "_", and a leading dot gets "_" in front, so ".." cannot name
// the parent folder. The cut to 64 comes last and counts that added "_". Different texts may end
// up with the same name.
std::string safeName(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    if (out.empty() || out[0] == '.') out = "_" + out;
    return out.substr(0, MAX_NAME_PART);
}

// Returns a folder that this very call created, or an empty string with error set. The names tried
// are name, name-2, name-3 and so on.
std::string makeFreshDir(const std::string& base, const std::string& name, std::string* error) {
    if (!makeDirs(base, error)) return std::string();
    for (int n = 1; n <= MAX_SAME_NAME; ++n) {
        std::string dir = base + "/" + name + (n == 1 ? "" : "-" + std::to_string(n));
        // mkdir tests and creates in one step: of two processes trying the same name, one succeeds
        // and the other gets EEXIST and moves on to the next number. Testing first and creating
        // later would let both take it.
        if (::mkdir(dir.c_str(), 0755) == 0) return dir;
        // Only a taken name is worth another number; a missing permission would fail for the next
        // one as well.
        if (errno != EEXIST) {
            *error = "cannot create " + dir + ": " + std::strerror(errno);
            return std::string();
        }
    }
    *error = "cannot create a results folder " + base + "/" + name + ": " + std::to_string(MAX_SAME_NAME) +
             " of that name exist";
    return std::string();
}

// Claims dir for one run, creating it if needed. The order is fixed: dangling link, creation,
// mark, then the look for other files. On success the mark stays until releaseResultsDir is
// called.
bool reserveResultsDir(const std::string& dir, std::string* error) {
    struct ::stat st;
    // A link whose target is gone passes lstat but fails stat. It is caught before makeDirs,
    // because mkdir answers EEXIST for such a link, which makeDirs takes for success, and the
    // failure would come later without naming the link.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) {
        char target[PATH_MAX];
        // readlink writes no closing NUL, so the string is built from the returned length; if it
        // fails, the target is shown as "?".
        ssize_t n = ::readlink(dir.c_str(), target, sizeof target - 1);
        std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        *error = "--results " + dir + " is a link to " + to + ", which does not exist";
        return false;
    }
    std::string why;
    if (!makeDirs(dir, &why)) {
        *error = "--results " + dir + ": " + why;
        return false;
    }
    std::string mark = dir + "/" + RESULTS_MARK;
    // O_EXCL makes open fail when the mark exists, so of two runs given the same folder only one
    // gets past this line. The mark holds no text; that it exists is enough.
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno == EEXIST ? "--results " + dir + " is taken by another run; give a new or empty folder"
                                 : "--results " + dir + ": cannot mark it for this run: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    // Looked at only after the mark is set: the other way round, two runs could both find the
    // folder empty. The run's own mark and the two dot entries do not count as content.
    DIR* d = ::opendir(dir.c_str());
    bool empty = d != nullptr;
    while (struct dirent* e = d ? ::readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strcmp(e->d_name, RESULTS_MARK) != 0)
            empty = false;
    if (d) ::closedir(d);
    // A refused folder must lose its mark, or the next try would be told that another run has
    // taken it.
    if (!empty) {
        ::unlink(mark.c_str());
        *error = "--results " + dir + " already holds files; give a new or empty folder";
        return false;
    }
    return true;
}

// For the run that holds the mark, once its reports are written; called by anyone else it would
// lift a live reservation. A missing mark is ignored. Reports left in the folder keep
// reserveResultsDir from handing it out again.
void releaseResultsDir(const std::string& dir) { ::unlink((dir + "/" + RESULTS_MARK).c_str()); }

}  // namespace station
