// The command catalogue: the list of every verb, argument checking and the common request.
#include "station/catalogue/catalogue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace station {
namespace {

// Builds the table of verbs once, matches typed words to an entry, checks the remaining words
// against its argument rules, and supplies the small helpers that entries use to form requests and
// judge replies. A caller first gets an entry and a consumed count from findCommand, then passes
// the words after that count to checkArgs, which sorts them into integers and words. Once a reply
// is in, answerTooLong rejects surplus bytes, while needBytes guards a decoder against too few.
// The field constant here is shared by all entries, so "result" can be looked up for any verb
// without being listed in its own fields.
const Field kResultField = {"result", FieldType::Integer, ""};

std::vector<CommandSpec> build() {
    std::vector<CommandSpec> all;
    // One line per area, in the order --help lists them.
    addCoreCommands(all);
    addDevicesCommands(all);
    addPowerCommands(all);
    addIndicatorCommands(all);
    addFmCommands(all);
    addSensorCommands(all);
    addDriverCommands(all);
    addInputCommands(all);
    addWifiCommands(all);
    addAudioCommands(all);
    addBluetoothCommands(all);
    addGpsCommands(all);
    addCameraCommands(all);
    // The engine counts the tries of a polled verb.
    for (auto& entry : all) {
        // This must run after every area has added its entries. The two fields become part of the
        // entry, so findField accepts them and fieldList offers them just like the verb's own.
        if (!entry.poll) continue;
        entry.fields.push_back({"polls", FieldType::Integer, ""});
        entry.fields.push_back({"elapsed_ms", FieldType::Integer, "ms"});
    }
    return all;
}

std::string joined(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// Reads a whole word as an integer: decimal or 0x-hex, or hex digits when the argument is hex.
bool parseInteger(const std::string& word, bool hex, long* out) {
    if (word.empty()) return false;
    const char* p = word.c_str();
    int base = 10;
    // The prefix needs at least one character after it. A bare "0x" falls through and is refused
    // below, because strtol stops at the x. "10" gives 10, or 16 when hex is set; "0x10" gives 16
    // either way.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        p += 2;
        base = 16;
    } else if (hex) {
        base = 16;
    }
    // strtol would skip leading blanks and accept a sign even in base 16, so both are refused
    // beforehand. A sign stays valid in decimal: "-5" is read as -5.
    if (std::isspace(static_cast<unsigned char>(*p))) return false;
    if (base == 16 && (*p == '+' || *p == '-')) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, base);
    // Refuses a value that overflows long, a word with no digits, and trailing characters as in
    // "12a". The output is written only on success.
    if (errno != 0 || end == p || *end != '\0') return false;
    *out = v;
    return true;
}

std::string rangeText(const ArgSpec& a) {
    // With a 64-bit long the longest decimal text is 16 + 20 + 4 + 19 = 59 characters, so it fits
    // with its terminator.
    char buf[64];
    if (a.hex)
        std::snprintf(buf, sizeof buf, "a hex number from %lx to %lx", a.min, a.max);
    else
        std::snprintf(buf, sizeof buf, "an integer from %ld to %ld", a.min, a.max);
    return buf;
}

// Whether a file argument names a file, without its picture suffix: "/", "out/", "." or ".png"
// would make files named only by a suffix (/.bin, /.png) or be a directory.
bool namesAFile(const std::string& word) {
    // Only the part after the last slash counts: "out/pic.png" leaves "pic" and passes, while
    // "out/" and "out/.png" both leave nothing and fail.
    std::string base = word.substr(word.rfind('/') == std::string::npos ? 0 : word.rfind('/') + 1);
    const std::string suffix = ".png";
    if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    return !base.empty() && base != "." && base != "..";
}

}  // namespace

const std::vector<CommandSpec>& catalogue() {
    // Built on the first call and never changed afterwards, so pointers to entries, such as those
    // findCommand returns, stay valid.
    static const std::vector<CommandSpec> all = build();
    return all;
}

