// errno values as text, one buffer per caller.
#include "core/error_text.h"

#include <cstdio>
#include <cstring>

const char* errorText(int err, char* buf, size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(err, buf, size);
#else
    if (strerror_r(err, buf, size) != 0) std::snprintf(buf, size, "error %d", err);
    return buf;
#endif
}
