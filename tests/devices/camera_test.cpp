// The MIPI camera test: the library search, the three entry points, and the image answered.
#include <filesystem>
#include <string>
#include <vector>

#include "devices/camera.h"
#include "tests/support/agent_test.h"
#include "tests/support/frame.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "vhandset/camera.h"

namespace {

namespace fs = std::filesystem;
namespace cam = vhandset::camera;

// Requests of a sub-command and an argument byte go to testmipiCamParal, and the answer is
// compared with pixels computed by the virtual handset's own pattern function. Sub-command 4
// selects the sensor, 1 loads the library and enters the test mode, 2 fetches an image and 3
// leaves again, so the order of calls matters and the selected sensor carries over between them.
// The camera and dlopen records show what really reached the library. Faults are set up before the
// enter, through a control file, a replaced library or other properties.
constexpr const char* kLibrary = "/system/lib/hw/camera.vexo.so";

class CameraTest : public AgentTest {
protected:
    // The function shares its name with the namespace alias. cam:: still finds the namespace,
    // because a lookup in front of :: ignores functions.
    static HandlerCall cam(uint8_t sub, uint8_t arg = 0) { return callHandler(testmipiCamParal, {sub, arg}); }
    static std::vector<std::string> calls() { return vhandset::records("camera"); }
    // ASSERT_TRUE returns from the function it stands in, which must therefore be void. After a
    // failure here the calling test still goes on.
    static void control(const std::string& lines) { ASSERT_TRUE(vhandset::writeFile(cam::CONTROL_FILE, lines)); }
    // Puts one of the libraries that lack an entry point in place of the handset's own.
    static void replaceLibrary(const char* faultLibrary) {
        // The handset's own library is already there, and without overwrite_existing the copy
        // would fail. It has to happen before the first enter, which loads the library.
        fs::copy_file(vhandset::hostPath((std::string("/virtual/camera_libs/") + faultLibrary).c_str()),
                      vhandset::hostPath(kLibrary), fs::copy_options::overwrite_existing);
    }
};

// The first 768 bytes of sensor's frame: the first 384 pixels of row 0, after validBytes the filler.
std::vector<uint8_t> pattern(int sensor, int validBytes = CAM_RSP_SIZE, uint8_t after = 0) {
    // The whole answer starts as filler and the loop overwrites the first validBytes of it, so
    // validBytes must not exceed CAM_RSP_SIZE. With 100, the first 50 pixels are real and 668
    // bytes of filler follow.
    std::vector<uint8_t> out(CAM_RSP_SIZE, after);
    for (int i = 0; i < validBytes; ++i) {
        uint16_t pixel = cam::pixelAt(sensor, i / 2);
        // Pixels are stored low byte first: 0xFFE0 becomes 0xE0, then 0xFF.
        out[i] = i % 2 == 0 ? pixel & 0xff : pixel >> 8;
    }
    return out;
}

TEST_F(CameraTest, SensorEnterFetchLeave) {
    // The sensor is chosen before the enter, because the enter passes it to the library as the
    // fourth number of the set_testmode record.
    EXPECT_EQ(cam(4, 1).result, 0);
    EXPECT_EQ(cam(1).result, 0);
    HandlerCall fetch = cam(2);
    // The checks below index into the bytes, so a wrong length has to end the test here.
    ASSERT_EQ(fetch.result, 768);
    EXPECT_EQ(fetch.bytes, pattern(1));
    // Sensor 1 starts on yellow; its second bar (pixel 48) is cyan.
    EXPECT_EQ(std::vector<uint8_t>(fetch.bytes.begin(), fetch.bytes.begin() + 2), (std::vector<uint8_t>{0xE0, 0xFF}));
    // Two bytes per pixel put pixel 48 at byte 96; the bytes 0xFF, 0x07 are the pixel 0x07FF.
    EXPECT_EQ(std::vector<uint8_t>(fetch.bytes.begin() + 96, fetch.bytes.begin() + 98), (std::vector<uint8_t>{0xFF, 0x07}));
    // The response area is larger than the answer, and the first byte after the 768 must stay
    // untouched.
    EXPECT_EQ(fetch.area[768], kUnwritten);
    EXPECT_EQ(cam(3).result, 0);
    EXPECT_EQ(cam(1).result, 0);  // leaving reset the sensor to 0

    // 614400 is 640 * 480 pixels of 2 bytes. The second set_testmode carries sensor 0, which
    // proves the reset on leaving.
    EXPECT_EQ(calls(), (std::vector<std::string>{"camera set_testmode 12 4 0 1 640 480", "camera cam_from_buf 614400",
                                                 "camera image 614400", "camera close_testmode",
                                                 "camera set_testmode 12 4 0 0 640 480"}));
    // Two enters give two loads; the fetch and the leave load nothing.
    EXPECT_EQ(vhandset::records("dlopen"), (std::vector<std::string>{kLibrary, kLibrary}));
    EXPECT_TRUE(logged(std::string("loadlibrary_camera_so(): path =") + kLibrary));
    // The line is logged before the request takes effect: selecting sensor 1 still shows
    // sensor_id=0, and the later fetch shows 1.
    EXPECT_TRUE(logged("testmipiCamParal  data[0] = 4, data[1] = 1,  rsp_size =2048, sensor_id=0 "));
    EXPECT_TRUE(logged("testmipiCamParal  data[0] = 2, data[1] = 0,  rsp_size =2048, sensor_id=1 "));
    EXPECT_TRUE(logged("testmipiCamParal  rec_image_size = 614400"));
}

TEST_F(CameraTest, FetchAndLeaveBeforeEnterCallNothing) {
    EXPECT_EQ(cam(2).result, -1);
    EXPECT_EQ(cam(3).result, -1);
    // Sub-commands without a job, here 0 and 9, answer 0 and leave the library alone.
    EXPECT_EQ(cam(0).result, 0);
    EXPECT_EQ(cam(9).result, 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(vhandset::records("dlopen").empty());
    EXPECT_TRUE(logged("testmipiCamParal  rec_image_size = 0"));
}

TEST_F(CameraTest, CommandsFiveAndSixAnswerTheSame) {
    test_Init();
    // Only command 5 enters the test mode. The fetch through command 6 succeeds on that same
    // state, so the two commands share it.
    ASSERT_EQ(dispatch(testFrame(5, {1, 0})).result, 0);
    Dispatched five = dispatch(testFrame(5, {2, 0}));
    Dispatched six = dispatch(testFrame(6, {2, 0}));
    ASSERT_EQ(five.result, 768);
    EXPECT_EQ(six.result, five.result);
    EXPECT_EQ(six.rsp, five.rsp);
    EXPECT_EQ(five.rsp, pattern(0));
}

struct FetchCase {
    const char* name;
    // Written to the control file before the enter.
    const char* control;
    int enter, fetch;
    std::vector<uint8_t> image;  // when fetch answers 768
    // The end of the logged size line, which gives the size the library reported and not the
    // length of the answer.
    const char* sizeLine;
};
// googletest finds this by the argument's namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class CameraFetch : public CameraTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(CameraFetch, Answer) {
    const FetchCase& c = GetParam();
    control(c.control);
    EXPECT_EQ(cam(1).result, c.enter);
    HandlerCall fetch = cam(2);
    EXPECT_EQ(fetch.result, c.fetch);
    if (c.fetch == 768) {
        EXPECT_EQ(fetch.bytes, c.image);
    } else {
        // A refused fetch must leave the whole response area untouched, not just report -1.
        EXPECT_EQ(fetch.area, std::vector<uint8_t>(kResponseArea, kUnwritten));
    }
    EXPECT_TRUE(logged(std::string("testmipiCamParal  rec_image_size = ") + c.sizeLine));
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CameraFetch,
    ::testing::Values(
        // The answer is the buffer's first 768 bytes whatever size the library reported: after a
        // 100-byte image, what the library left there.
        FetchCase{"short_image", "short_image 100\n", 0, 768, pattern(0, 100, cam::STALE_BYTE), "100"},
        FetchCase{"zero_image_size", "short_image 0\n", 0, 768, pattern(0, 0, cam::STALE_BYTE), "0"},
        // A library that places the image but stores no size: the image is answered all the same.
        FetchCase{"size_not_reported", "no_size 1\n", 0, 768, pattern(0), "0"},
        // The image in the library's own buffer: answered from there; only ours is freed.
        FetchCase{"library_buffer", "own_buffer 1\n", 0, 768, pattern(0), "614400"},
        FetchCase{"fetch_fails", "from_buf_fail 1\n", 0, -1, {}, "0"},
        // Not in test mode: the library refuses the fetch.
        FetchCase{"enter_fails", "set_testmode_fail 1\n", -1, -1, {}, "0"},
        FetchCase{"no_such_sensor", "sensors 0\n", -1, -1, {}, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, LibraryWithoutSetTestModeIsRefused) {
    replaceLibrary("camera.no_set_testmode.so");
    EXPECT_EQ(loadlibrary_camera_so(), -1);
    // Without the entry point that starts the test mode the handle is not kept, and all three
    // requests below are refused.
    EXPECT_EQ(camLibHandle, nullptr);
    EXPECT_EQ(cam(1).result, -1);
    EXPECT_EQ(cam(2).result, -1);
    EXPECT_EQ(cam(3).result, -1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(CameraTest, LibraryWithoutFetchStillEntersAndLeaves) {
    replaceLibrary("camera.no_from_buf.so");
    // The load reports -1 here too, yet the enter below works. The result alone therefore does not
    // tell whether the library can be used.
    EXPECT_EQ(loadlibrary_camera_so(), -1);
    EXPECT_EQ(cam(1).result, 0);
    EXPECT_EQ(cam(2).result, -1);
    EXPECT_EQ(cam(3).result, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"camera set_testmode 12 4 0 0 640 480", "camera close_testmode"}));
}

TEST_F(CameraTest, LibraryWithoutCloseEntersAndFetches) {
    replaceLibrary("camera.no_close_testmode.so");
    EXPECT_EQ(cam(1).result, 0);
    EXPECT_EQ(cam(2).result, 768);
    EXPECT_EQ(cam(3).result, -1);
    EXPECT_EQ(cam(4, 1).result, 0);
    EXPECT_EQ(camSensorId, 1);  // nothing left the test mode, so the sensor stays
}

// The search: per variant property, /vendor/lib/hw before /system/lib/hw; then the default
// library, likewise. The decoy /vendor/lib/hw/camera.vx68.so is for the third property.
struct SearchCase {
    const char* name;
    const char* props;                     // the handset's default.prop
    std::vector<const char*> libraries;    // camera libraries installed (all others removed)
    const char* path;                      // where the search ends
    int enter;                             // sub-command 1
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class CameraSearch : public CameraTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(CameraSearch, Path) {
    const SearchCase& c = GetParam();
    const std::string built = root_ + "/camera.built.so";
    // A working library is set aside first, because the loop below removes it along with the
    // others. Each library of the case is then a copy of this one.
    fs::copy_file(vhandset::hostPath(kLibrary), built);
    // Only names that begin with "camera." are removed, so modules of other kinds in these
    // directories stay.
    for (const char* dir : {"/system/lib/hw", "/vendor/lib/hw"})
        for (const auto& e : fs::directory_iterator(vhandset::hostPath(dir)))
            if (e.path().filename().string().rfind("camera.", 0) == 0) fs::remove(e.path());
    for (const char* lib : c.libraries) fs::copy_file(built, vhandset::hostPath(lib));
    ASSERT_TRUE(vhandset::writeFile("/default.prop", c.props));

    char path[CAM_LIB_PATH_SIZE];
    // The search answers 0 even when the default library it ends on does not exist. That case
    // shows up only when the enter tries to load it.
    EXPECT_EQ(camFindLibrary(path, sizeof path), 0);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(cam(1).result, c.enter);
    // Exactly one load is expected: after a failed one, no other candidate is tried.
    EXPECT_EQ(vhandset::records("dlopen"),
              (std::vector<std::string>{std::string(c.path) + (c.enter == 0 ? "" : " failed")}));
}

// Several cases install two libraries to fix the order. In variant_before_default the variant in
// /system wins over the default in /vendor, so the directory order counts only within one name.
INSTANTIATE_TEST_SUITE_P(
    Camera, CameraSearch,
    ::testing::Values(
        SearchCase{"board_in_system", "ro.product.board=xyz\n", {"/system/lib/hw/camera.xyz.so"},
                   "/system/lib/hw/camera.xyz.so", 0},
        SearchCase{"vendor_before_system", "ro.hardware=vexo\n",
                   {"/system/lib/hw/camera.vexo.so", "/vendor/lib/hw/camera.vexo.so"},
                   "/vendor/lib/hw/camera.vexo.so", 0},
        SearchCase{"earlier_property_first", "ro.hardware=vexo\nro.board.platform=vx68\n",
                   {"/system/lib/hw/camera.vexo.so", "/vendor/lib/hw/camera.vx68.so"},
                   "/system/lib/hw/camera.vexo.so", 0},
        SearchCase{"arch_last", "ro.hardware=nope\nro.arch=arm\n", {"/system/lib/hw/camera.arm.so"},
                   "/system/lib/hw/camera.arm.so", 0},
        SearchCase{"variant_before_default", "ro.hardware=vexo\n",
                   {"/vendor/lib/hw/camera.default.so", "/system/lib/hw/camera.vexo.so"},
                   "/system/lib/hw/camera.vexo.so", 0},
        SearchCase{"default_in_vendor", "ro.hardware=nope\n",
                   {"/vendor/lib/hw/camera.default.so", "/system/lib/hw/camera.default.so"},
                   "/vendor/lib/hw/camera.default.so", 0},
        SearchCase{"nothing_set_default_missing", "", {}, "/system/lib/hw/camera.default.so", -1},
        SearchCase{"nothing_set_default_present", "", {"/system/lib/hw/camera.default.so"},
                   "/system/lib/hw/camera.default.so", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, DefaultHandsetTakesItsVariantNotTheDecoy) {
    char path[CAM_LIB_PATH_SIZE];
    EXPECT_EQ(camFindLibrary(path, sizeof path), 0);
    EXPECT_STREQ(path, kLibrary);
    // A null buffer is answered with 1, unlike the 0 of a finished search.
    EXPECT_EQ(camFindLibrary(nullptr, CAM_LIB_PATH_SIZE), 1);

    // Without its own library the handset falls back on the other board's, which cannot start.
    ASSERT_EQ(std::remove(vhandset::hostPath(kLibrary).c_str()), 0);
    EXPECT_EQ(cam(1).result, -1);
    EXPECT_EQ(vhandset::records("dlopen"), (std::vector<std::string>{"/vendor/lib/hw/camera.vx68.so"}));
    // The decoy was loaded and asked, so the -1 comes from its set_testmode and not from a failed
    // load.
    EXPECT_EQ(calls(), (std::vector<std::string>{"decoy set_testmode 12 4 0 0 640 480"}));
}

}  // namespace
