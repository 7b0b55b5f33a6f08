// Factory test plans: reading the TOML file with toml++ and checking every step, and every
// limit, against the catalogue.
#include "station/plan/plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <climits>
#include <cctype>
#include <fnmatch.h>
#include <set>
#include <stdlib.h>

#include <toml++/toml.h>

#include "formats/data_file.h"
#include "station/base/regex.h"
#include "station/base/text.h"
#include "station/base/sha256.h"
#include "station/results/report.h"

namespace station {
namespace {

// Turns the text of a TOML test plan into groups of steps that are already checked against the
// command catalogue. The text first passes a size limit and a nesting scan, then toml++ parses it
// and parseAt() walks the tables with a Reader, which gathers problems instead of stopping at the
// first. An include goes through the same path before the including plan's own tables are read,
// with the list of open plans passed down to catch loops. The functions after that hash the
// finished plan and match steps by their GROUP/STEP path for the selection options.
const std::vector<std::string> kPlanKeys = {"name",  "description", "version", "include",       "limits",
                                           "group", "teardown",    "scan",    "serial_pattern"};
// Each kind of table has its own list, so a step's key written in a group is refused. A key that
// the reading code learns must be added to its list as well, or checkKeys() refuses the plans that
// use it.
const std::vector<std::string> kGroupKeys = {"name", "on_failure", "retries", "retry_delay_ms", "step"};
const std::vector<std::string> kStepKeys = {"name",    "command",  "args",   "expect_result", "timeout_ms",
                                            "poll_ms", "required", "limits", "needs",         "prompt",
                                            "confirm", "auto",    "keys",          "confirm_timeout_ms"};
// Used for the error text alone. The words are compared one by one in parseAt() and written again
// in onFailureName(), so a new choice has to be added in all three places.
const std::vector<std::string> kOnFailure = {"continue", "stop", "retry", "skip"};
// 86,400,000 ms, which fits an int: the times that integer() has held to this limit can be cast to
// int without loss.
constexpr int64_t MAX_TIME_MS = 24LL * 3600 * 1000;  // a step of more than a day is a typo
constexpr int MAX_RETRIES = 100;
constexpr int MAX_INCLUDE_DEPTH = 8;  // plans of plans of plans...; deeper is a loop or a mess
// Tables, dotted keys and inline arrays and tables within each other: a plan needs about five.
// The TOML reader recurses for each, so a plan thousands deep would overflow the stack.
constexpr int MAX_PLAN_NESTING = 32;
// 1,048,576 bytes. readFile() applies it to files, and parseAt() applies it again because
// parsePlan() can be handed a text that was never read from a file.
constexpr size_t MAX_PLAN_BYTES = 1 << 20;
// With a slash allowed, group "a" with step "b/c" and group "a/b" with step "c" would both have
// the path "a/b/c", and needs, limits and selectors could not tell them apart.
const std::string kNoSlash = "may not contain '/' (GROUP/STEP names a step in limits, --only and --skip)";
// Teardown steps belong to no Group, so this name takes the group's place in their paths
// ("teardown/trace off"). parseAt() refuses a real group of this name to keep those paths
// unambiguous.
constexpr const char* TEARDOWN_GROUP = "teardown";

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// Collects the problems of one plan file, each with its place in the file.
class Reader {
public:
    Reader(std::string source) : source_(std::move(source)) {}

    // Records one problem and returns, so the caller must itself skip whatever it could not read.
    // The message may quote text from the plan, hence the escaping of control characters. The
    // buffer holds two 32-bit numbers of up to ten digits and their punctuation, 25 bytes with the
    // terminator.
    void fail(const toml::source_region& at, const std::string& what) {
        char where[64];
        std::snprintf(where, sizeof where, ":%u:%u: ", at.begin.line, at.begin.column);
        errors_ += source_ + where + escapedControls(what) + "\n";
    }
    void fail(const toml::node& at, const std::string& what) { fail(at.source(), what); }

    // The recorded text is the only mark of failure: one fail() anywhere makes the whole plan
    // invalid, whatever the methods below returned.
    bool ok() const { return errors_.empty(); }
    // Drops the newline that fail() puts after the last problem; those between problems stay.
    std::string errors() const { return errors_.empty() ? errors_ : errors_.substr(0, errors_.size() - 1); }

    // Guards against misspelt keys. The readers look up only the names they know, so without this
    // a "timeout" written for "timeout_ms" would be ignored and the step would quietly run with
    // the default.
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
        const toml::node* n = t.get(key);
        if (!n) {
            if (required) fail(t, what + " has no \"" + key + "\" (a string)");
            return std::string();
        }
        // A value of another type is an error even when the field is optional. It also comes back
        // as "", so a caller that must tell "wrong type" from "empty" has to look at the node
        // itself, as the code for "scan" does.
        if (!n->is_string()) {
            fail(*n, "\"" + std::string(key) + "\" must be a string");
            return std::string();
        }
        return n->value<std::string>().value_or("");
    }

    // An integer field in [min, max]; def when absent.
    int64_t integer(const toml::table& t, const char* key, int64_t min, int64_t max, int64_t def) {
        const toml::node* n = t.get(key);
        // def is not held to the range, and callers use that: timeout_ms is read with a minimum of
        // 1 and a def of 0, so a 0 in a valid step can only mean that the plan did not give one.
        if (!n) return def;
        // value_exact takes TOML integers only; 5.0 is refused instead of being converted to 5.
        auto v = n->value_exact<int64_t>();
        if (!v || *v < min || *v > max) {
            fail(*n, "\"" + std::string(key) + "\" must be an integer from " + std::to_string(min) + " to " +
                         std::to_string(max));
            return def;
        }
        return *v;
    }

    // Whether the plan wrote this integer (or every integer of this array) as 0x...
    static bool writtenHex(const toml::node& n) {
        // toml++ keeps how an integer was written as a flag beside its value. The value alone
        // cannot tell 0x5A from 90.
        if (const auto* i = n.as_integer())
            return (i->flags() & toml::value_flags::format_as_hexadecimal) != toml::value_flags::none;
        if (const toml::array* a = n.as_array()) {
            // An array counts as hex when it has elements and each of them is hex: [0x10, 0x20]
            // does, [0x10, 32] does not, and neither does [].
            bool any = false;
            for (const toml::node& el : *a) {
                if (!writtenHex(el)) return false;
                any = true;
            }
            return any;
        }
        return false;
    }

