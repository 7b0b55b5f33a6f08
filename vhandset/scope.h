// The scoped name of the agent's abstract socket, shared by the virtual handset and the station.
#pragma once
#include <cstdlib>
#include <string>

namespace vhandset {

// Several virtual handsets run side by side on one PC: VIRELKAN_SOCKET_SCOPE=S turns the
// abstract name N into "N.S" for both ends. Unset, the name stands as it is.
inline std::string scopedSocketName(const char* name) {
    const char* scope = std::getenv("VIRELKAN_SOCKET_SCOPE");
    return scope && *scope ? std::string(name) + "." + scope : std::string(name);
}

}  // namespace vhandset
