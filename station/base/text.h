// The station's text helpers, one of each. Text from outside the station (the agent's answers,
// the handset, plan files) is made safe for reports: bytes that are not UTF-8 are kept as visible
// \xNN escapes instead of breaking JSON.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

// Decodes one UTF-8 sequence at s[i]; its length, or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are not UTF-8).
size_t utf8Sequence(const std::string& s, size_t i, uint32_t* codePoint);
// s with every byte that is not part of a UTF-8 sequence written as "\xNN"; changed tells.
std::string utf8Escaped(const std::string& s, bool* changed = nullptr);
// The same for every string (and key) inside a JSON value.
nlohmann::json utf8Escaped(const nlohmann::json& j, bool* changed = nullptr);
// j.dump() that cannot throw on foreign bytes.
std::string jsonText(const nlohmann::json& j, int indent = -1);

// s on one line for a person: line breaks and tabs become spaces.
std::string oneLine(const std::string& s);
// s on one line with every control character written as an escape ("\n", "\t", "\x01"), so
// that what is quoted from a file shows as it is there.
std::string escapedControls(const std::string& s);
// s cut to at most width bytes on a character boundary, "..." marking the cut.
std::string cut(const std::string& s, size_t width);
// s filled with spaces to width.
std::string pad(const std::string& s, size_t width);
// Seconds as the station shows a duration: "1.25 s".
std::string secondsText(double seconds);
// s split at every sep; "" gives one empty part.
std::vector<std::string> splitList(const std::string& s, char sep);
// Rows laid out in columns two spaces apart, each line after indent, the last column not padded;
// ruled: a line of dashes under the first row.
std::string columns(const std::vector<std::vector<std::string>>& rows, const std::string& indent = "",
                    bool ruled = false);

}  // namespace station
