// The bt, gps and camera verbs: arguments -> request, reply bytes -> fields, the satellite poll,
// and the camera's bytes and picture.
#include <cairo.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/station/png_bytes.h"

#include "station/catalogue/catalogue.h"
#include "station/catalogue/engine.h"
#include "tests/station/scripted_transport.h"
#include "tests/support/verb_line.h"

using namespace station;
using Bytes = std::vector<uint8_t>;

namespace {

// A null entry means that the words were refused, so callers check it before they use args.
struct Line {
    const CommandSpec* entry = nullptr;
    Args args;
};

// `why` is written only on a refusal; after a line that parses it still holds whatever it held
// before.
Line parse(const std::vector<std::string>& words, std::string* why = nullptr) {
    VerbLine v = parseVerbLine(words);
    Line l;
    if (v.entry != nullptr && v.ok) {
        l.entry = v.entry;
        l.args = v.args;
    } else if (why) {
        *why = v.error;
    }
    return l;
}

// One row follows a verb both ways without a transport: `line` must encode to `payload`, and
// `reply` must decode to the rest. A null value means that the verb reports no fields, which
// differs from reporting false ones.
struct VerbCase {
    std::vector<std::string> line;
    Bytes payload;  // sent with the verb's command
    Reply reply;
    bool ok;
    nlohmann::json value;  // null: no fields
    std::string text;      // the text for a person, or the error when !ok
};

// All rows of a table share one command number, and the first payload byte tells the verbs apart.
// The words of the line are traced so that a failure names its row.
void check(uint8_t cmd, const std::vector<VerbCase>& cases) {
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.line) line += w + " ";
        SCOPED_TRACE(line);
        Line l = parse(c.line);
        // A line that does not parse ends the whole table here, since the entry is used right
        // after; the other checks let the next rows run.
        ASSERT_NE(l.entry, nullptr);
        Request req = l.entry->encode(l.args);
        EXPECT_EQ(req.cmd, cmd);
        EXPECT_EQ(req.payload, c.payload);
        Decoded d = l.entry->decode(l.args, c.reply);
        EXPECT_EQ(d.ok, c.ok) << d.error;
        EXPECT_EQ(c.ok ? d.text : d.error, c.text);
        EXPECT_EQ(d.value, c.value);
        if (d.value.is_object()) {
            // Every field a decoder produces must be declared in its catalogue entry, so a new key
            // that was not added there fails here.
            for (auto it = d.value.begin(); it != d.value.end(); ++it) EXPECT_NE(findField(*l.entry, it.key()), nullptr);
        }
    }
}

TEST(BtGpsCameraVerbs, Bluetooth) {
    // A scan that finds nothing is an error but still reports found as false. An address reply
    // needs its bytes as well as its result: a result of 6 with only 2 bytes is refused.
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
    // The number in "gps sats 4" is not sent: the payload is 3 alone, and the 4 is compared when
    // the reply is decoded. Too few satellites is therefore a successful answer with enough false,
    // which lets the count be asked again.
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
    // 256 is the first value above the range; the agent's count comes back in one byte and could
    // never reach it.
    EXPECT_EQ(parse({"gps", "sats", "256"}, &why).entry, nullptr);
    EXPECT_EQ(why, "gps sats: N must be an integer from 0 to 255 (got \"256\")");
}

// Sensor 1's bars as the camera library draws them, 48 pixels each, RGB565 little-endian.
Bytes bars(std::vector<uint16_t> colours, int width = 48, size_t bytes = 768) {
    Bytes out;
    for (size_t i = 0; out.size() < bytes; ++i) {
        // `i` counts pixels, not bytes: pixel 50 with a width of 48 gives 50 / 48 = 1, the second
        // colour. The default 768 bytes are 384 pixels, or 8 bars, and the colours start again if
        // there are more bars than colours.
        uint16_t c = colours[(i / width) % colours.size()];
        out.push_back(c & 0xff);
        out.push_back(c >> 8);
    }
    return out;
}
// RGB565 keeps 5 bits of red at the top, 6 of green and 5 of blue: 0xFFE0 has red and green full
// and blue empty, which is yellow.
const std::vector<uint16_t> kSensor1 = {0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000, 0xFFFF};

