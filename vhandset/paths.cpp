// Resolves handset paths inside the root, component by component, following links only within it.
#include "vhandset/paths.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

namespace vhandset {
namespace {

struct Part {
    std::string name;
    bool fromLink;  // came from a link's target: climbing above the root through it is an escape
};

void split(const char* path, bool fromLink, std::deque<Part>* out) {
    std::deque<Part> parts;
    std::string name;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (!name.empty() && name != ".") parts.push_back({name, fromLink});
            name.clear();
            if (*p == '\0') break;
        } else {
            name += *p;
        }
    }
    out->insert(out->begin(), parts.begin(), parts.end());
}

}  // namespace

bool resolveInRoot(const std::string& root, const char* handsetPath, bool followLast, std::string* host,
                   std::string* handset) {
    std::deque<Part> todo;
    split(handsetPath ? handsetPath : "/", false, &todo);
    std::string resolved;  // the handset path resolved so far, "" for the root itself
    int hops = 0;
    while (!todo.empty()) {
        Part part = std::move(todo.front());
        todo.pop_front();
        if (part.name == "..") {
            if (resolved.empty()) {
                if (part.fromLink) {
                    errno = ENOENT;
                    return false;
                }
                continue;  // the root's parent is the root, as in the handset's own tree
            }
            resolved.erase(resolved.rfind('/'));
            continue;
        }
        std::string candidate = root + resolved + "/" + part.name;
        struct ::stat st;
        bool follow = followLast || !todo.empty();
        if (follow && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) {
                errno = ELOOP;
                return false;
            }
            char target[PATH_MAX];
            ssize_t n = ::readlink(candidate.c_str(), target, sizeof target - 1);
            if (n < 0) return false;
            target[n] = '\0';
            if (target[0] == '/') resolved.clear();
            split(target, true, &todo);
            continue;
        }
        resolved += "/" + part.name;
    }
    *host = root + resolved;
    if (handset) *handset = resolved.empty() ? "/" : resolved;
    return true;
}

}  // namespace vhandset