const CommandSpec* findCommand(const std::vector<std::string>& words, size_t* consumed) {
    const CommandSpec* best = nullptr;
    size_t bestLen = 0;
    for (const auto& entry : catalogue()) {
        // A verb is one or more words; the longest one that matches wins.
        size_t n = 0, pos = 0;
        bool match = true;
        while (pos <= entry.verb.size()) {
            size_t sp = entry.verb.find(' ', pos);
            std::string part = entry.verb.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            // Words must match whole and in order. Running out of typed words is also a mismatch,
            // so "gpio" alone does not match "gpio get".
            if (n >= words.size() || words[n] != part) {
                match = false;
                break;
            }
            ++n;
            if (sp == std::string::npos) break;
            pos = sp + 1;
        }
        if (match && n > bestLen) {
            best = &entry;
            bestLen = n;
        }
    }
    // The count tells the caller where the arguments begin: for "gpio get 5" matched by "gpio get"
    // it is 2. It is 0 when nothing matches.
    if (consumed) *consumed = best ? bestLen : 0;
    return best;
}

std::string verbList() {
    std::string out;
    for (const auto& entry : catalogue()) out += (out.empty() ? "" : ", ") + entry.verb;
    return out;
}

bool checkArgs(const CommandSpec& entry, const std::vector<std::string>& args, Args* out, std::string* error) {
    // Integers and words go to separate lists, each in typed order, so a command reads an argument
    // by its place among those of its kind. On failure the lists may still hold arguments accepted
    // before the bad one.
    std::vector<long>* ints = &out->ints;
    std::vector<std::string>* words = &out->words;
    ints->clear();
    words->clear();
    size_t i = 0;
    for (size_t k = 0; k < entry.args.size(); ++k) {
        const ArgSpec& a = entry.args[k];
        bool last = k + 1 == entry.args.size();
        // A repeated last argument takes all that is left, possibly nothing: with 5 words and 1
        // already used, count is 4. Any other argument takes exactly one.
        size_t count = a.repeated && last ? args.size() - std::min(i, args.size()) : 1;
        if (a.repeated && a.maxCount > 0 && count > a.maxCount) {
            *error = entry.verb + ": at most " + std::to_string(a.maxCount) + " " + a.name + " (got " +
                     std::to_string(count) + ")" + (a.tooMany.empty() ? "" : ": " + a.tooMany);
            return false;
        }
        if (!a.repeated && i >= args.size()) {
            *error = entry.verb + ": missing argument " + a.name + " (usage: " + usageOf(entry) + ")";
            return false;
        }
        for (size_t c = 0; c < count; ++c, ++i) {
            const std::string& w = args[i];
            // The default range of 0 to 0 means no integer is allowed beside the choices. A wider
            // range lets an argument take either a listed word or a number.
            bool orInteger = a.max > a.min;
            long v = 0;
            if (a.text) {
                if (!namesAFile(w)) {
                    *error = entry.verb + ": " + a.name + " must name a file (got \"" + w + "\")";
                    return false;
                }
                words->push_back(w);
            } else if (!a.choices.empty()) {
                bool found = false;
                for (const auto& choice : a.choices) found = found || choice == w;
                // Choices are tried before the number, so a choice that looks like a number is
                // stored as a word.
                if (found) {
                    words->push_back(w);
                } else if (orInteger && parseInteger(w, a.hex, &v) && v >= a.min && v <= a.max) {
                    ints->push_back(v);
                } else {
                    *error = entry.verb + ": " + a.name + " must be one of: " + joined(a.choices, ", ") +
                             (orInteger ? ", or " + rangeText(a) : std::string()) + " (got \"" + w + "\")";
                    return false;
                }
            } else {
                if (!parseInteger(w, a.hex, &v) || v < a.min || v > a.max) {
                    *error = entry.verb + ": " + a.name + " must be " + rangeText(a) + " (got \"" + w + "\")";
                    return false;
                }
                ints->push_back(v);
            }
        }
    }
    if (i < args.size()) {
        *error = entry.verb + ": too many arguments, from \"" + args[i] + "\" on (usage: " + usageOf(entry) + ")";
        return false;
    }
    return true;
}

