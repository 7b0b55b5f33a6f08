// Measurements a person would rather look at, drawn as PNG pictures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace station {

// A row of RGB565 pixels (two bytes each, little-endian) drawn as a strip `height` rows high, as
// PNG file bytes; empty when drawing failed.
std::string rgb565StripPng(const std::vector<uint8_t>& pixels, int height);

}  // namespace station
