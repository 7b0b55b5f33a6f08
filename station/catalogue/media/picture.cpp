// PNG pictures of measurements, drawn with cairo.
#include "station/catalogue/media/picture.h"

#include <cairo.h>

#if defined(__SANITIZE_THREAD__)
#define VIRELKAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIRELKAN_TSAN 1
#endif
#endif

#ifdef VIRELKAN_TSAN
// Cairo recycles its objects (clips, patterns) through lock-free pools with atomics of its own,
// which ThreadSanitizer cannot see in a library not built with it: two handsets' threads drawing
// at once would look like a race inside cairo.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so.2\n"; }
#endif

namespace station {
namespace {

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string pngOf(cairo_surface_t* surface) {
    std::string png;
    if (cairo_surface_write_to_png_stream(surface, appendPng, &png) != CAIRO_STATUS_SUCCESS) png.clear();
    return png;
}

std::string rgb565StripPng(const std::vector<uint8_t>& pixels, int height) {
    const int width = static_cast<int>(pixels.size() / 2);
    if (width == 0 || height <= 0) return "";
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    std::string png;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int x = 0; x < width; ++x) {
            uint16_t p = static_cast<uint16_t>(pixels[2 * x] | (pixels[2 * x + 1] << 8));
            uint32_t r = ((p >> 11) & 0x1f) * 255 / 31, g = ((p >> 5) & 0x3f) * 255 / 63, b = (p & 0x1f) * 255 / 31;
            for (int y = 0; y < height; ++y)
                *reinterpret_cast<uint32_t*>(data + y * stride + 4 * x) = r << 16 | g << 8 | b;
        }
        cairo_surface_mark_dirty(surface);
        png = pngOf(surface);
    }
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace station
