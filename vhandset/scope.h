// The scoped name of the agent's abstract socket, shared by the virtual handset and the station.
#pragma once
#include <cstdlib>
#include <string>

namespace vhandset {

// Several virtual handsets run side by side on one PC: scope S turns the abstract name N into
// "N.S" for both ends. An empty scope leaves the name as it is.
inline std::string scopedSocketName(const char* name, const std::string& scope) {
    return scope.empty() ? std::string(name) : std::string(name) + "." + scope;
}

// The scope from VIRELKAN_SOCKET_SCOPE.
inline std::string scopedSocketName(const char* name) {
    const char* scope = std::getenv("VIRELKAN_SOCKET_SCOPE");
    return scopedSocketName(name, scope ? scope : "");
}

}  // namespace vhandset