    // Scalars, and arrays of them (for in_range); anything else is null.
    static nlohmann::json toJson(const toml::node& n) {
        // Each value_exact matches its own TOML type and nothing else, so 5 stays an integer and
        // 5.0 a floating-point number in the JSON. The checks of a bound against its kind and its
        // field work on that difference.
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

    // The "limits" key of a step. The table itself is read by limitTable(), which overrideLimits()
    // also calls with tables it has found and checked on its own.
    void limits(const toml::node& node, Step* step) {
        const toml::table* t = node.as_table();
        if (!t) {
            fail(node, "\"limits\" must be a table of FIELD = { KIND = VALUE }");
            return;
        }
        limitTable(*t, step);
    }

    // Appends one Limit for each FIELD and KIND pair: level = { min = -70, max = -20 } gives two.
    // step->entry must be set before the call, since the fields are looked up there. A wrong limit
    // is reported and left out while the others are still read.
    void limitTable(const toml::table& tbl, Step* step) {
        const toml::table* t = &tbl;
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
                // The line and column are those of the kind's key, and the sort below needs them.
                // The hex flag is taken here because the JSON bound keeps only the number.
                Limit limit{field, std::string(kindKey.str()), toJson(value),
                            static_cast<int>(kindKey.source().begin.line),
                            static_cast<int>(kindKey.source().begin.column), writtenHex(value)};
                const LimitKind* kind = findLimitKind(limit.kind);
                if (!kind) {
                    fail(kindKey.source(), "unknown limit kind \"" + limit.kind + "\" for field \"" + field +
                                               "\"; valid kinds: " + limitKindList());
                    continue;
                }
                std::string what = "limit " + field + "." + limit.kind;
                // First whether the bound suits the kind at all, then whether kind and bound suit
                // the field's type. The second check needs the field, so it is left out when the
                // step's command is unknown. An empty text means nothing is wrong.
                std::string wrong = kind->checkBound(limit.bound);
                if (wrong.empty() && f) wrong = limitFitError(*kind, limit.bound, f->type);
                if (!wrong.empty()) {
                    fail(value, what + wrong);
                    continue;
                }
                if (f) limit.unit = f->unit;
                step->limits.push_back(limit);
            }
        }
        // toml++ keeps a table's keys sorted; reports list the limits as the plan writes them.
        std::stable_sort(step->limits.begin(), step->limits.end(), [](const Limit& a, const Limit& b) {
            // The column decides between limits on one line: for level = { min = 3, max = 9 } the
            // sorted table yields max before min, and the smaller column puts min first again.
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
    }

    // Reads one step table. It returns false only when the node is not a table; other problems are
    // recorded in the Reader and reading goes on, so true does not mean that the step is valid.
    // The command is resolved before limits and keys, because those checks use the entry and the
    // catalogue's spelling of the verb.
    bool step(const toml::node& node, const std::string& where, Step* step) {
        const toml::table* t = node.as_table();
        if (!t) {
            fail(node, where + " must be a table");
            return false;
        }
        step->line = static_cast<int>(t->source().begin.line);
        checkKeys(*t, kStepKeys, "a step");
        step->name = text(*t, "name", where, true);
        // The name can hold a '/' only if the key was there as a string, so get("name") is not
        // null here.
        if (step->name.find('/') != std::string::npos) fail(*t->get("name"), "a step name " + kNoSlash);
        // From here on messages call the step by its name; the caller's description is used when
        // there is none.
        std::string what = step->name.empty() ? where : "step \"" + step->name + "\"";
        step->command = text(*t, "command", what, true);
        if (const toml::node* a = t->get("args")) {
            if (const toml::array* arr = a->as_array()) {
                for (const toml::node& el : *arr) {
                    // Arguments are kept as the texts one would type on the command line, so the
                    // integer 5 becomes "5". Integers meant for a hex argument are rewritten
                    // further down, once the command and its argument list are known.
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
        // A missing command, or one that is not a string, was reported by text() above. This test
        // keeps it from being reported again as an unknown command.
        if (const toml::node* c = t->get("command"); c && c->is_string()) {
            size_t used = 0;
            std::vector<std::string> words;
            // Splits at spaces, and a run of spaces gives no empty words. For "gpio  get" the
            // first word ends at 4, position 5 is a space and adds nothing, and the second word
            // runs from 6 to the end.
            for (size_t pos = 0; pos < step->command.size();) {
                size_t sp = step->command.find(' ', pos);
                if (sp == std::string::npos) sp = step->command.size();
                if (sp > pos) words.push_back(step->command.substr(pos, sp - pos));
                pos = sp + 1;
            }
            // used returns how many of the words belong to the verb. All of them must: a word left
            // over, such as an argument written into the command, makes the command unknown, since
            // arguments have their own key.
            const CommandSpec* entry = findCommand(words, &used);
            if (words.empty()) {
                fail(*c, what + " names no command; valid commands: " + verbList());
            } else if (!entry || used != words.size()) {
                fail(*c, "unknown command \"" + step->command + "\"; valid commands: " + verbList());
            } else {
                step->entry = entry;
                // The catalogue's spelling replaces the plan's. The "kpd read" test below and the
                // plan's hash therefore do not depend on how many spaces the plan put between the
                // words.
                step->command = entry->verb;
                for (const Field& f : entry->fields)
                    if (!f.unit.empty()) step->units[f.name] = f.unit;
                // Hex arguments given as TOML integers mean the number, not its decimal digits.
                std::vector<std::string> args = step->args;
                if (const toml::node* a = t->get("args"); a && a->as_array()) {
                    size_t k = 0;
                    for (const toml::node& el : *a->as_array()) {
                        auto i = el.value_exact<int64_t>();
                        // The catalogue's description of argument k. Past the end of the list the
                        // last description still applies if it is marked repeated, so with two
                        // described arguments, the second repeated, elements 1, 2 and 3 all use
                        // the second. Otherwise there is none, and the surplus argument is left to
                        // checkArgs().
                        const ArgSpec* as = k < entry->args.size() ? &entry->args[k]
                                            : !entry->args.empty() && entry->args.back().repeated ? &entry->args.back()
                                                                                                : nullptr;
                        // k counts the elements of the TOML array, while args lacks those that
                        // were refused above for their type. The bound on k keeps the index inside
                        // args in that case.
                        if (i && as && as->hex && k < args.size()) {
                            char buf[32];
                            // For a hex argument the plan's 0x5A arrives as the integer 90 and was
                            // stored as "90", which would read as 0x90; here it becomes "0x5a".
                            // Likewise 10 becomes "0xa". A negative number keeps its decimal form,
                            // because the unsigned cast would turn -1 into sixteen f digits.
                            // Arguments given as strings stay as typed.
                            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(*i));
                            args[k] = *i < 0 ? std::to_string(*i) : buf;
                        }
                        ++k;
                    }
                }
                // Must come before checkArgs(), so that the checked values are made from the
                // rewritten texts.
                step->args = args;
                std::string why;
                if (!checkArgs(*entry, step->args, &step->checked, &why)) {
                    // The problem is placed at the arguments if the plan gives some, else at the
                    // command that lacks them.
                    const toml::node* a = t->get("args");
                    fail(a ? *a : *c, "bad arguments: " + why);
                }
            }
        }
        if (const toml::node* e = t->get("expect_result")) {
            // Read as 64 bits and then held to the signed 32-bit range, so the cast below cannot
            // change the value. A result with the top bit set is written as a negative number: -1
            // is accepted, 4294967295 is not.
            auto v = e->value_exact<int64_t>();
            if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
                fail(*e, "\"expect_result\" must be a 32-bit integer");
            else
                step->expectResult = static_cast<int32_t>(*v);
        }
        step->timeoutMs = static_cast<int>(integer(*t, "timeout_ms", 1, MAX_TIME_MS, 0));
        step->pollMs = static_cast<int>(integer(*t, "poll_ms", 1, MAX_TIME_MS, 0));
        if (const toml::node* r = t->get("required")) {
            auto v = r->value_exact<bool>();
            if (!v)
                fail(*r, "\"required\" must be true or false");
            else
                step->required = *v;
        }
        if (const toml::node* l = t->get("limits")) limits(*l, step);
        // Both keys follow one rule. An empty text is refused; a step without a prompt or a
        // question leaves the key out.
        for (const char* key : {"prompt", "confirm"}) {
            const toml::node* n = t->get(key);
            if (!n) continue;
            auto v = n->value_exact<std::string>();
            if (!v || v->empty())
                fail(*n, "\"" + std::string(key) + "\" must be a text for the operator, e.g. \"Press VOLUME UP\"");
            else
                (std::string(key) == "prompt" ? step->prompt : step->confirm) = *v;
        }
        // The answer has three states: true, false, and not given. false is an answer too, so it
        // must not be confused with a missing key, which leaves autoAnswer unset.
        if (const toml::node* n = t->get("auto")) {
            auto v = n->value_exact<bool>();
            if (!v)
                fail(*n, "\"auto\" must be true or false: the answer to \"confirm\" when nobody is asked");
            else if (!t->get("confirm"))
                fail(*n, "\"auto\" answers a \"confirm\" question, and this step has none");
            else
                step->autoAnswer = *v;
        }
        if (const toml::node* n = t->get("keys")) {
            const toml::array* a = n->as_array();
            std::string bad = "\"keys\" must be a list of the keypad's key names (" + keyNames() + "), each once";
            // Compares with the catalogue's spelling, which was stored when the command was
            // resolved above.
            if (step->command != "kpd read") {
                fail(*n, "\"keys\" is for a \"kpd read\" step: the keys the operator must press");
            } else if (!a || a->empty()) {
                fail(*n, bad);
            } else {
                for (const toml::node& k : *a) {
                    auto name = k.value_exact<std::string>();
                    // An element that is not a string gets -1, the same as a name that has no key,
                    // so the one test below catches both.
                    int code = name ? keyCode(*name) : -1;
                    // The search refuses repeats: with ["POWER", "POWER"] the second code is
                    // already in the list. Reading stops at the first bad element, and the list is
                    // emptied so that no half-read one stays behind.
                    if (code < 0 || std::find(step->keys.begin(), step->keys.end(), code) != step->keys.end()) {
                        fail(k, bad + (name ? " (got \"" + *name + "\")" : std::string()));
                        step->keys.clear();
                        break;
                    }
                    step->keys.push_back(code);
                }
            }
        }
        if (const toml::node* n = t->get("confirm_timeout_ms")) {
            // As with timeout_ms, 0 stands for "not given" and cannot be written. planContent()
            // relies on that when it decides whether the key is part of the hash.
            step->confirmTimeoutMs = static_cast<int>(integer(*t, "confirm_timeout_ms", 1, MAX_TIME_MS, 0));
            if (!t->get("confirm")) fail(*n, "\"confirm_timeout_ms\" is how long a \"confirm\" question waits, and this step has none");
        }
        // Kept as written for now. Turning it into the path of a real step takes the list of
        // earlier steps, which the caller has and passes to resolveNeeds().
        if (const toml::node* n = t->get("needs")) {
            if (auto v = n->value_exact<std::string>(); v && !v->empty())
                step->needs = *v;
            else
                fail(*n, "\"needs\" must be the name of an earlier step, \"STEP\" or \"GROUP/STEP\"");
        }
        return true;
    }

    // A step's needs, "STEP" of its own group or "GROUP/STEP", made "GROUP/STEP" of a step
    // that runs before it; done is every step before it, as (group, step).
    void resolveNeeds(const toml::table& t, const std::string& group, Step* step,
                      const std::vector<std::pair<std::string, std::string>>& done) {
        if (step->needs.empty()) return;
        // Searches backwards, so the nearest earlier step wins. In group "core", a needs of "trace
        // on" becomes "core/trace on"; "wifi/scan" matches by its whole path from any group. Names
        // hold no '/', so the two forms cannot be mistaken for each other.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if ((it->first == group && it->second == step->needs) || stepPath(it->first, it->second) == step->needs) {
                step->needs = stepPath(it->first, it->second);
                return;
            }
        }
        // The step itself is not in done yet, as the callers add it after this call, so needing
        // itself ends up here like any unknown name. The test only picks the clearer message.
        bool self = step->needs == step->name || step->needs == stepPath(group, step->name);
        fail(*t.get("needs"), self ? "step \"" + step->name + "\" cannot need itself"
                                   : "\"needs\": no step \"" + step->needs +
                                         "\" runs before this one (name a step of this group, or GROUP/STEP)");
        step->needs.clear();
    }

private:
    std::string source_;
    std::string errors_;
};

}  // namespace

namespace {

// The slash is kept, so the result can be put straight in front of a file name: "plans/lite.toml"
// gives "plans/", and "lite.toml" gives "", which leaves the name relative to the working
// directory.
std::string dirOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// A plan file: a regular file of at most MAX_PLAN_BYTES, opened without waiting (a FIFO or a
// device named as a plan is refused, not read for ever).
bool readFile(const std::string& path, std::string* text, std::string* error) {
    // The error has two shapes, "PATH is a directory" and "PATH: cannot read the plan: ...".
    // includePlan() tells them apart by the character after the path, so a change of wording here
    // has to be matched there.
    std::string why;
    if (formats::readDataFile(path, MAX_PLAN_BYTES, text, &why)) return true;
    // "is a directory", "is not a regular file", "is N bytes, more than...": said of the file.
    *error = why.rfind("is ", 0) == 0 ? path + " " + why : path + ": cannot read the plan: " + why;
    return false;
}

// Where the TOML text nests deeper than MAX_PLAN_NESTING (a table header's dotted keys, a key's
// dots, inline arrays and tables within each other), found before the TOML reader sees it;
// strings and comments are skipped. false with the place in *error.
bool nestsTooDeep(std::string_view t, const std::string& sourceName, std::string* error) {
    // Kept for the place in the error; the column is the byte's distance from lineStart, plus one.
    size_t line = 1, lineStart = 0;
    // Stays in force for the key lines below it until the next header.
    int header = 0;          // the depth of the table header in force
    bool inHeader = false, atLineStart = true;
    int keyDots = 0;         // dots of the key being read (a float's dot counts too: harmless)
    int pending = 0;         // the levels a key adds to the value that follows its '='
    std::vector<int> opened; // what each open '[' or '{' of a value added
    // The running sum of opened, so that the depth at any point is header + openedSum, plus the
    // dots of a key being read.
    int openedSum = 0;
    auto tooDeep = [&](size_t at, int depth) {
        // Exactly MAX_PLAN_NESTING levels are still accepted; one more is refused.
        if (depth <= MAX_PLAN_NESTING) return false;
        *error = sourceName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) +
                 ": the plan nests deeper than " + std::to_string(MAX_PLAN_NESTING) +
                 " levels (tables, dotted keys, arrays)";
        return true;
    };
    // An example: [a.b] sets header to 2. In c.d = [[1]] the dot makes keyDots 1, '=' turns that
    // into pending 2, the first '[' adds 3 (the key's two levels and its own), for a depth of 5,
    // and the second adds 1, for 6. The closing brackets take off 1 and then 3, which leaves 2
    // again.
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        // A line's end finishes a header and a key, but leaves opened alone, since an array may
        // run over several lines.
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            atLineStart = true;
            inHeader = false;
            keyDots = pending = 0;
            continue;
        }
        // Stops in front of the newline, so that the next turn of the loop counts the line.
        if (c == '#') {
            while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            atLineStart = false;
            // Three quotes in a row open a multi-line string. Quoted keys come through here as
            // well, which is why the dots inside [limits."GROUP/STEP"] names do not count as
            // levels.
            bool multi = t.compare(i, 3, std::string(3, c)) == 0;
            size_t j = i + (multi ? 3 : 1);
            for (; j < t.size(); ++j) {
                // Only the double-quoted kind has escapes. In a single-quoted string a backslash
                // is an ordinary character, and the next quote ends the string even right after
                // one.
                if (c == '"' && t[j] == '\\') {
                    ++j;
                    continue;
                }
                if (t[j] == '\n') {
                    if (!multi) break;  // a string cut short: the TOML reader says so
                    ++line;
                    lineStart = j + 1;
                }
                if (t[j] == c && (!multi || t.compare(j, 3, std::string(3, c)) == 0)) {
                    if (multi) j += 2;
                    break;
                }
            }
            // For a string cut off by the line's end, i goes back to the character before the
            // newline, so that the main loop still sees the newline and resets its state.
            // Otherwise i rests on the closing quote, or past the end of the text.
            i = j < t.size() && t[j] == '\n' ? j - 1 : j;
            continue;
        }
        // Blanks do not end the start of a line, so an indented [[group.step]] is still recognised
        // as a header.
        if (atLineStart && (c == ' ' || c == '\t' || c == '\r')) continue;
        // A '[' that is first on its line opens a header only when no bracket is open; within an
        // array spread over lines it is a nested array. The second '[' of a [[...]] header is
        // skipped and adds no level, so [[group.step]] has depth 2.
        if (atLineStart && c == '[' && opened.empty()) {
            atLineStart = false;
            inHeader = true;
            header = 1;
            if (i + 1 < t.size() && t[i + 1] == '[') ++i;
            continue;
        }
        atLineStart = false;
        if (inHeader) {
            if (c == '.' && tooDeep(i, ++header)) return true;
            if (c == ']') inHeader = false;
            continue;
        }
        switch (c) {
        case '.':
            if (tooDeep(i, header + openedSum + ++keyDots)) return true;
            break;
        case '=':
            // A key of n dotted parts makes n levels: a.b.c has two dots and gives 3. They count
            // only if an array or a table follows, and go into that bracket's entry in opened.
            pending = keyDots + 1;
            keyDots = 0;
            break;
        case '[':
        case '{':
            opened.push_back(pending + 1);
            openedSum += pending + 1;
            // What was pending now belongs to the bracket just opened; a key inside it starts
            // again from nothing.
            pending = keyDots = 0;
            if (tooDeep(i, header + openedSum)) return true;
            break;
        case ']':
        case '}':
            // A closing bracket without an opening one is passed over here and left for the TOML
            // reader to report.
            if (!opened.empty()) {
                openedSum -= opened.back();
                opened.pop_back();
            }
            pending = keyDots = 0;
            break;
        case ',':
            // The next element or key of the same array or table does not inherit the levels of
            // the one before it.
            pending = keyDots = 0;
            break;
        default:
            break;
        }
    }
    return false;
}

