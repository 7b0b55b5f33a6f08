// The platform's local-socket client, as the agent calls it.
#pragma once

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

// Connects a local socket of the given type (SOCK_STREAM, ...) to name in the namespace.
// Returns the connected descriptor, or a negative value with errno set.
// A C function of the platform's libcutils, as its own header declares it.
extern "C" int socket_local_client(const char* name, int namespaceId, int type);
