// The virtual handset's setting files (the text files under virtual/ and the profile's tables):
// their lines as words, and their numbers range-checked as they are read.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vhandset {

// An errno a setting makes a stand-in fail with: the kernel's errors are 1 to 4095.
constexpr long long kErrnoMin = 1, kErrnoMax = 4095;

// One line of a setting file that holds something: its number in the file (from 1) and its
// blank-separated words, without the comment that '#' starts.
struct SettingLine {
    int number;
    std::vector<std::string> words;
};
std::vector<SettingLine> settingLines(const char* handsetPath);

// Reads word as a whole number from min to max: decimal, or in C form (0x1F, 017) when cForm.
// Anything else is reported, naming the file and line, and gives false: the caller ignores what
// the line says.
bool settingNumber(const char* handsetPath, int line, const std::string& word, const char* what, long long min,
                   long long max, long long* out, bool cForm = false);

template <typename T>
bool settingNumber(const char* handsetPath, int line, const std::string& word, const char* what, long long min,
                   long long max, T* out, bool cForm = false) {
    long long v;
    if (!settingNumber(handsetPath, line, word, what, min, max, &v, cForm)) return false;
    *out = static_cast<T>(v);
    return true;
}

// A setting whose line is "KEY NUMBER", with the range of its number.
struct SettingKey {
    const char* key;
    long long min, max;
};
// When key is one of the count keys, reads the one number that follows it on its line (rest: the
// line's words after the key), range-checked, into *value and gives the key's entry. nullptr for
// a key that is none of them, and (reported) for a line without exactly one good number.
const SettingKey* settingKeyNumber(const char* handsetPath, int line, const std::string& key,
                                   const std::vector<std::string>& rest, const SettingKey* keys, size_t count,
                                   int* value);

// Reports a setting the virtual handset cannot use, once per process: on stderr as
// "virelkan: FILE:LINE: TEXT; the line is ignored", and recorded as kind "settings".
void settingError(const char* handsetPath, int line, const std::string& text);

}  // namespace vhandset
