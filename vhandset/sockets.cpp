// The local-socket client of the virtual handset: real Linux local sockets, names scoped per handset.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "platform/sockets.h"
#include "vhandset/handset.h"
#include "vhandset/scope.h"

// Connects to a local socket in the abstract or the filesystem namespace and gives the descriptor
// to the caller, or -1 with errno set. The abstract name gets the handset's scope, the file name
// is mapped by hostPath, and each is checked against sun_path before it is copied. Other
// namespaces end in EINVAL before a socket is made.
int socket_local_client(const char* name, int namespaceId, int type) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (namespaceId == ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
        std::string scoped = vhandset::scopedSocketName(name);
        if (scoped.size() + 1 > sizeof addr.sun_path) { errno = ENAMETOOLONG; return -1; }
        std::memcpy(addr.sun_path + 1, scoped.data(), scoped.size());  // leading NUL: abstract
        // The kernel takes the abstract name's extent from len, so the zeros after it must stay
        // uncounted or they would become part of the name.
        len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + scoped.size());
    } else if (namespaceId == ANDROID_SOCKET_NAMESPACE_FILESYSTEM) {
        std::string file = vhandset::hostPath(name);
        if (file.size() + 1 > sizeof addr.sun_path) { errno = ENAMETOOLONG; return -1; }
        std::memcpy(addr.sun_path, file.data(), file.size());
        len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + file.size() + 1);
    } else {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len) != 0) return -1;
    return fd.release();
}