// Declared ahead because includePlan() and parseAt() call each other.
bool parseAt(std::string_view text, const std::string& sourceName, std::vector<std::string>& including, Plan* plan,
             std::string* error);

// include = "FILE": the other plan's groups and teardown come first, then this plan's own.
void includePlan(Reader& r, const toml::node& node, const std::string& sourceName, std::vector<std::string>& including,
                 Plan* plan) {
    auto file = node.value_exact<std::string>();
    if (!file || file->empty()) {
        r.fail(node, "\"include\" must be the file name of another plan, e.g. \"factory.toml\"");
        return;
    }
    // A relative name starts from the directory of the including plan, not from the working
    // directory: "factory.toml" included by "plans/lite.toml" is "plans/factory.toml".
    std::string path = (*file)[0] == '/' ? *file : dirOf(sourceName) + *file;
    char real[PATH_MAX];
    // The resolved path recognises a plan again when it is reached by another spelling or through
    // a symbolic link. A path that cannot be resolved is used as it stands.
    std::string key = ::realpath(path.c_str(), real) ? std::string(real) : path;
    if (std::find(including.begin(), including.end(), key) != including.end()) {
        r.fail(node, "\"include\": " + path + " includes itself (through the plans it includes)");
        return;
    }
    // When the outermost plan is a file it is in the list too, so a chain of 8 plans loads and the
    // ninth is refused.
    if (including.size() >= static_cast<size_t>(MAX_INCLUDE_DEPTH)) {
        r.fail(node, "\"include\": plans nested more than " + std::to_string(MAX_INCLUDE_DEPTH) + " deep");
        return;
    }
    std::string body, why;
    // A plan of its own, so that an include that fails leaves *plan as it was.
    Plan inner;
    if (!readFile(path, &body, &why)) {
        // The message already begins with "include", so the path is cut off the "PATH: cannot read
        // the plan" shape, two characters beyond its length for the colon and the space. In the
        // "PATH is ..." shape the path is the subject of the sentence and stays.
        bool ofTheFile = why.compare(0, path.size() + 1, path + " ") == 0;
        r.fail(node, "\"include\": " + (ofTheFile ? why : why.substr(path.size() + 2)));
        return;
    }
    including.push_back(key);
    // The included text goes through the full set of checks by itself, so it has to be a complete,
    // valid plan and not just a fragment.
    bool ok = parseAt(body, path, including, &inner, &why);
    // The list holds only the plans being read right now, so the entry comes off whether or not
    // the parse succeeded.
    including.pop_back();
    if (!ok) {
        r.fail(node, "\"include\": " + path + " is not a valid plan:\n" + why);
        return;
    }
    // These serve as defaults that the including plan's own keys then replace. The included name
    // is never left to the file name of the outer plan: a plan that includes "factory" and names
    // nothing is itself called "factory".
    plan->name = inner.name;
    plan->description = inner.description;
    plan->version = inner.version;
    plan->groups = std::move(inner.groups);
    plan->teardown = std::move(inner.teardown);
}

