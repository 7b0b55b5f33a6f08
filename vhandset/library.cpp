// The checks a library passes before the dynamic loader maps it, and the load itself.
#include "vhandset/library.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "formats/data_file.h"
#include "vhandset/handset.h"

namespace vhandset {
namespace {

bool readAt(int fd, void* out, size_t n, uint64_t at) {
    return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// Whether the file's program headers and every segment to load lie inside its size, for the ELF
// class Ehdr/Phdr name; *why says what does not.
template <typename Ehdr, typename Phdr>
bool segmentsInside(int fd, uint64_t size, std::string* why) {
    Ehdr eh;
    if (!readAt(fd, &eh, sizeof eh, 0)) {
        *why = "not a valid library (its ELF header is cut short)";
        return false;
    }
    uint64_t headersEnd = static_cast<uint64_t>(eh.e_phoff) + static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr);
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || headersEnd > size) {
        *why = "not a valid library (its program headers lie past its end)";
        return false;
    }
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (!readAt(fd, &ph, sizeof ph, eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph)) {
            *why = "not a valid library (its program headers cannot be read)";
            return false;
        }
        if (ph.p_type == PT_LOAD && static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > size) {
            *why = "not a valid library (a segment lies past its end)";
            return false;
        }
    }
    return true;
}

bool validLibrary(int fd, std::string* why) {
    struct ::stat st;
    unsigned char ident[EI_NIDENT];
    if (::fstat(fd, &st) != 0 || !readAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        *why = "not a valid library (no ELF header)";
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (ident[EI_CLASS] == ELFCLASS32) return segmentsInside<Elf32_Ehdr, Elf32_Phdr>(fd, size, why);
    if (ident[EI_CLASS] == ELFCLASS64) return segmentsInside<Elf64_Ehdr, Elf64_Phdr>(fd, size, why);
    *why = "not a valid library (an unknown ELF class)";
    return false;
}

}  // namespace

void* openLibrary(const char* handsetPath, int flags, std::string* why) {
    std::string host;
    if (!resolvePath(handsetPath, true, &host)) {
        *why = std::strerror(errno);
        return nullptr;
    }
    UniqueFd fd(formats::openDataFile(host, kLibraryMaxBytes, why));
    if (!fd || !validLibrary(fd.get(), why)) return nullptr;
    // By its path, not /proc/self/fd/N: the loader knows a library it holds by the name it was
    // given, and a descriptor's number is used again by the next one.
    void* handle = ::dlopen(host.c_str(), flags);
    if (handle == nullptr) {
        const char* err = ::dlerror();
        *why = err ? err : "the dynamic loader refused it";
    }
    return handle;
}

}  // namespace vhandset
