// Factory test plans: reading the TOML file with toml++ and checking every step, and every
// limit, against the catalogue.
#include "station/plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include <toml++/toml.h>

namespace station {
namespace {

// Reads a TOML plan into groups of steps plus teardown steps, and accepts it only when no problem
// was found. loadPlan reads the file's bytes and hands them to parsePlan, which parses the
// document and walks it with one Reader. The Reader gathers problems instead of stopping at the
// first, so an author sees them together; only a TOML syntax error ends the work at once. Within a
// step the command is looked up before its arguments and limits are judged, because both depend on
// the catalogue entry found.
const std::vector<std::string> kPlanKeys = {"name", "description", "group", "teardown"};
const std::vector<std::string> kGroupKeys = {"name", "on_failure", "retries", "step"};
// A key read in Reader::step must be listed here too, or checkKeys reports it as unknown and the
// plan is refused.
const std::vector<std::string> kStepKeys = {"name",    "command", "args",     "expect_result", "timeout_ms",
                                            "poll_ms", "required", "limits"};
// Used for the error message only. The spellings accepted are the comparisons in parsePlan, and
// onFailureName gives them back, so a new value has to be added in all three places.
const std::vector<std::string> kOnFailure = {"continue", "stop", "retry"};
constexpr int64_t MAX_TIME_MS = 24LL * 3600 * 1000;  // a step of more than a day is a typo
constexpr int MAX_RETRIES = 100;

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// A problem is one line: control characters quoted from the plan (or from the TOML library's
// echo of it) are written as escapes.
std::string oneLine(const std::string& what) {
    std::string out;
    // The bytes are taken as unsigned so that those from 0x80 up, such as UTF-8 text, pass through
    // unchanged. As signed values they would be negative and fall under the `< 0x20` test.
    for (unsigned char c : what) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            // Room enough: an escape such as \x1b is four characters and the terminating null.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Collects the problems of one plan file, each with its place in the file.
class Reader {
public:
    Reader(std::string source) : source_(std::move(source)) {}

    // Records a problem and returns, so the caller has to skip the bad value or use a default by
    // itself. Each problem ends in a newline, which errors() relies on when it cuts the last
    // character.
    void fail(const toml::source_region& at, const std::string& what) {
        char where[64];
        std::snprintf(where, sizeof where, ":%u:%u: ", at.begin.line, at.begin.column);
        errors_ += source_ + where + oneLine(what) + "\n";
    }
    void fail(const toml::node& at, const std::string& what) { fail(at.source(), what); }

    bool ok() const { return errors_.empty(); }
    std::string errors() const { return errors_.empty() ? errors_ : errors_.substr(0, errors_.size() - 1); }

    // Only reports: an unknown key stays in the table and reading goes on. The position given is
    // that of the key, not of its value.
    void checkKeys(const toml::table& t, const std::vector<std::string>& valid, const std::string& what) {
        for (auto&& [key, node] : t) {
            bool known = false;
            for (const auto& v : valid) known = known || key.str() == v;
            if (!known)
                fail(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + what + "; valid keys: " +
                                       joined(valid));
        }
    }

    // A string field; "" with an error when it is required and missing.
    std::string text(const toml::table& t, const char* key, const std::string& what, bool required) {
        // A missing optional field and one written as "" both give an empty string, so callers
        // cannot tell them apart. A value of the wrong type is an error even when the field is
        // optional.
        const toml::node* n = t.get(key);
        if (!n) {
            if (required) fail(t, what + " has no \"" + key + "\" (a string)");
            return std::string();
        }
        if (!n->is_string()) {
            fail(*n, "\"" + std::string(key) + "\" must be a string");
            return std::string();
        }
        return n->value<std::string>().value_or("");
    }

    // An integer field in [min, max]; def when absent.
    int64_t integer(const toml::table& t, const char* key, int64_t min, int64_t max, int64_t def) {
        const toml::node* n = t.get(key);
        if (!n) return def;
        // value_exact does no conversion, so 5.0 or "5" is refused rather than turned into 5. The
        // default is not held to the range, which lets a caller pass one outside it to mean "not
        // given".
        auto v = n->value_exact<int64_t>();
        if (!v || *v < min || *v > max) {
            fail(*n, "\"" + std::string(key) + "\" must be an integer from " + std::to_string(min) + " to " +
                         std::to_string(max));
            return def;
        }
        return *v;
    }

    // Scalars, and arrays of them (for in_range); anything else is null.
    static nlohmann::json toJson(const toml::node& n) {
        // Exact matches keep the TOML types apart: 1 stays an integer, 1.0 a floating-point number
        // and true a boolean. A converting read could let an earlier branch take a value that
        // belongs to a later one.
        if (auto s = n.value_exact<std::string>()) return *s;
        if (auto i = n.value_exact<int64_t>()) return *i;
        if (auto d = n.value_exact<double>()) return *d;
        if (auto b = n.value_exact<bool>()) return *b;
        if (const toml::array* a = n.as_array()) {
            nlohmann::json out = nlohmann::json::array();
            for (const toml::node& el : *a) out.push_back(toJson(el));
            return out;
        }
        return nullptr;
    }

    // Needs step->entry to be settled first, since field names are looked up in it. A bad limit is
    // reported and skipped while the others are still read, so step->limits holds just those that
    // passed the checks made here.
    void limits(const toml::node& node, Step* step) {
        const toml::table* t = node.as_table();
        if (!t) {
            fail(node, "\"limits\" must be a table of FIELD = { KIND = VALUE }");
            return;
        }
        for (auto&& [key, bounds] : *t) {
            std::string field(key.str());
            // A step whose command is unknown has its error already; its limits are not checked.
            const Field* f = step->entry ? findField(*step->entry, field) : nullptr;
            if (step->entry && !f) {
                fail(key.source(), "\"" + step->command + "\" has no field \"" + field + "\"; its fields: " +
                                       fieldList(*step->entry));
                continue;
            }
            const toml::table* kinds = bounds.as_table();
            if (!kinds || kinds->empty()) {
                fail(bounds, "limit on \"" + field + "\" must be a table like { min = 3 }; kinds: " + limitKindList());
                continue;
            }
            for (auto&& [kindKey, value] : *kinds) {
                // The position of the kind's key is kept with the limit because the sort at the
                // end needs it to restore the order of the plan.
                Limit limit{field, std::string(kindKey.str()), toJson(value),
                            static_cast<int>(kindKey.source().begin.line),
                            static_cast<int>(kindKey.source().begin.column)};
                const LimitKind* kind = findLimitKind(limit.kind);
                if (!kind) {
                    fail(kindKey.source(), "unknown limit kind \"" + limit.kind + "\" for field \"" + field +
                                               "\"; valid kinds: " + limitKindList());
                    continue;
                }
                std::string what = "limit " + field + "." + limit.kind;
                std::string wrong = kind->checkBound(limit.bound);
                // The type check runs only when the bound is well formed and the field is known.
                // For a step with an unknown command f is null, and just the kind and the form of
                // the bound are checked.
                if (wrong.empty() && f) wrong = limitFitError(*kind, limit.bound, f->type);
                if (!wrong.empty()) {
                    fail(value, what + wrong);
                    continue;
                }
                step->limits.push_back(limit);
            }
        }
        // toml++ keeps a table's keys sorted; reports list the limits as the plan writes them.
        std::stable_sort(step->limits.begin(), step->limits.end(), [](const Limit& a, const Limit& b) {
            // With `{ min = 3, max = 9 }` the sorted table yields max first. Both keys are on one
            // line, so the smaller column puts min back in front.
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
    }

    // Returns false only when the node is not a table. Other problems go to the Reader and still
    // give true, so a true result does not mean the step is valid; ok() decides that for the whole
    // plan.
    bool step(const toml::node& node, const std::string& where, Step* step) {
        const toml::table* t = node.as_table();
        if (!t) {
            fail(node, where + " must be a table");
            return false;
        }
        step->line = static_cast<int>(t->source().begin.line);
        checkKeys(*t, kStepKeys, "a step");
        step->name = text(*t, "name", where, true);
        // Later messages name the step by its own name when it has one, otherwise by its place in
        // the plan.
        std::string what = step->name.empty() ? where : "step \"" + step->name + "\"";
        step->command = text(*t, "command", what, true);
        if (const toml::node* a = t->get("args")) {
            if (const toml::array* arr = a->as_array()) {
                for (const toml::node& el : *arr) {
                    // Arguments are kept as text whichever way they are written, so 5 and "5" both
                    // become "5" here. Integers for hex arguments are rewritten further down, once
                    // the command is known.
                    if (auto s = el.value_exact<std::string>()) {
                        step->args.push_back(*s);
                    } else if (auto i = el.value_exact<int64_t>()) {
                        step->args.push_back(std::to_string(*i));
                    } else {
                        fail(el, "arguments must be strings or integers");
                    }
                }
            } else {
                fail(*a, "\"args\" must be an array of strings or integers, e.g. [\"on\"] or [5]");
            }
        }
        // A command that is missing or not a string was reported by text() already, so it is
        // passed over here to avoid a second message.
        if (const toml::node* c = t->get("command"); c && c->is_string()) {
            size_t used = 0;
            std::vector<std::string> words;
            // Splits at spaces and drops empty pieces. For "gpio get" the first space is at 4,
            // giving "gpio" and pos 5; no further space is found, so sp becomes 8, "get" is taken
            // and pos 9 ends the loop.
            for (size_t pos = 0; pos < step->command.size();) {
                size_t sp = step->command.find(' ', pos);
                if (sp == std::string::npos) sp = step->command.size();
                if (sp > pos) words.push_back(step->command.substr(pos, sp - pos));
                pos = sp + 1;
            }
            const CommandSpec* entry = findCommand(words, &used);
            if (words.empty()) {
                fail(*c, what + " names no command; valid commands: " + verbList());
            } else if (!entry || used != words.size()) {
                // Each word has to be part of the verb. If the lookup used one word of two, the
                // text is refused, because arguments belong in "args" and not in "command".
                fail(*c, "unknown command \"" + step->command + "\"; valid commands: " + verbList());
            } else {
                step->entry = entry;
                // From here on the step carries the catalogue's spelling of the verb, whatever
                // spacing the plan used.
                step->command = entry->verb;
                // Hex arguments given as TOML integers mean the number, not its decimal digits.
                std::vector<std::string> args = step->args;
                if (const toml::node* a = t->get("args"); a && a->as_array()) {
                    size_t k = 0;
                    for (const toml::node& el : *a->as_array()) {
                        auto i = el.value_exact<int64_t>();
                        // Elements past the end of the catalogue's list take its last entry if
                        // that one is repeated. With two entries, the second repeated, elements 0
                        // and 1 have their own and elements 2 and up use the second.
                        const ArgSpec* as = k < entry->args.size() ? &entry->args[k]
                                            : !entry->args.empty() && entry->args.back().repeated ? &entry->args.back()
                                                                                                : nullptr;
                        // A TOML value 0x1F arrives as 31 and was stored as "31"; here it becomes
                        // "0x1f". Strings stay as written. The test on args.size() keeps k in
                        // bounds when a refused element was not stored.
                        if (i && as && as->hex && k < args.size()) {
                            char buf[32];
                            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(*i));
                            // A negative number keeps its decimal form, since the unsigned cast
                            // would print -1 as sixteen f digits.
                            args[k] = *i < 0 ? std::to_string(*i) : buf;
                        }
                        ++k;
                    }
                }
                step->args = args;
                std::string why;
                // Runs after the hex rewriting, so it sees the final texts. When the plan gives no
                // args, the problem is placed at the command instead.
                if (!checkArgs(*entry, step->args, &step->checked, &why)) {
                    const toml::node* a = t->get("args");
                    fail(a ? *a : *c, "bad arguments: " + why);
                }
            }
        }
        if (const toml::node* e = t->get("expect_result")) {
            auto v = e->value_exact<int64_t>();
            // The value is read as 64 bits and tested before narrowing, so 2147483648 is reported
            // instead of wrapping to a negative result.
            if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
                fail(*e, "\"expect_result\" must be a 32-bit integer");
            else
                step->expectResult = static_cast<int32_t>(*v);
        }
        // Since 0 is below the smallest value a plan may give, it marks both times as not set. The
        // upper bound of 86,400,000 ms fits an int, so the casts lose nothing.
        step->timeoutMs = static_cast<int>(integer(*t, "timeout_ms", 1, MAX_TIME_MS, 0));
        step->pollMs = static_cast<int>(integer(*t, "poll_ms", 1, MAX_TIME_MS, 0));
        if (const toml::node* r = t->get("required")) {
            auto v = r->value_exact<bool>();
            if (!v)
                fail(*r, "\"required\" must be true or false");
            else
                step->required = *v;
        }
        // Comes after the command lookup because limits() reads step->entry and step->command.
        if (const toml::node* l = t->get("limits")) limits(*l, step);
        return true;
    }

private:
    std::string source_;
    std::string errors_;
};

}  // namespace

// Clears *plan first, then fills it as it reads. On false it may hold part of the plan, so callers
// should use it only after true. *error then has one line per problem, or a single line for a
// syntax error.
bool parsePlan(std::string_view text, const std::string& sourceName, Plan* plan, std::string* error) {
    *plan = Plan();
    plan->file = sourceName;
    toml::table doc;
    try {
        // The node pointers used below point into doc, so it has to outlive the whole walk.
        doc = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        char where[64];
        std::snprintf(where, sizeof where, ":%u:%u: ", e.source().begin.line, e.source().begin.column);
        *error = sourceName + where + oneLine(std::string(e.description()));
        return false;
    }
    Reader r(sourceName);
    r.checkKeys(doc, kPlanKeys, "the plan");
    plan->name = r.text(doc, "name", "the plan", false);
    // Also applies to a name written as "". For "plans/factory.toml" the part after the last slash
    // is "factory.toml", and cutting at its last dot leaves "factory". Without a dot, rfind gives
    // npos and the whole base name is kept.
    if (plan->name.empty()) {
        size_t slash = sourceName.rfind('/');
        std::string base = sourceName.substr(slash == std::string::npos ? 0 : slash + 1);
        plan->name = base.substr(0, base.rfind('.'));
    }
    plan->description = r.text(doc, "description", "the plan", false);

    const toml::node* groups = doc.get("group");
    const toml::array* garr = groups ? groups->as_array() : nullptr;
    if (groups && (!garr || !garr->is_array_of_tables())) {
        r.fail(*groups, "\"group\" must be written [[group]]");
        // Nulling garr skips the loop, which dereferences as_table() unchecked and so depends on
        // each element being a table. The teardown is still read and its problems reported too.
        garr = nullptr;
    }
    if (!groups) {
        r.fail(doc.source(), "the plan has no [[group]]");
    }
    std::set<std::string> groupNames;
    if (garr) {
        for (const toml::node& gnode : *garr) {
            const toml::table& gt = *gnode.as_table();
            Group g;
            r.checkKeys(gt, kGroupKeys, "a group");
            g.name = r.text(gt, "name", "[[group]]", true);
            // insert() returns false in `second` for a name already seen. Empty names are left
            // out, since text() gives one for each group whose name is missing and these would be
            // reported as duplicates of each other.
            if (!g.name.empty() && !groupNames.insert(g.name).second) r.fail(gt, "a second group named \"" + g.name + "\"");
            if (const toml::node* f = gt.get("on_failure")) {
                // A value that is not a string becomes "" and ends in the last branch with the
                // misspelt ones. Without the key, the group keeps its default from Group.
                std::string v = f->value<std::string>().value_or("");
                if (v == "continue") g.onFailure = OnFailure::Continue;
                else if (v == "stop") g.onFailure = OnFailure::Stop;
                else if (v == "retry") g.onFailure = OnFailure::Retry;
                else r.fail(*f, "\"on_failure\" must be one of: " + joined(kOnFailure));
            }
            // Read and range-checked whatever on_failure says, with 0 when absent.
            g.retries = static_cast<int>(r.integer(gt, "retries", 0, MAX_RETRIES, 0));
            const toml::node* steps = gt.get("step");
            const toml::array* sarr = steps ? steps->as_array() : nullptr;
            if (!sarr || !sarr->is_array_of_tables() || sarr->empty()) {
                // Points at the faulty "step" value if there is one, otherwise at the group's own
                // table.
                r.fail(steps ? *steps : static_cast<const toml::node&>(gt),
                       "group \"" + g.name + "\" has no steps; add [[group.step]] tables");
            } else {
                for (const toml::node& snode : *sarr) {
                    Step s;
                    r.step(snode, "a step of group \"" + g.name + "\"", &s);
                    // The step is added even if it had problems, and the result of r.step() is not
                    // needed: a recorded problem makes the whole plan fail at the end.
                    g.steps.push_back(std::move(s));
                }
            }
            plan->groups.push_back(std::move(g));
        }
    }
    // The teardown is optional, so leaving it out is no error. Its steps go through the same
    // checks as group steps, limits included.
    if (const toml::node* td = doc.get("teardown")) {
        const toml::array* tarr = td->as_array();
        if (!tarr || !tarr->is_array_of_tables()) {
            r.fail(*td, "\"teardown\" must be written [[teardown]]");
        } else {
            for (const toml::node& snode : *tarr) {
                Step s;
                r.step(snode, "a [[teardown]] step", &s);
                plan->teardown.push_back(std::move(s));
            }
        }
    }
    // The one place where the problems recorded since parsing decide the outcome. A new check has
    // only to call r.fail() to have the plan refused.
    if (!r.ok()) {
        *error = r.errors();
        return false;
    }
    return true;
}

bool loadPlan(const std::string& path, Plan* plan, std::string* error) {
    // Opened in binary mode so that the parser gets the bytes as they are on disk.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": cannot read the plan: " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    // The path serves as the source name, so it starts each problem line and supplies the plan's
    // name when the file gives none.
    return parsePlan(text, path, plan, error);
}

// The inverse of the comparisons in parsePlan, so the names returned can be written back into a
// plan. The return after the switch covers a value outside the enumerators.
const char* onFailureName(OnFailure f) {
    switch (f) {
    case OnFailure::Continue: return "continue";
    case OnFailure::Stop: return "stop";
    case OnFailure::Retry: return "retry";
    }
    return "continue";
}

}  // namespace station

namespace station {

// This text is kept by hand: nothing ties it to the key lists or defaults above, so a changed key,
// default or limit kind has to be changed here as well. It is a raw string, printed as it stands,
// and a closing parenthesis followed directly by a double quote would end it.
const char* planHelpText() {
    return R"(Factory test plans (TOML files; plans/factory.toml is the full default plan)

  name = "factory"                 # shown in reports (default: the file name)
  description = "..."              # optional

  [[group]]                        # groups run in file order
  name = "core"
  on_failure = "continue"          # continue: go on with the next step
                                   # stop: skip the rest of the plan, go to the teardown
                                   # retry: run the whole group again, up to `retries` more times
  retries = 0

    [[group.step]]
    name = "agent version"         # in progress lines, reports and JUnit test cases
    command = "version"            # a verb as on the command line ("gpio get", "kpd read")
    args = []                      # its arguments, strings or integers
    expect_result = 71             # optional: the 4-byte result must be this
    timeout_ms = 5000              # optional: reply time-out per request and end of polling
                                   #   (default: --reply-timeout)
    poll_ms = 200                  # optional: repeat every poll_ms until the step passes or
                                   #   timeout_ms has gone by (scans, inquiries, key presses)
    required = true                # optional: false = a failure does not fail the plan
    [group.step.limits]            # optional: limits on the command's decoded fields
    text = { contains = "Virelkan" }
    # level = { equals = 1 }   current_ma = { in_range = [100, 2000] }
    # ap_count = { min = 3 }   pressed = { equals = true }   rssi = { min = -80, max = 0 }

  [[teardown]]                     # always runs at the end: after a failure, a stop, a lost
  name = "trace off"               # connection (once the agent is back) and after Ctrl-C
  command = "trace"
  args = ["off"]

A step passes when the command succeeds, its result equals expect_result (if given) and
every limit holds. Limit kinds: equals (text, number or true/false), in_range [LOW, HIGH],
min, max (numbers), contains (a part of a text, or an element of a list). Every command
also has the field "result" (the 4-byte result). The fields of each command are named in
its help line (virelkan-station --help).

Ctrl-C fails the running step as interrupted, skips the rest and runs the teardown; a
second Ctrl-C cuts the teardown short. A lost connection fails the running step; the
station waits (--timeout) for the agent to reconnect, then goes on with the next step.
)";
}

}  // namespace station
