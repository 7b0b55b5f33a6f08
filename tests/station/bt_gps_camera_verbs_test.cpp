// The bt, gps and camera verbs: arguments -> request, reply bytes -> fields, the satellite poll,
// and the camera's saved bytes and picture.
#include <filesystem>
#include <fstream>
#include <png.h>

#include <gtest/gtest.h>

#include "station/catalogue.h"
#include "station/engine.h"
#include "tests/station/scripted_transport.h"

using namespace station;
using Bytes = std::vector<uint8_t>;

namespace {

namespace fs = std::filesystem;

struct Line {
    const CommandSpec* entry = nullptr;
    Args args;
};

Line parse(const std::vector<std::string>& words, std::string* why = nullptr) {
    Line l;
    size_t used = 0;
    l.entry = findCommand(words, &used);
    std::string error;
    if (l.entry == nullptr || !checkArgs(*l.entry, {words.begin() + static_cast<long>(used), words.end()}, &l.args, &error)) {
        if (why) *why = error;
        l.entry = nullptr;
    }
    return l;
}

struct VerbCase {
    std::vector<std::string> line;
    Bytes payload;  // sent with the verb's command
    Reply reply;
    bool ok;
    nlohmann::json value;  // null: no fields
    std::string text;      // the text for a person, or the error when !ok
};

void check(uint8_t cmd, const std::vector<VerbCase>& cases) {
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.line) line += w + " ";
        SCOPED_TRACE(line);
        Line l = parse(c.line);
        ASSERT_NE(l.entry, nullptr);
        Request req = l.entry->encode(l.args);
        EXPECT_EQ(req.cmd, cmd);
        EXPECT_EQ(req.payload, c.payload);
        Decoded d = l.entry->decode(l.args, c.reply);
        EXPECT_EQ(d.ok, c.ok) << d.error;
        EXPECT_EQ(c.ok ? d.text : d.error, c.text);
        EXPECT_EQ(d.value, c.value);
        if (d.value.is_object())
            for (auto it = d.value.begin(); it != d.value.end(); ++it) EXPECT_NE(findField(*l.entry, it.key()), nullptr);
    }
}

TEST(BtGpsCameraVerbs, Bluetooth) {
    check(15, {
                  {{"bt", "on"}, {1}, {0, {}}, true, nullptr, "Bluetooth enabling"},
                  {{"bt", "on"}, {1}, {-1, {}}, false, nullptr, "the Bluetooth stack could not be opened (result -1)"},
                  {{"bt", "scan"}, {2}, {0, {}}, true, {{"found", true}}, "a device found"},
                  {{"bt", "scan"}, {2}, {-1, {}}, false, {{"found", false}},
                   "no Bluetooth device found (result -1; is Bluetooth on?)"},
                  // Last byte first on the wire; shown as written on the device.
                  {{"bt", "first"}, {3}, {6, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}}, true,
                   {{"address", "00:11:22:33:44:55"}}, "first device 00:11:22:33:44:55"},
                  {{"bt", "first"}, {3}, {-1, {}}, false, nullptr,
                   "no device listed (result -1); scan first with \"bt scan\""},
                  {{"bt", "first"}, {3}, {6, {0x55, 0x44}}, false, nullptr, "the agent answered without a device address"},
                  {{"bt", "off"}, {4}, {0, {}}, true, nullptr, "Bluetooth off"},
              });
}

TEST(BtGpsCameraVerbs, Gps) {
    check(22, {
                  {{"gps", "open"}, {1}, {-1, {}}, false, nullptr,
                   "GPS open failed: no gps module, device or interface (result -1)"},
                  {{"gps", "start"}, {2}, {0, {}}, true, nullptr, "GPS started"},
                  {{"gps", "sats", "4"}, {3}, {1, {9}}, true, {{"satellites", 9}, {"enough", true}},
                   "9 satellites in view"},
                  {{"gps", "sats", "4"}, {3}, {1, {2}}, true, {{"satellites", 2}, {"enough", false}},
                   "2 satellites in view, waiting for 4"},
                  {{"gps", "sats", "4"}, {3}, {1, {}}, false, nullptr, "the agent answered without the satellite count"},
                  {{"gps", "stop"}, {4}, {0, {}}, true, nullptr, "GPS stopped and closed"},
              });
    std::string why;
    EXPECT_EQ(parse({"gps", "sats", "256"}, &why).entry, nullptr);
    EXPECT_EQ(why, "gps sats: N must be an integer from 0 to 255 (got \"256\")");
}

