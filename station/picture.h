// Measurements a person would rather look at, drawn as PNG pictures.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace station {

// Cairo shares process-wide caches (fonts, glyphs, patterns) between its drawing calls, and
// every handset of a run has a thread of its own: each picture is drawn under this lock.
std::mutex& pictureLock();

// A drawn surface as PNG file bytes; empty when cairo cannot encode it.
std::string pngOf(cairo_surface_t* surface);

// A row of RGB565 pixels (two bytes each, little-endian) drawn as a strip `height` rows high, as
// PNG file bytes; empty when drawing failed.
std::string rgb565StripPng(const std::vector<uint8_t>& pixels, int height);

}  // namespace station
