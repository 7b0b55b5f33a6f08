// Handset paths resolved inside a root directory, symlinks included, so that nothing escapes it.
#pragma once
#include <string>

namespace vhandset {

// Links followed while resolving one path before it fails with ELOOP, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// Resolves handsetPath (absolute, or taken as absolute) under root the way the handset's own
// file system would: an absolute link target starts again at root, a relative one goes on from
// the link's directory, and ".." in the path itself never climbs above root. A link whose target
// would climb above root fails with ENOENT, as a missing file does; too many links give ELOOP.
// followLast: whether a link in the last component is followed too (false for lstat, readlink,
// unlink). Missing components are kept as written, so that a path may name a file to create.
// On success *host is the host path and, when given, *handset the resolved handset path.
bool resolveInRoot(const std::string& root, const char* handsetPath, bool followLast, std::string* host,
                   std::string* handset = nullptr);

}  // namespace vhandset