// [limits."GROUP/STEP"] FIELD = { KIND = VALUE }: replaces every limit the step has on FIELD.
void overrideLimits(Reader& r, const toml::node& node, Plan* plan) {
    // Runs on the merged plan, so the path may name an included step or one of the plan's own, in
    // a group or in the teardown.
    const toml::table* t = node.as_table();
    if (!t) {
        r.fail(node, "\"limits\" must be written [limits.\"GROUP/STEP\"] with FIELD = { KIND = VALUE } below");
        return;
    }
    for (auto&& [key, fields] : *t) {
        std::string path(key.str());
        Step* target = nullptr;
        for (auto& g : plan->groups)
            for (auto& s : g.steps)
                if (stepPath(g.name, s.name) == path) target = &s;
        for (auto& s : plan->teardown)
            if (stepPath(TEARDOWN_GROUP, s.name) == path) target = &s;
        if (!target) {
            r.fail(key.source(), "[limits.\"" + path + "\"]: the plan has no step \"" + path + "\" (write GROUP/STEP)");
            continue;
        }
        const toml::table* ft = fields.as_table();
        if (!ft) {
            r.fail(fields, "[limits.\"" + path + "\"] must be a table of FIELD = { KIND = VALUE }");
            continue;
        }
        // A stand-by step that carries only what limitTable() needs: the entry to look fields up
        // in and the command for its messages. The target keeps its old limits until the new ones
        // have been read.
        Step replacement;
        replacement.command = target->command;
        replacement.entry = target->entry;
        r.limitTable(*ft, &replacement);
        // Removal goes by field, whatever the kind. A step with level min -70 and max -20,
        // overridden with level = { min = -60 }, keeps only the new min; its limits on other
        // fields stay. A field whose new limit was refused loses the old one too, but then the
        // plan is refused as a whole.
        for (auto&& [field, bounds] : *ft) {
            std::string name(field.str());
            target->limits.erase(std::remove_if(target->limits.begin(), target->limits.end(),
                                                [&](const Limit& l) { return l.field == name; }),
                                 target->limits.end());
        }
        // Added after the limits that were kept and not sorted among them: their line numbers may
        // belong to different files.
        for (auto& l : replacement.limits) target->limits.push_back(l);
    }
}

