// PNG pictures of measurements, through libpng's simplified writer.
#include "station/picture.h"

#include <cstring>
#include <png.h>

namespace station {

// Turns one row of RGB565 pixels into an RGB buffer, repeating each colour down `height` rows, and
// has libpng write it to `path`. Red and blue scale from 0..31 and green from 0..63 to 0..255, so
// bytes 00 F8 make 0xF800, red 31, and come out as 255, 0, 0.
bool writeRgb565Strip(const std::string& path, const std::vector<uint8_t>& pixels, int height, std::string* error) {
    const size_t width = pixels.size() / 2;
    if (width == 0 || height <= 0) {
        *error = "no pixels to draw";
        return false;
    }
    std::vector<uint8_t> rgb(width * 3 * static_cast<size_t>(height));
    for (size_t x = 0; x < width; ++x) {
        uint16_t p = static_cast<uint16_t>(pixels[2 * x] | (pixels[2 * x + 1] << 8));
        uint8_t r = static_cast<uint8_t>(((p >> 11) & 0x1f) * 255 / 31);
        uint8_t g = static_cast<uint8_t>(((p >> 5) & 0x3f) * 255 / 63);
        uint8_t b = static_cast<uint8_t>((p & 0x1f) * 255 / 31);
        for (int y = 0; y < height; ++y) {
            uint8_t* out = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            out[0] = r;
            out[1] = g;
            out[2] = b;
        }
    }
    png_image image;
    // libpng expects a cleared struct with its version set. The row stride of 0 passed below means
    // tightly packed rows, which is how rgb is laid out.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
        *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace station
