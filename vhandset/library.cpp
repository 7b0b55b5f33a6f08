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

// Whether count items of itemSize bytes from offset at lie inside a file of size bytes, without
// the sums wrapping round (a 64-bit offset near its top would pass a plain at + n <= size).
bool inside(uint64_t at, uint64_t count, uint64_t itemSize, uint64_t size) {
    return at <= size && (itemSize == 0 || count <= (size - at) / itemSize);
}

// Whether the file holds all that its ELF header says it does, for the ELF class Ehdr/Phdr/Shdr
// name: the program headers, every segment's file bytes (the loader maps them, and faults on a
// page past the end), and the section header table, which the link editor writes last, so that a
// file cut after its segments is found too. *why says what does not.
template <typename Ehdr, typename Phdr, typename Shdr>
bool headersInside(int fd, uint64_t size, std::string* why) {
    Ehdr eh;
    if (!readAt(fd, &eh, sizeof eh, 0)) {
        *why = "not a valid library (its ELF header is cut short)";
        return false;
    }
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || !inside(eh.e_phoff, eh.e_phnum, sizeof(Phdr), size)) {
        *why = "not a valid library (its program headers lie past its end)";
        return false;
    }
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        if (!readAt(fd, &ph, sizeof ph, eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph)) {
            *why = "not a valid library (its program headers cannot be read)";
            return false;
        }
        if (!inside(ph.p_offset, ph.p_filesz, 1, size)) {
            *why = "not a valid library (a segment lies past its end)";
            return false;
        }
    }
    if (eh.e_shoff == 0) return true;  // no section headers: the loader needs none
    // More sections than the header's field holds: their number is in the first section header.
    Shdr first;
    bool cut = eh.e_shentsize != sizeof(Shdr) || !inside(eh.e_shoff, 1, sizeof(Shdr), size) ||
               !readAt(fd, &first, sizeof first, eh.e_shoff);
    if (cut || !inside(eh.e_shoff, eh.e_shnum != 0 ? eh.e_shnum : first.sh_size, sizeof(Shdr), size)) {
        *why = "not a valid library (its section headers lie past its end)";
        return false;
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
    if (ident[EI_CLASS] == ELFCLASS32) return headersInside<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, size, why);
    if (ident[EI_CLASS] == ELFCLASS64) return headersInside<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, size, why);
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