// Sensor 1's bars as the camera library draws them, 48 pixels each, RGB565 little-endian.
Bytes bars(std::vector<uint16_t> colours, int width = 48, size_t bytes = 768) {
    Bytes out;
    for (size_t i = 0; out.size() < bytes; ++i) {
        uint16_t c = colours[(i / width) % colours.size()];
        out.push_back(c & 0xff);
        out.push_back(c >> 8);
    }
    return out;
}
const std::vector<uint16_t> kSensor1 = {0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000, 0xFFFF};

std::string hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

TEST(BtGpsCameraVerbs, Camera) {
    Bytes pattern = bars(kSensor1);
    // 100 bytes of image (50 pixels: 48 white, 2 yellow), then zeros.
    Bytes shortImage = bars({0xFFFF, 0xFFE0}, 48, 100);
    shortImage.resize(768, 0);
    check(5, {
                 {{"camera", "sensor", "3"}, {4, 3}, {0, {}}, true, nullptr, "sensor 3 chosen"},
                 {{"camera", "on"}, {1, 0}, {-1, {}}, false, nullptr,
                  "no camera test mode: no camera library, or it refused (result -1)"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {768, pattern}, true,
                  {{"bars", "yellow cyan green magenta red blue black white"}, {"bar_count", 8}, {"image", hex(pattern)}},
                  "768 image bytes; 8 bars: yellow cyan green magenta red blue black white"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {768, shortImage}, true,
                  {{"bars", "white yellow black"}, {"bar_count", 3}, {"image", hex(shortImage)}},
                  "768 image bytes; 3 bars: white yellow black"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {-1, {}}, false, nullptr,
                  "no image (result -1); is the test mode on (\"camera on\")?"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {768, Bytes(10, 0)}, false, nullptr,
                  "the agent answered without the 768 image bytes"},
                 {{"camera", "off"}, {3, 0}, {0, {}}, true, nullptr, "camera test mode off"},
             });
    std::string why;
    EXPECT_EQ(parse({"camera", "fetch"}, &why).entry, nullptr);
    EXPECT_EQ(why, "camera fetch: missing argument -o (usage: camera fetch -o FILE.png)");
    EXPECT_EQ(parse({"camera", "fetch", "-x", "a.png"}, &why).entry, nullptr);
}

class CameraSave : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("camera-save-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CameraSave, BytesAndPictureGoIntoThePlansResults) {
    Line l = parse({"camera", "fetch", "-o", "../../elsewhere/pattern.png"});
    ASSERT_NE(l.entry, nullptr);
    ASSERT_TRUE(l.entry->save);
    Bytes pattern = bars(kSensor1);
    Decoded d = l.entry->decode(l.args, {768, pattern});
    std::vector<std::string> written;
    std::string why;
    ASSERT_TRUE(l.entry->save(l.args, d.value, dir_.string(), &written, &why)) << why;
    // Only the file name counts in a plan run: nothing leaves the results directory.
    EXPECT_EQ(written, (std::vector<std::string>{(dir_ / "pattern.bin").string(), (dir_ / "pattern.png").string()}));

    std::ifstream raw(dir_ / "pattern.bin", std::ios::binary);
    Bytes saved((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, pattern);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (dir_ / "pattern.png").c_str()), 0) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0) << image.message;
    EXPECT_EQ(image.width, 384u);
    EXPECT_EQ(image.height, 48u);
    auto at = [&](unsigned x, unsigned y) {
        const uint8_t* p = &rgb[(y * image.width + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(0, 0), (std::vector<int>{255, 255, 0}));    // yellow
    EXPECT_EQ(at(48, 47), (std::vector<int>{0, 255, 255}));  // cyan, on the last row too
    EXPECT_EQ(at(383, 20), (std::vector<int>{255, 255, 255}));
}

TEST_F(CameraSave, AnAnswerWithoutAnImageWritesNothing) {
    Line l = parse({"camera", "fetch", "-o", "x.png"});
    std::vector<std::string> written;
    std::string why;
    EXPECT_TRUE(l.entry->save(l.args, nullptr, dir_.string(), &written, &why));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(fs::is_empty(dir_));
}

// The entry's own rule polls the count until enough satellites are in view.
TEST(BtGpsCameraVerbs, SatellitesArePolledUntilEnough) {
    const CommandSpec* entry = parse({"gps", "sats", "4"}).entry;
    ASSERT_NE(entry, nullptr);
    ScriptedTransport link;
    link.setScript([](const fake::Request&, int n) {
        return fake::Answer{1, {static_cast<uint8_t>(n * 2)}};  // 0, 2, 4, ...
    });
    RunOutcome r = runEntry(*entry, parse({"gps", "sats", "4"}).args, link, defaultRunSpec(*entry, 1000));
    EXPECT_TRUE(r.passed) << r.why;
    EXPECT_EQ(r.tries, 3);
    EXPECT_EQ(r.last.value["satellites"], 4);
}

}  // namespace
