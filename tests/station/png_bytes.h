// Reads a PNG the station drew back with cairo, from its bytes in memory.
#pragma once
#include <algorithm>
#include <string>
#include <utility>

#include <cairo.h>

// The picture, or a surface in an error state; the caller destroys it.
inline cairo_surface_t* pngFromBytes(const std::string& bytes) {
    std::pair<const std::string*, size_t> in{&bytes, 0};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* at = static_cast<std::pair<const std::string*, size_t>*>(closure);
        if (at->second + length > at->first->size()) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(at->first->data() + at->second, length, data);
        at->second += length;
        return CAIRO_STATUS_SUCCESS;
    };
    return cairo_image_surface_create_from_png_stream(read, &in);
}
