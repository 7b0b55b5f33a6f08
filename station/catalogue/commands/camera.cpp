// Station verbs of the MIPI camera test (command 5): choose the sensor, enter the test mode,
// fetch the first 768 bytes of an image (kept, and drawn as a PNG), leave the test mode.
#include <string>

#include "station/catalogue/catalogue.h"
#include "station/catalogue/media/picture.h"

namespace station {
namespace {

constexpr uint8_t SUB_ENTER = 1;
constexpr uint8_t SUB_FETCH = 2;
constexpr uint8_t SUB_LEAVE = 3;
constexpr uint8_t SUB_SENSOR = 4;
constexpr uint8_t NO_ARG = 0;
constexpr long SENSOR_MAX = 255;
constexpr size_t IMAGE_BYTES = 768;  // the first 384 pixels of row 0, RGB565 little-endian
constexpr int STRIP_HEIGHT = 48;
constexpr const char* PICTURE_SUFFIX = ".png";
constexpr const char* RAW_SUFFIX = ".bin";
constexpr const char* LIBRARY_CHOSEN = "loadlibrary_camera_so(): path =";
constexpr const char* DEFAULT_LIBRARY = "camera.default.so";

// The test pattern's colours: each channel either off or on.
const char* const kColourNames[8] = {"black", "blue", "green", "cyan", "red", "magenta", "yellow", "white"};

const char* colourOf(uint16_t pixel) {
    int r = ((pixel >> 11) & 0x1f) >= 16, g = ((pixel >> 5) & 0x3f) >= 32, b = (pixel & 0x1f) >= 16;
    return kColourNames[r << 2 | g << 1 | b];
}

Request encodeCameraSensor(const Args& a) { return {CMD_CAMERA, {SUB_SENSOR, static_cast<uint8_t>(a.ints.at(0))}}; }

Decoded decodeCameraSensor(const Args& a, const Reply& reply) {
    return zeroOrFail(reply, "sensor " + std::to_string(a.ints.at(0)) + " chosen", "choosing the sensor failed");
}
// The agent logs the library its search chose; it says nothing more when dlopen or an entry
// point fails. A variant's library was found readable, so the fault is in it; the default path
// is also where a search that found nothing ends.
Decoded decodeCameraOn(const Args&, const Reply& reply) {
    std::string chosen;
    for (const auto& line : reply.agentDebug)
        if (line.rfind(LIBRARY_CHOSEN, 0) == 0) chosen = line.substr(std::char_traits<char>::length(LIBRARY_CHOSEN));
    std::string why = "no camera test mode: no camera library, one that lacks an entry point, or it refused";
    if (!chosen.empty() && chosen.find(DEFAULT_LIBRARY) == std::string::npos)
        why = "no camera test mode: the camera library " + chosen +
              " was found, but it lacks an entry point (virelkan_set_testmode, virelkan_cam_from_buf, "
              "virelkan_close_testmode) or refused the test mode";
    else if (!chosen.empty())
        why = "no camera test mode: no variant's camera library was found, and " + chosen +
              " is missing, lacks an entry point or refused";
    return zeroOrFail(reply, "camera test mode on", why);
}
Decoded decodeCameraOff(const Args&, const Reply& reply) {
    return zeroOrFail(reply, "camera test mode off", "leaving the camera test mode failed");
}

// The bars are the runs of one colour along the strip, in order.
Decoded decodeFetch(const Args& a, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (!d.ok) {
        d.error = "no image (result " + std::to_string(reply.result) + "); is the test mode on (\"camera on\")?";
        return d;
    }
    if (!needBytes(d, reply, IMAGE_BYTES, "the 768 image bytes")) return d;
    std::vector<uint8_t> image(reply.data.begin(), reply.data.begin() + IMAGE_BYTES);
    std::string bars;
    int count = 0;
    const char* last = nullptr;
    for (size_t i = 0; i < IMAGE_BYTES; i += 2) {
        const char* c = colourOf(static_cast<uint16_t>(image[i] | (image[i + 1] << 8)));
        if (c == last) continue;
        bars += (bars.empty() ? "" : " ") + std::string(c);
        ++count;
        last = c;
    }
    d.value = {{"bars", bars}, {"bar_count", count}};
    d.text = "768 image bytes; " + std::to_string(count) + " bars: " + bars;
    // The bytes as they came, and the picture: FILE.bin and FILE.png.
    std::string stem = a.words.at(1);
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, PICTURE_SUFFIX) == 0) stem.resize(stem.size() - 4);
    d.files.push_back({stem + RAW_SUFFIX, std::string(image.begin(), image.end()), true});
    std::string png = rgb565StripPng(image, STRIP_HEIGHT);
    if (!png.empty()) d.files.push_back({stem + PICTURE_SUFFIX, png, true});
    return d;
}

}  // namespace

void addCameraCommands(std::vector<CommandSpec>& out) {
    out.push_back({"camera sensor", {{"N", {}, 0, SENSOR_MAX}}, "choose camera sensor N for the test mode (cmd 5, 04 N)",
                   encodeCameraSensor, decodeCameraSensor, {}, std::nullopt});
    out.push_back({"camera on", {}, "load the camera library and enter its test mode, 640x480 (cmd 5, 01)",
                   fixedRequest(CMD_CAMERA, {SUB_ENTER, NO_ARG}), decodeCameraOn, {}, std::nullopt});
    ArgSpec dashO{"-o", {"-o"}};
    ArgSpec file{"FILE.png", {}, 0, 0, false, false, 0, {}, true};
    out.push_back({"camera fetch", {dashO, file},
                   "fetch an image; its first 768 bytes go to FILE.bin and are drawn in FILE.png (cmd 5, 02): "
                   "bars (the colours along the strip), bar_count",
                   fixedRequest(CMD_CAMERA, {SUB_FETCH, NO_ARG}, {IMAGE_BYTES}), decodeFetch,
                   {{"bars", FieldType::Text, ""}, {"bar_count", FieldType::Integer, ""}}, std::nullopt});
    out.push_back({"camera off", {}, "leave the camera test mode; the sensor goes back to 0 (cmd 5, 03)",
                   fixedRequest(CMD_CAMERA, {SUB_LEAVE, NO_ARG}), decodeCameraOff, {}, std::nullopt});
}

}  // namespace station