std::string usageOf(const CommandSpec& entry) {
    std::string out = entry.verb;
    for (const auto& a : entry.args) {
        std::string word = a.choices.empty() ? a.name : joined(a.choices, "|");
        // With choices on and off, name N and a range of 0 to 7, this gives "on|off|N", or
        // "[on|off|N...]" when repeated.
        if (!a.choices.empty() && a.max > a.min) word += "|" + a.name;
        out += " " + (a.repeated ? "[" + word + "...]" : word);
    }
    return out;
}

bool isVerbOption(const std::string& word) {
    for (const auto& entry : catalogue())
        for (const auto& a : entry.args)
            for (const auto& c : a.choices)
                if (c == word && c.compare(0, 2, "--") == 0) return true;
    return false;
}

const Field* findField(const CommandSpec& entry, const std::string& name) {
    // Tested first, so this name resolves to the shared field even if an entry lists one of its
    // own. Null means the verb has no such field.
    if (name == kResultField.name) return &kResultField;
    for (const auto& f : entry.fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::string fieldList(const CommandSpec& entry) {
    std::string out;
    for (const auto& f : entry.fields) out += f.name + ", ";
    // Each name before it ends with a comma, so "result" closes the list, and stands alone for an
    // entry without fields.
    return out + kResultField.name;
}

std::function<Request(const Args&)> fixedRequest(uint8_t cmd, std::vector<uint8_t> payload, Answer answer) {
    // The lambda holds its own copies, so it can outlive this call, and it sends the same bytes
    // whatever the arguments are.
    return [cmd, payload, answer](const Args&) { return Request{cmd, payload, {}, answer}; };
}

std::string answerTooLong(const std::string& verb, const Request& req, const Reply& reply) {
    // An empty string means the length is acceptable. Short answers pass here too; upTo changes
    // only the wording, not the test.
    if (reply.data.size() <= req.answer.bytes) return std::string();
    auto bytes = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    return "the agent answered " + bytes(reply.data.size()) + " to \"" + verb + "\", which answers " +
           (req.answer.upTo ? "at most " : "") + bytes(req.answer.bytes);
}

Decoded resultDecoded(const Reply& reply) {
    Decoded d;
    // Positive results count as success here, unlike in zeroPasses, where only 0 does.
    d.ok = reply.result >= 0;
    if (!d.ok) d.error = "the agent answered " + std::to_string(reply.result);
    return d;
}

Decoded zeroPasses(const Reply& reply, nlohmann::json value, const std::string& passText,
                   const std::string& failText, const std::string& failError) {
    Decoded d;
    d.ok = reply.result == 0;
    // The value is kept on failure as well, so the decoded fields remain available beside the
    // error.
    d.value = std::move(value);
    d.text = d.ok ? passText : failText;
    d.error = d.ok ? "" : failError;
    return d;
}

Decoded zeroOrFail(const Reply& reply, const std::string& done, const std::string& failed) {
    // There are no fields to report, so the value is JSON null. On failure the text is empty and
    // the error carries the number, as in "failed (result -3)".
    return zeroPasses(reply, nullptr, done, "", failed + " (result " + std::to_string(reply.result) + ")");
}

bool needBytes(Decoded& d, const Reply& reply, size_t n, const std::string& what) {
    // An earlier failure keeps its own error and returns false. Decoders should call this before
    // indexing the data: with n = 4, 3 bytes fail, while 4 or more pass.
    if (!d.ok || reply.data.size() >= n) return d.ok;
    d.ok = false;
    d.error = "the agent answered without " + what;
    return false;
}

}  // namespace station
