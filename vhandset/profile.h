// The default handset profile carried inside the binaries, and its extraction into a handset root.
#pragma once
#include <cstddef>
#include <string>

namespace vhandset {

struct ProfileEntry {
    enum Kind { Dir, File, Link };
    const char* path;           // relative to the handset root
    Kind kind;
    const char* linkTarget;     // Link only
    size_t size;                // File only
    const unsigned char* data;  // File only
};

extern const ProfileEntry kDefaultProfile[];
extern const size_t kDefaultProfileCount;

// Creates dir and every missing parent; false on failure (errno set).
bool makeHostDirs(const std::string& dir);

// Where a fresh handset's hardware modules come from: VIRELKAN_MODULES_DIR when it is set (an
// agent built for another architecture cannot load ours), else this build's; "" in a build
// without modules.
std::string modulesDir();

// Writes the default profile into dir (created if absent) and lays the hardware modules under
// modules (a tree like the handset's: system/lib/hw, vendor/lib/hw, ...) into it. Returns false
// with a reason on failure.
bool extractDefaultProfile(const std::string& dir, std::string* error, const std::string& modules);
// The same with the modules of modulesDir().
bool extractDefaultProfile(const std::string& dir, std::string* error);

// Makes a new, empty directory under $TMPDIR (or /tmp) and extracts the default profile into it.
// Returns the directory, or an empty string with a reason.
std::string makeFreshHandset(std::string* error);

}  // namespace vhandset