// Reads one plan text, the outermost or an included one. The order is fixed: the include fills the
// plan first, the plan's own fields and steps are put on top, and [limits] comes last, when the
// steps it may name exist. Size, nesting and TOML syntax errors end the reading at once; what
// comes after is collected. On false, *plan may be partly filled and must not be used.
bool parseAt(std::string_view text, const std::string& sourceName, std::vector<std::string>& including, Plan* plan,
             std::string* error) {
    *plan = Plan();
    plan->file = sourceName;
    if (text.size() > MAX_PLAN_BYTES) {
        *error = sourceName + ": the plan is " + std::to_string(text.size()) + " bytes, more than the " +
                 std::to_string(MAX_PLAN_BYTES) + " a plan may hold";
        return false;
    }
    if (nestsTooDeep(text, sourceName, error)) return false;
    toml::table doc;
    try {
        doc = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        char where[64];
        std::snprintf(where, sizeof where, ":%u:%u: ", e.source().begin.line, e.source().begin.column);
        *error = sourceName + where + escapedControls(std::string(e.description()));
        return false;
    }
    Reader r(sourceName);
    r.checkKeys(doc, kPlanKeys, "the plan");
    const toml::node* include = doc.get("include");
    if (include) includePlan(r, *include, sourceName, including, plan);
    plan->file = sourceName;
    std::string name = r.text(doc, "name", "the plan", false);
    if (!name.empty()) plan->name = name;
    if (plan->name.empty()) {
        // Only the last extension goes: "plans/factory.toml" gives "factory" and "lab.v2.toml"
        // gives "lab.v2". A name without a dot is used whole.
        size_t slash = sourceName.rfind('/');
        std::string base = sourceName.substr(slash == std::string::npos ? 0 : slash + 1);
        plan->name = base.substr(0, base.rfind('.'));
    }
    std::string description = r.text(doc, "description", "the plan", false);
    if (!description.empty()) plan->description = description;
    if (const toml::node* v = doc.get("version")) {
        // Kept as a text, so 3 and "3" are the same version. An unquoted 2.1 is a floating-point
        // number and is refused; as a number, 2.10 could not be told from 2.1.
        if (v->is_string())
            plan->version = **v->as_string();
        else if (v->is_integer())
            plan->version = std::to_string(**v->as_integer());
        else
            r.fail(*v, "\"version\" must be a text or a whole number, e.g. \"2.1\" or 3");
    }
    if (const toml::node* scan = doc.get("scan")) {
        std::string what = r.text(doc, "scan", "the plan", false);
        // A value that is not a string was already reported by text(), so the branch below speaks
        // only of strings.
        if (what == "serial")
            plan->scanSerial = true;
        else if (scan->is_string())
            r.fail(*scan, "\"scan\" can only be \"serial\" (the handset's label)");
    }
    std::string pattern = r.text(doc, "serial_pattern", "the plan", false);
    if (!pattern.empty()) {
        // Compiled here just to test it. scanLabel() compiles the same pattern again on a
        // handset's thread without catching anything, so a bad one has to be found now, where the
        // error can point into the plan.
        try {
            std::regex check(pattern);
            plan->serialPattern = pattern;
        } catch (const std::regex_error& e) {
            r.fail(*doc.get("serial_pattern"), "\"serial_pattern\" is not a valid regular expression: " + std::string(e.what()));
        }
    }
    // scanLabel() asks again until the whole label matches the pattern. An empty pattern matches
    // only an empty label, so no real serial would ever be accepted.
    if (plan->scanSerial && plan->serialPattern.empty())
        r.fail(*doc.get("scan"), "scan = \"serial\" needs a serial_pattern, the form a label's serial has");

    const toml::node* groups = doc.get("group");
    const toml::array* garr = groups ? groups->as_array() : nullptr;
    if (groups && (!garr || !garr->is_array_of_tables())) {
        r.fail(*groups, "\"group\" must be written [[group]]");
        // Lets the rest of the plan be read and checked although its groups cannot be.
        garr = nullptr;
    }
    // A plan that includes another may add no group of its own, for instance when it only changes
    // limits.
    if (!groups && !include) {
        r.fail(doc.source(), "the plan has no [[group]]");
    }
    std::set<std::string> groupNames;
    // Every step before the one being read, for its needs.
    std::vector<std::pair<std::string, std::string>> done;
    // Included groups come first in the run, so their names are taken and their steps may be
    // needed by the groups read below.
    for (const auto& g : plan->groups) {
        groupNames.insert(g.name);
        for (const auto& s : g.steps) done.emplace_back(g.name, s.name);
    }
    if (garr) {
        for (const toml::node& gnode : *garr) {
            const toml::table& gt = *gnode.as_table();
            Group g;
            r.checkKeys(gt, kGroupKeys, "a group");
            g.name = r.text(gt, "name", "[[group]]", true);
            if (g.name.find('/') != std::string::npos) r.fail(*gt.get("name"), "a group name " + kNoSlash);
            // insert() reports whether the name was new. Two groups of one name could give two
            // steps the same path.
            if (!g.name.empty() && !groupNames.insert(g.name).second) r.fail(gt, "a second group named \"" + g.name + "\"");
            if (g.name == TEARDOWN_GROUP) r.fail(gt, "a group cannot be named \"teardown\": [[teardown]] steps have that name");
            if (const toml::node* f = gt.get("on_failure")) {
                // A value that is not a string becomes "" and ends in the same error as an unknown
                // word.
                std::string v = f->value<std::string>().value_or("");
                if (v == "continue") g.onFailure = OnFailure::Continue;
                else if (v == "stop") g.onFailure = OnFailure::Stop;
                else if (v == "retry") g.onFailure = OnFailure::Retry;
                else if (v == "skip") g.onFailure = OnFailure::Skip;
                else r.fail(*f, "\"on_failure\" must be one of: " + joined(kOnFailure));
            }
            g.retries = static_cast<int>(r.integer(gt, "retries", 0, MAX_RETRIES, 0));
            g.retryDelayMs = static_cast<int>(r.integer(gt, "retry_delay_ms", 0, MAX_TIME_MS, 0));
            // Can only be checked once on_failure has been read. It is the key's presence that
            // counts: even retry_delay_ms = 0 is refused in a group that does not retry.
            if (const toml::node* d = gt.get("retry_delay_ms"); d && g.onFailure != OnFailure::Retry)
                r.fail(*d, "\"retry_delay_ms\" is for a group with on_failure = \"retry\"");
            const toml::node* steps = gt.get("step");
            const toml::array* sarr = steps ? steps->as_array() : nullptr;
            if (!sarr || !sarr->is_array_of_tables() || sarr->empty()) {
                // Points at the "step" key when there is one, else at the group. The cast gives
                // both sides of the choice the same type.
                r.fail(steps ? *steps : static_cast<const toml::node&>(gt),
                       "group \"" + g.name + "\" has no steps; add [[group.step]] tables");
            } else {
                for (const toml::node& snode : *sarr) {
                    Step s;
                    if (r.step(snode, "a step of group \"" + g.name + "\"", &s))
                        r.resolveNeeds(*snode.as_table(), g.name, &s, done);
                    // Added after resolveNeeds(), so that a step cannot find itself. A step with
                    // errors is added too, which spares later steps that need it a second,
                    // misleading error.
                    done.emplace_back(g.name, s.name);
                    g.steps.push_back(std::move(s));
                }
            }
            plan->groups.push_back(std::move(g));
        }
    }
    // At this point the teardown holds only included steps. They join the list after all groups,
    // in the order of the run: a teardown step may need any group's step, but a group's step
    // cannot need one of the teardown.
    for (const auto& s : plan->teardown) done.emplace_back(TEARDOWN_GROUP, s.name);
    if (const toml::node* td = doc.get("teardown")) {
        const toml::array* tarr = td->as_array();
        if (!tarr || !tarr->is_array_of_tables()) {
            r.fail(*td, "\"teardown\" must be written [[teardown]]");
        } else {
            for (const toml::node& snode : *tarr) {
                Step s;
                if (r.step(snode, "a [[teardown]] step", &s)) r.resolveNeeds(*snode.as_table(), TEARDOWN_GROUP, &s, done);
                done.emplace_back(TEARDOWN_GROUP, s.name);
                plan->teardown.push_back(std::move(s));
            }
        }
    }
    if (const toml::node* l = doc.get("limits")) overrideLimits(r, *l, plan);
    // The one place where the collected problems decide the outcome; the steps and groups above
    // are added to the plan even when something in them was reported.
    if (!r.ok()) {
        *error = r.errors();
        return false;
    }
    return true;
}

}  // namespace

