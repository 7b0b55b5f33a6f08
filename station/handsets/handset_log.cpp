// Reads a virtual handset's system log from the station's side.
#include "station/handsets/handset_log.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace station {
namespace {

constexpr const char* NEWER_HALF = "/dev/log/main";
constexpr const char* OLDER_HALF = "/dev/log/main.1";
constexpr size_t LOG_READ_CHUNK = 16384;

// The text of one half from `from` on, at most `max` bytes (the newest kept), and the half's
// length; a half whose text is shorter than `from` gives "" and its length.
std::string halfText(const std::string& path, size_t from, size_t max, size_t* length) {
    std::string text;
    *length = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buf[LOG_READ_CHUNK];
    size_t at = 0;
    // Text has no NUL in it and nothing but NULs follow it, so a byte before `from` that is not
    // NUL shows the text reaches `from`, and the reading can start there.
    if (from > 0 && std::fseek(f, static_cast<long>(from - 1), SEEK_SET) == 0 && std::fread(buf, 1, 1, f) == 1 &&
        buf[0] != '\0')
        at = from;
    else
        std::fseek(f, 0, SEEK_SET);
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        const void* nul = std::memchr(buf, '\0', n);
        if (nul) n = static_cast<size_t>(static_cast<const char*>(nul) - buf);
        if (max > 0 && at + n > from) {
            size_t skip = from > at ? from - at : 0;
            text.append(buf + skip, n - skip);
            if (text.size() > max) text.erase(0, text.size() - max);
        }
        at += n;
        if (nul || n < sizeof buf) break;
    }
    std::fclose(f);
    *length = at;
    return text;
}

unsigned long long inodeOf(const std::string& path) {
    struct ::stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

LogMark systemLogEnd(const std::string& root) {
    LogMark mark;
    mark.half = inodeOf(root + NEWER_HALF);
    halfText(root + NEWER_HALF, 0, 0, &mark.at);
    return mark;
}

std::string systemLogSince(const std::string& root, const LogMark& from, size_t max) {
    size_t length = 0;
    if (from.half == 0 || inodeOf(root + NEWER_HALF) == from.half) return halfText(root + NEWER_HALF, from.at, max, &length);
    // The half we marked was turned into the older one: its rest, then the new half.
    std::string older = inodeOf(root + OLDER_HALF) == from.half ? halfText(root + OLDER_HALF, from.at, max, &length) : "";
    std::string all = older + halfText(root + NEWER_HALF, 0, max, &length);
    if (all.size() > max) all.erase(0, all.size() - max);
    return all;
}

}  // namespace station
