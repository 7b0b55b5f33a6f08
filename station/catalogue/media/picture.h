// Measurements a person would rather look at, drawn as PNG pictures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace station {

// Every handset of a run draws on a thread of its own, all at once: each picture has a surface
// and a context of its own, and cairo guards the caches it shares (fonts, glyphs) itself. A
// station-wide lock here made 100 handsets' audio steps wait in turn, some 1.5 s each.

// A drawn surface as PNG file bytes; empty when cairo cannot encode it.
std::string pngOf(cairo_surface_t* surface);

// A row of RGB565 pixels (two bytes each, little-endian) drawn as a strip `height` rows high, as
// PNG file bytes; empty when drawing failed.
std::string rgb565StripPng(const std::vector<uint8_t>& pixels, int height);

}  // namespace station
