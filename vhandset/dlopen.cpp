// The dynamic loader on handset paths: a library path names a file inside the root.
#include <dlfcn.h>
#include <string>

#include "platform/handset_io.h"
#include "vhandset/handset.h"
#include "vhandset/library.h"

namespace platform {

// Recorded as kind "dlopen": "<path>" when loaded, "<path> failed" when not.
void* dlopen(const char* path, int flags) {
    if (path == nullptr) return nullptr;  // the host's dlopen(NULL) would hand out the program itself
    std::string why;
    void* handle = vhandset::openLibrary(path, flags, &why);
    vhandset::record("dlopen", "%s%s", path, handle != nullptr ? "" : " failed");
    return handle;
}

}  // namespace platform
