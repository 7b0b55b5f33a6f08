// Text from outside the station (the agent's answers, the handset, plan files) made safe for
// reports: bytes that are not UTF-8 are kept as visible \xNN escapes instead of breaking JSON.
#pragma once
#include <cstdint>
#include <string>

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

}  // namespace station
