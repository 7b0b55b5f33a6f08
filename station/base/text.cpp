// UTF-8 checking and escaping for the station's reports.
#include "station/base/text.h"

#include <cstdio>

namespace station {

size_t utf8Sequence(const std::string& s, size_t i, uint32_t* codePoint) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    return len;
}

std::string utf8Escaped(const std::string& s, bool* changed) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8Sequence(s, i, &cp);
        if (n > 0) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i]));
        out += esc;
        if (changed) *changed = true;
        ++i;
    }
    return out;
}

nlohmann::json utf8Escaped(const nlohmann::json& j, bool* changed) {
    if (j.is_string()) return utf8Escaped(j.get_ref<const std::string&>(), changed);
    if (j.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& el : j) out.push_back(utf8Escaped(el, changed));
        return out;
    }
    if (j.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = j.begin(); it != j.end(); ++it) out[utf8Escaped(it.key(), changed)] = utf8Escaped(it.value(), changed);
        return out;
    }
    return j;
}

std::string jsonText(const nlohmann::json& j, int indent) { return utf8Escaped(j).dump(indent); }

}  // namespace station
