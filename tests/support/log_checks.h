// Questions tests ask of the handset's system log.
#pragma once
#include <algorithm>
#include <string>

#include "vhandset/handset.h"

// How many messages read exactly text.
inline int countLog(const std::string& text) {
    auto texts = vhandset::logTexts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

inline bool logged(const std::string& text) { return countLog(text) > 0; }

// Whether some message contains part.
inline bool loggedPart(const std::string& part) {
    auto texts = vhandset::logTexts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}
