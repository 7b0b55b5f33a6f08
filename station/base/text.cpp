// The station's text helpers: UTF-8 checking and escaping, lines, cuts and columns.
#include "station/base/text.h"

#include <algorithm>
#include <cstdio>

namespace station {

// Checks and escapes UTF-8 and shapes text for people: one-line forms, cuts, padding, lists and
// columns. utf8Sequence() validates one sequence; the string form of utf8Escaped() walks a text
// with it, the JSON form applies that to keys and strings, and jsonText() dumps the result.
// columns() pads its cells through pad(). The functions share no state, and widths are counted in
// bytes, not characters.
size_t utf8Sequence(const std::string& s, size_t i, uint32_t* codePoint) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    size_t len;
    uint32_t cp, min;
    // The first byte gives the length, the first payload bits and the least code point that needs
    // this length. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // C0 80 decodes to 0, which is below min 0x80, so this overlong form is refused.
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
        // Without the cast a negative char would be widened with its sign and print as eight
        // digits.
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i]));
        out += esc;
        // This is only ever set to true, so the caller must start it at false.
        if (changed) *changed = true;
        // Only this byte is given up: C3 41 becomes "\xc3A".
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

namespace {
constexpr const char* CUT_MARK = "...";
constexpr size_t CUT_MARK_SIZE = 3;
constexpr const char* COLUMN_GAP = "  ";
}  // namespace

std::string oneLine(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return out;
}

std::string escapedControls(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string cut(const std::string& s, size_t width) {
    if (s.size() <= width) return s;
    // Width 10 leaves up to 7 bytes beside the mark; the loop below may give up a few more so that
    // no character is split.
    size_t keep = width > CUT_MARK_SIZE ? width - CUT_MARK_SIZE : 0;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    return s.substr(0, keep) + CUT_MARK;
}

std::string pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string secondsText(double seconds) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f s", seconds);
    return b;
}

std::vector<std::string> splitList(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(sep, pos);
        // A separator at the end gives a last empty part: "a," becomes "a" and "".
        out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) break;
        pos = e + 1;
    }
    return out;
}

std::string columns(const std::vector<std::vector<std::string>>& rows, const std::string& indent, bool ruled) {
    std::vector<size_t> w;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            // Rows may differ in length; a column gets its width entry when a row first reaches
            // it.
            if (w.size() <= i) w.push_back(0);
            w[i] = std::max(w[i], r[i].size());
        }
    std::string out;
    for (size_t k = 0; k < rows.size(); ++k) {
        std::string line;
        for (size_t i = 0; i < rows[k].size(); ++i)
            line += (i ? COLUMN_GAP : "") + pad(rows[k][i], i + 1 < rows[k].size() ? w[i] : 0);
        out += indent + line + "\n";
        if (k == 0 && ruled) {
            size_t total = 0;
            for (size_t x : w) total += x + 2;
            // The sum counts a gap after the last column too, hence the 2 taken off: widths 4 and
            // 6 give 14 - 2 = 12 dashes.
            out += indent + std::string(total - 2, '-') + "\n";
        }
    }
    return out;
}

}  // namespace station