// Starts the include chain with the plan itself, so that a plan including itself is caught at its
// first include. If sourceName is not a file that exists, the chain starts empty. The hash is
// taken once, over the merged plan with its limits overridden, so a change in an included file
// changes it too.
bool parsePlan(std::string_view text, const std::string& sourceName, Plan* plan, std::string* error) {
    std::vector<std::string> including;
    char real[PATH_MAX];
    if (::realpath(sourceName.c_str(), real)) including.push_back(real);
    if (!parseAt(text, sourceName, including, plan, error)) return false;
    plan->hash = sha256Hex(planContent(*plan));
    return true;
}

// The text behind the plan's hash. File, description, units, line numbers and hex spelling are
// left out, so moving or reformatting a plan keeps its hash. The JSON library writes an object's
// keys sorted, so their order in this code does not matter, while the order of groups, steps and
// limits does. Renaming a key here or changing a default's form would change the hash of existing
// plans.
std::string planContent(const Plan& plan) {
    auto step = [](const Step& s) {
        nlohmann::json limits = nlohmann::json::array();
        // Three values make an array, such as ["level", "min", -70].
        for (const auto& l : s.limits) limits.push_back({l.field, l.kind, l.bound});
        nlohmann::json j{{"name", s.name},
                         {"command", s.command},
                         {"args", s.args},
                         {"expect_result", s.expectResult ? nlohmann::json(*s.expectResult) : nlohmann::json()},
                         {"timeout_ms", s.timeoutMs},
                         {"poll_ms", s.pollMs},
                         {"required", s.required},
                         {"limits", limits},
                         {"needs", s.needs},
                         {"prompt", s.prompt},
                         {"confirm", s.confirm},
                         {"auto", s.autoAnswer ? nlohmann::json(*s.autoAnswer) : nlohmann::json()}};
        // Keys that came later are in the content only when a plan sets them, so that the plans
        // written before them keep their hash, and their yield, across the station's update.
        if (!s.keys.empty()) j["keys"] = s.keys;
        // 0 cannot be written in a plan, so this adds the key exactly when the plan has set it.
        if (s.confirmTimeoutMs != 0) j["confirm_timeout_ms"] = s.confirmTimeoutMs;
        return j;
    };
    nlohmann::json groups = nlohmann::json::array(), teardown = nlohmann::json::array();
    for (const auto& g : plan.groups) {
        nlohmann::json steps = nlohmann::json::array();
        for (const auto& s : g.steps) steps.push_back(step(s));
        groups.push_back({{"name", g.name},
                          {"on_failure", onFailureName(g.onFailure)},
                          {"retries", g.retries},
                          {"retry_delay_ms", g.retryDelayMs},
                          {"steps", steps}});
    }
    for (const auto& s : plan.teardown) teardown.push_back(step(s));
    nlohmann::json all = {{"name", plan.name}, {"version", plan.version}, {"groups", groups}, {"teardown", teardown}};
    // Left out unless the plan scans, like the optional step keys above; a serial_pattern without
    // a scan does not change the content.
    if (plan.scanSerial) all["scan"] = {{"what", "serial"}, {"serial_pattern", plan.serialPattern}};
    return all.dump();
}

