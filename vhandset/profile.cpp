// Extracts the embedded default profile into a directory: a fresh virtual handset.
#include "vhandset/profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_handle.h"

namespace vhandset {
namespace {

constexpr size_t FRESH_SERIAL_SIZE = 15;  // "VH" and 12 hex digits: 48 random bits

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

bool writeWhole(const std::string& path, const unsigned char* data, size_t size) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    int err = fd.reset();  // a failed close may be where the write failed
    errno = err ? err : errno;
    return err == 0;
}

// The directories below a root that one extraction has made. Each is made once, and none of
// the root's own parents again: a hundred handsets made at once would otherwise queue on the
// lock of the temporary folder that holds them all, some 900 times per handset.
class DirsBelow {
public:
    explicit DirsBelow(const std::string& root) : root_(root) {}
    // Makes root/rel and its missing parents below the root; false on failure (errno set).
    bool make(const std::string& rel) {
        for (size_t pos = 1; pos <= rel.size(); ++pos) {
            if (pos != rel.size() && rel[pos] != '/') continue;
            std::string part = rel.substr(0, pos);
            if (made_.count(part)) continue;
            if (::mkdir((root_ + "/" + part).c_str(), 0755) != 0 && errno != EEXIST) return false;
            made_.insert(part);
        }
        return true;
    }
    // The parent of root/rel, made.
    bool makeParentOf(const std::string& rel) {
        size_t slash = rel.rfind('/');
        return slash == std::string::npos || make(rel.substr(0, slash));
    }

private:
    std::string root_;
    std::set<std::string> made_;
};

// The hardware modules, laid into a fresh handset beside the profile's files.
bool layModules(const std::string& dir, DirsBelow& dirs, const std::string& modules, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path from(modules);
    if (modules.empty() || !fs::is_directory(from, ec)) return true;  // a build without modules
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // The walk's paths all start with from: no need to resolve links to see what is below it.
        const std::string rel = it->path().lexically_relative(from).string();
        fs::path to = fs::path(dir) / rel;
        if (!dirs.makeParentOf(rel)) return fail(error, "cannot create " + to.parent_path().string());
        if (!fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec)) break;
    }
    if (ec) {
        if (error) *error = "cannot lay the hardware modules into " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool makeHostDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string modulesDir() {
    const char* other = std::getenv("VIRELKAN_MODULES_DIR");
    if (other && *other) return other;
#ifdef VIRELKAN_MODULES_DIR
    return VIRELKAN_MODULES_DIR;
#else
    return std::string();
#endif
}

bool extractDefaultProfile(const std::string& dir, std::string* error) {
    return extractDefaultProfile(dir, error, modulesDir());
}

bool extractDefaultProfile(const std::string& dir, std::string* error, const std::string& modules) {
    if (!makeHostDirs(dir)) return fail(error, "cannot create " + dir);
    DirsBelow dirs(dir);
    for (size_t i = 0; i < kDefaultProfileCount; ++i) {
        const ProfileEntry& e = kDefaultProfile[i];
        std::string path = dir + "/" + e.path;
        std::string parent = path.substr(0, path.rfind('/'));
        if (!dirs.makeParentOf(e.path)) return fail(error, "cannot create " + parent);
        switch (e.kind) {
        case ProfileEntry::Dir:
            if (!dirs.make(e.path)) return fail(error, "cannot create " + path);
            break;
        case ProfileEntry::File:
            if (!writeWhole(path, e.data, e.size)) return fail(error, "cannot write " + path);
            break;
        case ProfileEntry::Link:
            ::unlink(path.c_str());
            if (::symlink(e.linkTarget, path.c_str()) != 0) return fail(error, "cannot link " + path);
            break;
        }
    }
    return layModules(dir, dirs, modules, error);
}

std::string makeFreshHandset(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/virelkan-handset-XXXXXX";
    std::string buf = pattern;
    if (::mkdtemp(&buf[0]) == nullptr) {
        fail(error, "cannot create a directory like " + pattern);
        return std::string();
    }
    if (!extractDefaultProfile(buf, error)) return std::string();
    // Each fresh handset is a handset of its own: it gets a serial number no other one has, so
    // the reports and the history tell its runs apart from every other's.
    std::random_device rd;
    char serial[FRESH_SERIAL_SIZE];
    std::snprintf(serial, sizeof serial, "VH%08X%04X", rd(), rd() & 0xFFFFu);
    std::ofstream prop(buf + "/default.prop", std::ios::app);
    prop << "ro.serialno=" << serial << "\n";
    if (!prop.flush()) {
        fail(error, "cannot write the serial number into " + buf + "/default.prop");
        return std::string();
    }
    return buf;
}

}  // namespace vhandset
