// File and device access to handset paths (/data, /sys, /proc, /dev, /system, /vendor).
// On a handset each call is the plain system call; the virtual handset maps the path into its
// root and routes device requests to its stand-in hardware. read, write, poll, close and fcntl on
// the descriptors returned here stay plain POSIX.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

int open(const char* path, int flags, mode_t mode = 0);
int stat(const char* path, struct ::stat* st);
int lstat(const char* path, struct ::stat* st);
int access(const char* path, int mode);
DIR* opendir(const char* path);
FILE* fopen(const char* path, const char* mode);
ssize_t readlink(const char* path, char* buf, size_t size);
int unlink(const char* path);

// ioctl with a pointer argument, and with a plain value as the argument (some requests take the
// value itself, not its address).
int ioctl(int fd, unsigned long request, void* arg);
int ioctl(int fd, unsigned long request, unsigned long value);

int kill(pid_t pid, int sig);

// Runs a command line through the system shell and waits for it; the result is system()'s.
int system(const char* command);

// Kernel modules.
int init_module(const void* image, unsigned long size, const char* params);
int delete_module(const char* name, unsigned int flags);

// Reads a whole file into a new buffer (release with free()); null on failure, with errno.
void* load_file(const char* path, unsigned* size);

// The dynamic loader, for libraries on the handset's paths.
void* dlopen(const char* path, int flags);

}  // namespace platform