// The path also serves as the source name, so it appears in the errors and is the base for a
// relative include.
bool loadPlan(const std::string& path, Plan* plan, std::string* error) {
    std::string text;
    if (!readFile(path, &text, error)) return false;
    return parsePlan(text, path, plan, error);
}

// The same words that parseAt() accepts. They are part of planContent(), so changing one changes
// the hash of the plans that use it. The return after the switch covers a value outside the enum.
const char* onFailureName(OnFailure f) {
    switch (f) {
    case OnFailure::Continue: return "continue";
    case OnFailure::Stop: return "stop";
    case OnFailure::Retry: return "retry";
    case OnFailure::Skip: return "skip";
    }
    return "continue";
}

// The one form in which steps are named across the plan: by needs, [limits], the selectors and the
// keyword match.
std::string stepPath(const std::string& group, const std::string& step) { return group + "/" + step; }

// An exact match in which case matters. "wifi" takes the whole group and "wifi/scan" one step; a
// step's name alone selects nothing.
bool selects(const std::string& selector, const std::string& group, const std::string& step) {
    return selector == group || selector == stepPath(group, step);
}

// With any of * ? [ in it the pattern is a glob and must cover the whole path; otherwise it may
// occur anywhere in it. For "audio/mic loop", "mic" and "*mic*" match and "mic*" does not.
// FNM_PATHNAME is not given, so a '*' also runs across the '/'.
bool matchesKeyword(const std::string& pattern, const std::string& group, const std::string& step) {
    std::string path = stepPath(group, step);
    if (pattern.find_first_of("*?[") != std::string::npos)
        return ::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0;
    auto lower = [](std::string t) {
        // The cast to unsigned char is needed because tolower() is undefined for negative values,
        // which the bytes of a UTF-8 name can be where char is signed.
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    return lower(path).find(lower(pattern)) != std::string::npos;
}

// A step must pass the --only list and the keywords, where an empty list lets everything through,
// and must not be named by --skip, which wins over both. With only "wifi" and skip "wifi/scan",
// "wifi/list" is in and "wifi/scan" is out.
bool stepSelected(const std::vector<std::string>& only, const std::vector<std::string>& skip,
                  const std::vector<std::string>& keywords, const std::string& group, const std::string& step) {
    bool in = only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& sel) {
                  return selects(sel, group, step);
              });
    in = in && (keywords.empty() || std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
                    return matchesKeyword(k, group, step);
                }));
    return in && std::none_of(skip.begin(), skip.end(), [&](const std::string& sel) { return selects(sel, group, step); });
}

// Each pattern must match at least one step, so that a typo is an error and not a run that leaves
// out steps unnoticed. Only the groups are searched, since selection does not apply to the
// teardown. The first pattern without a match ends the check.
bool checkKeywords(const Plan& plan, const std::vector<std::string>& patterns, std::string* error) {
    for (const auto& k : patterns) {
        bool found = false;
        for (const auto& g : plan.groups)
            for (const auto& s : g.steps) found = found || matchesKeyword(k, g.name, s.name);
        if (found) continue;
        *error = "-k " + k + ": no step of the plan matches (a part of GROUP/STEP, or a glob such as \"wifi/*\"; " +
                 "case does not matter)";
        return false;
    }
    return true;
}

// Turns an earlier run's report into GROUP/STEP selectors. It expects *selectors to be empty. When
// it returns true and leaves them empty, no selected step had failed; the caller has to treat that
// as its own case, because an empty --only list in stepSelected() means every step.
bool rerunSelectors(const std::string& dir, const Plan& plan, std::vector<std::string>* selectors, std::string* error) {
    std::string path = dir + "/" + REPORT_JSON;
    std::string text, why;
    if (!formats::readDataFile(path, MAX_REPORT_JSON_BYTES, &text, &why)) {
        *error = "--rerun-failed: cannot read " + path + ": " + why;
        return false;
    }
    std::string notResults = "--rerun-failed: " + path + " is not a station run's results.json";
    // Parsing without exceptions: broken JSON comes back as a discarded value, which the next test
    // refuses along with other shapes.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("groups") || !j["groups"].is_array()) {
        *error = notResults;
        return false;
    }
    // The plan may have changed since that run, so a step is taken over only if its group and name
    // are still there.
    auto inPlan = [&](const std::string& group, const std::string& step) {
        for (const auto& g : plan.groups)
            for (const auto& s : g.steps)
                if (g.name == group && s.name == step) return true;
        return false;
    };
    bool anyFailed = false;
    // A file of another shape (a group that is not an object, a name that is not a text) throws
    // from the JSON library's typed reads: it is not a run's results, whatever part of it is wrong.
    try {
        for (const auto& g : j["groups"]) {
            std::string group = g.value("name", "");
            // The choice between an element and a fresh array yields a temporary copy, which the
            // reference keeps alive to the end of the loop's body.
            const nlohmann::json& steps =
                g.contains("steps") && g["steps"].is_array() ? g["steps"] : nlohmann::json::array();
            size_t last = steps.size();  // the last step that was selected and did not pass
            for (size_t i = 0; i < steps.size(); ++i) {
                // A report without the "selected" field is judged by its reason text: a step
                // counts as selected unless the reason begins with "not run: not selected".
                bool selected =
                    steps[i].value("selected", steps[i].value("reason", "").rfind("not run: not selected", 0) != 0);
                if (selected && steps[i].value("verdict", "") != verdictName(Verdict::Passed)) last = i;
            }
            // Still the starting value: nothing in this group failed, so none of it is run again.
            if (last == steps.size()) continue;
            anyFailed = true;
            // Takes everything up to the last failure, because earlier steps may set up later
            // ones. If the steps ended passed, failed, passed, failed, passed, the first four are
            // selected and the fifth is not.
            for (size_t i = 0; i <= last; ++i) {
                std::string step = steps[i].value("name", "");
                if (inPlan(group, step)) selectors->push_back(stepPath(group, step));
            }
        }
    } catch (const nlohmann::json::exception&) {
        // Groups before the malformed one may already have added selectors; none of them may be
        // used.
        selectors->clear();
        *error = notResults;
        return false;
    }
    // Without this error the empty list would look like a run in which everything had passed.
    if (anyFailed && selectors->empty()) {
        *error = "--rerun-failed: the steps that did not pass in " + path + " are not in this plan";
        return false;
    }
    return true;
}