TEST(BtGpsCameraVerbs, Camera) {
    Bytes pattern = bars(kSensor1);
    // 100 bytes of image (50 pixels: 48 white, 2 yellow), then zeros.
    Bytes shortImage = bars({0xFFFF, 0xFFE0}, 48, 100);
    // The zeros are black pixels and are read as a third bar. The yellow bar counts although it is
    // only 2 pixels wide.
    shortImage.resize(768, 0);
    // The second payload byte is the sensor number when choosing one and 0 in the other requests.
    // A fetch needs all 768 bytes: a result of 768 with 10 bytes behind it is refused.
    check(5, {
                 {{"camera", "sensor", "3"}, {4, 3}, {0, {}}, true, nullptr, "sensor 3 chosen"},
                 {{"camera", "on"}, {1, 0}, {-1, {}}, false, nullptr,
                  "no camera test mode: no camera library, one that lacks an entry point, or it refused (result -1)"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {768, pattern}, true,
                  {{"bars", "yellow cyan green magenta red blue black white"}, {"bar_count", 8}},
                  "768 image bytes; 8 bars: yellow cyan green magenta red blue black white"},
                 {{"camera", "fetch", "-o", "a.png"}, {2, 0}, {768, shortImage}, true,
                  {{"bars", "white yellow black"}, {"bar_count", 3}},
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
    // -o names a file: "/" would write /.bin and /.png.
    for (const char* notAFile : {"/", "out/", ".", "..", "dir/..", ".png", "/tmp/.png"}) {
        // Refused while parsing, so no request is made for a picture that could not be saved.
        // "dir/.." still names a directory, and ".png" has nothing before its extension.
        EXPECT_EQ(parse({"camera", "fetch", "-o", notAFile}, &why).entry, nullptr) << notAFile;
        EXPECT_EQ(why, std::string("camera fetch: FILE.png must name a file (got \"") + notAFile + "\")") << notAFile;
    }
    EXPECT_NE(parse({"camera", "fetch", "-o", "out/strip.png"}, &why).entry, nullptr) << why;
}

// The fetch leaves the bytes as they came and a picture of them, under the name asked for.
TEST(BtGpsCameraVerbs, FetchLeavesTheBytesAndTheirPicture) {
    Line l = parse({"camera", "fetch", "-o", "out/pattern.png"});
    ASSERT_NE(l.entry, nullptr);
    Bytes pattern = bars(kSensor1);
    Decoded d = l.entry->decode(l.args, {768, pattern});
    ASSERT_EQ(d.files.size(), 2u);
    // The name asked for keeps its directory, and only the extension changes for the raw bytes.
    // Both files count as asked for, though one name was given.
    EXPECT_EQ(d.files[0].name, "out/pattern.bin");
    EXPECT_EQ(d.files[0].bytes, std::string(pattern.begin(), pattern.end()));
    EXPECT_EQ(d.files[1].name, "out/pattern.png");
    EXPECT_TRUE(d.files[0].asked && d.files[1].asked);

    cairo_surface_t* png = pngFromBytes(d.files[1].bytes);
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    // The 768 bytes are one row of 384 pixels of 2 bytes each; the picture repeats that row 48
    // times to make the bars visible.
    EXPECT_EQ(cairo_image_surface_get_width(png), 384);
    EXPECT_EQ(cairo_image_surface_get_height(png), 48);
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    // The mask drops the top byte, which holds alpha or nothing, so that only the colour is
    // compared.
    auto rgb = [&](int x, int y) { return *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x) & 0xffffff; };
    // The 5 and 6 bit values must be stretched to the full 255: shifting alone would turn 0xFFE0
    // into 0xf8fc00. The points checked are the first pixel, the first of the second bar, and one
    // in the last column, which is white.
    EXPECT_EQ(rgb(0, 0), 0xffff00u);    // yellow
    EXPECT_EQ(rgb(48, 47), 0x00ffffu);  // cyan, on the last row too
    EXPECT_EQ(rgb(383, 20), 0xffffffu);
    cairo_surface_destroy(png);

    // A failed reply leaves no files, so an earlier picture is not replaced by an empty one.
    EXPECT_TRUE(l.entry->decode(l.args, {-1, {}}).files.empty());
}

// The entry's own rule polls the count until enough satellites are in view.
TEST(BtGpsCameraVerbs, SatellitesArePolledUntilEnough) {
    const CommandSpec* entry = parse({"gps", "sats", "4"}).entry;
    ASSERT_NE(entry, nullptr);
    ScriptedTransport link;
    // `n` counts the requests from 0, so the third one is the first to reach the 4 asked for.
    link.setScript([](const fake::Request&, int n) {
        return fake::Answer{1, {static_cast<uint8_t>(n * 2)}};  // 0, 2, 4, ...
    });
    // The settings come from the entry itself, so this tests the polling rule that the catalogue
    // declares and not one made up here.
    RunOutcome r = runEntry(*entry, parse({"gps", "sats", "4"}).args, link, defaultRunSettings(*entry, 1000));
    EXPECT_TRUE(r.passed) << r.why;
    // Three tries for 0, 2 and 4 satellites: exactly 4 is enough, and the polling stops there. The
    // last reply is the one kept.
    EXPECT_EQ(r.tries, 3);
    EXPECT_EQ(r.last.value["satellites"], 4);
}

}  // namespace
