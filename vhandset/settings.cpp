// Setting files of the virtual handset: words per line, numbers checked against their range.
#include "vhandset/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "vhandset/handset.h"

namespace vhandset {
namespace {

// Setting files come in through settingLines as numbered word lists, and settingNumber and
// settingKeyNumber turn single words into range-checked values. Whatever fails a check goes to
// settingError, which prints and records a message only the first time it sees that text. The
// messages seen so far sit in one set shared by all threads under sReportedLock, and the reset
// hook empties it so that they can be reported again.
constexpr const char* kRecordKind = "settings";

// Never destroyed: a detached agent thread may read a setting while the process exits.
std::mutex& sReportedLock = *new std::mutex;
auto& sReported = *new std::set<std::string>;

const ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sReportedLock);
    sReported.clear();
});

}  // namespace

std::vector<SettingLine> settingLines(const char* handsetPath) {
    std::vector<SettingLine> out;
    int number = 0;
    for (const auto& line : readLines(handsetPath)) {
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line. A '#' cuts even inside a
        // word: "12#x" leaves "12".
        std::istringstream in(line.substr(0, line.find('#')));
        SettingLine l{number, {}};
        std::string w;
        while (in >> w) l.words.push_back(w);
        if (!l.words.empty()) out.push_back(std::move(l));
    }
    return out;
}

bool settingNumber(const char* handsetPath, int line, const std::string& word, const char* what, long long min,
                   long long max, long long* out, bool cForm) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    // Base 0 reads 017 as 15 and 0x1F as 31; base 10 reads 017 as 17 and stops at the x of 0x1F,
    // which the *end test then rejects.
    long long v = std::strtoll(word.c_str(), &end, cForm ? 0 : 10);
    if (word.empty() || errno != 0 || *end != '\0' || v < min || v > max) {
        settingError(handsetPath, line,
                     std::string(what) + " " + word + " is not a number from " + std::to_string(min) + " to " +
                         std::to_string(max));
        return false;
    }
    *out = v;
    return true;
}

void settingError(const char* handsetPath, int line, const std::string& text) {
    std::string where = std::string(handsetPath[0] == '/' ? handsetPath + 1 : handsetPath) + ":" + std::to_string(line);
    std::string message = where + ": " + text + "; the line is ignored";
    {
        std::lock_guard<std::mutex> lock(sReportedLock);
        // Test and insertion are one step under the lock, so of two threads with the same message
        // just one goes on to print it.
        if (!sReported.insert(message).second) return;
    }
    std::fprintf(stderr, "virelkan: %s\n", message.c_str());
    record(kRecordKind, "%s", message.c_str());
}

const SettingKey* settingKeyNumber(const char* handsetPath, int line, const std::string& key,
                                   const std::vector<std::string>& rest, const SettingKey* keys, size_t count,
                                   int* value) {
    for (size_t i = 0; i < count; ++i) {
        if (key != keys[i].key) continue;
        if (rest.size() != 1) {
            settingError(handsetPath, line, key + " needs one number");
            return nullptr;
        }
        return settingNumber(handsetPath, line, rest[0], keys[i].key, keys[i].min, keys[i].max, value) ? &keys[i]
                                                                                                    : nullptr;
    }
    return nullptr;
}

}  // namespace vhandset