// Does for --only and --skip what checkKeywords() does for patterns; option is the name to show in
// the message. Only groups are searched, so "teardown" is refused as a selector.
bool checkSelectors(const Plan& plan, const std::vector<std::string>& selectors, const char* option,
                    std::string* error) {
    for (const auto& sel : selectors) {
        bool found = false;
        for (const auto& g : plan.groups)
            for (const auto& s : g.steps) found = found || selects(sel, g.name, s.name);
        if (found) continue;
        std::string groups;
        for (const auto& g : plan.groups) groups += (groups.empty() ? "" : ", ") + g.name;
        *error = std::string(option) + " " + sel + ": the plan has no group or step of that name (write GROUP or " +
                 "GROUP/STEP; its groups: " + groups + ")";
        return false;
    }
    return true;
}

}  // namespace station

namespace station {

// The three lists one after the other, without removing repeats: "name" occurs in all three and
// "limits" in two.
std::vector<std::string> planKeys() {
    std::vector<std::string> keys = kPlanKeys;
    keys.insert(keys.end(), kGroupKeys.begin(), kGroupKeys.end());
    keys.insert(keys.end(), kStepKeys.begin(), kStepKeys.end());
    return keys;
}

// A string literal, so the pointer stays valid for the whole run. The text is kept by hand: keys,
// defaults and limit rules described here have to follow changes in the Reader. The raw string
// ends at the first closing parenthesis followed by a double quote, so that pair may not appear
// within the text.
const char* planHelpText() {
    return R"(Factory test plans (TOML files; plans/factory.toml is the full default plan)

  name = "factory"                 # shown in reports (default: the file name)
  description = "..."              # optional
  version = "3"                    # optional: the plan's own version, kept with every result
  scan = "serial"                  # optional: the operator scans the handset's label first
  serial_pattern = "VX[0-9]{4}"    # with scan: the whole serial must match; asked again if not

  [[group]]                        # groups run in file order
  name = "core"
  on_failure = "continue"          # continue: go on with the next step
                                   # skip: skip the rest of this group, go on with the next group
                                   # stop: skip the rest of the plan, go to the teardown
                                   # retry: run the whole group again, up to `retries` more times
  retries = 0
  retry_delay_ms = 0               # retry: the pause before each new attempt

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
    needs = "trace on"             # optional: an earlier step ("STEP" of this group, or
                                   #   "GROUP/STEP") that must have passed; if it did not,
                                   #   this step is skipped at once, with that reason
    prompt = "Press VOLUME UP"     # optional: shown to the operator while the step runs
    confirm = "Is the LCD lit?"    # optional: asked y/n once the command passed; "no" fails
                                   #   the step
    auto = true                    # optional: the answer to confirm when nobody is asked
                                   #   (--yes, or stdin is not a terminal); without it such
                                   #   a step fails for want of an answer
    confirm_timeout_ms = 60000     # optional: how long the operator has to answer (default
                                   #   60000); no answer in time fails the step
    [group.step.limits]            # optional: limits on the command's decoded fields
    text = { contains = "Virelkan" }
    # level = { equals = 1 }        (gpio get)     value = { equals = 0x5A }  (i2c read)
    # ap_count = { min = 8 }        (wifi list)    level = { min = -70 }      (wifi find)
    # pressed = { equals = true }   (kpd read)     current_ok = { equals = true }  (charger)

    [[group.step]]
    name = "every key"             # keyboard coverage: passes once each listed key was
    command = "kpd read"           #   pressed (in any order); the keys still missing show
    keys = ["VOLUMEUP", "VOLUMEDOWN", "POWER"]   # while it polls (every poll_ms, default
    prompt = "Press every key once"  #   100; for timeout_ms, default 60000)

  [[teardown]]                     # always runs at the end: after a failure, a stop, a lost
  name = "trace off"               # connection (once the agent is back) and after Ctrl-C
  command = "trace"
  args = ["off"]

A step passes when the command succeeds, its result equals expect_result (if given) and
every limit holds. Limit kinds: equals (text, number or true/false), in_range [LOW, HIGH],
min, max (numbers), contains (a part of a text, or an element of a list). Every command
also has the field "result" (the 4-byte result). The fields of each command, with their
units, are named in its help line (virelkan-station --help). A limit must fit its field:
min, max and in_range take integer fields, contains a text or a list, equals a value of the
field's own type; a plan that breaks this is refused before anything runs. A bound written
in hex (0x5A) is shown in hex, and so is what was measured against it.

One plan for several product variants: a plan may include another and change its limits.

  include = "factory.toml"         # relative to this file; its groups and teardown come first
  name = "factory-lite"
  [limits."wifi/lab access point strong enough"]   # "GROUP/STEP" of the included plan
  level = { min = -60 }            # replaces every limit the step had on "level"

Groups and teardown steps of the including plan follow those of the included one.

Who answers a confirm question: on a virtual handset its virtual operator
(virtual/operator: "yes", or "no WORD" for the questions that mention WORD), else the
person at the terminal, else the step's auto answer.

Selecting parts of a plan without editing it: --only GROUP[/STEP] runs only those steps,
--skip GROUP[/STEP] leaves them out, -k PATTERN runs the steps whose GROUP/STEP holds the
pattern, or matches it as a glob ("wifi/*", "*mic*"; case does not matter); each may be given
more than once. --rerun-failed RESULTS_DIR runs the steps that did not pass in that earlier
run, each with the steps before it in its group (their set-up). --list shows what a run
would do and sends nothing. Steps left out are reported as not selected and decide nothing;
the teardown always runs.

Ctrl-C fails the running step as interrupted, skips the rest and runs the teardown; a
second Ctrl-C cuts the teardown short. A lost connection fails the running step; the
station waits (--timeout) for the agent to reconnect, then goes on with the next step.
)";
}

}  // namespace station
