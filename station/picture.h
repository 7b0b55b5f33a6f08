// Measurements a person would rather look at, drawn as PNG pictures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace station {

// Draws a row of RGB565 pixels (two bytes each, little-endian) as a strip `height` rows high.
bool writeRgb565Strip(const std::string& path, const std::vector<uint8_t>& pixels, int height, std::string* error);

}  // namespace station
