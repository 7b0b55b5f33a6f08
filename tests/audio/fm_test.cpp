// The FM test against the virtual handset's FM receiver module and audio system: the controls,
// the frequency and the routing in their records, and the station's tone on the headset loopback.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/fm.h"
#include "platform/audio.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/log_checks.h"
#include "vhandset/fm.h"

namespace {

namespace va = vhandset::audio;

// Sub-command 1 is followed by the frequency in kHz as three bytes, highest first: 0x0155CC is
// 87500 and 0x018D44 is 101700.
const std::vector<uint8_t> k87500 = {1, 0x01, 0x55, 0xCC};
const std::vector<uint8_t> k101700 = {1, 0x01, 0x8D, 0x44};
// These are record prefixes, and each test appends the status it expects: 0 for a change that was
// made, -38 for disconnecting an output that was not connected. Device 0x1000000 is the FM headset
// output.
const std::string kOff16 = "setDeviceConnectionState 0x1000000 0 \"\" -> ";
const std::string kOff32 = "setDeviceConnectionState 0x2000000 0 \"\" -> ";
const std::string kOn16 = "setDeviceConnectionState 0x1000000 1 \"\" -> ";

class FmTest : public AudioTest {
protected:
    // A test may end with the radio still playing, so it is stopped and closed here. Both come
    // before the base class's teardown, while the virtual handset that they act on is still set
    // up.
    void TearDown() override {
        fmStop();
        fmClose();
        AudioTest::TearDown();
    }
    // Sends one request through the handler. FM requests answer with the result alone, so each
    // call also checks that the first byte of the response area was left unwritten.
    static int fm(const std::vector<uint8_t>& payload) {
        HandlerCall c = callHandler(testFM, payload);
        EXPECT_EQ(c.area[0], kUnwritten);
        return c.result;
    }
    static std::vector<std::string> receiver() { return vhandset::records("fm"); }
    static std::vector<std::string> routing() { return vhandset::records("audio_routing"); }
    static bool fmHeadsetConnected() {
        auto d = va::connectedDevices();
        return std::find(d.begin(), d.end(), AUDIO_DEVICE_OUT_FM_HEADSET) != d.end();
    }
};

TEST_F(FmTest, PlayTunesTheFrequencyBytesAndRoutesTheHeadset) {
    EXPECT_EQ(fm(k87500), 0);
    // Each record pairs a time in milliseconds with its text. Entries 2 and 3 are the two
    // setControl calls, whose spacing is checked below.
    auto timed = vhandset::timedRecords("fm");
    std::vector<std::string> texts;
    for (const auto& t : timed) texts.push_back(t.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"module loaded", "open fm", "setControl 0x8000004 1",
                                               "setControl 0x980905 12", "tune 87500"}));
    ASSERT_EQ(timed.size(), 5u);
    EXPECT_GE(timed[3].first - timed[2].first, 20);  // the pause between the two controls
    EXPECT_LT(timed[3].first - timed[2].first, 500);
    // Both FM outputs disconnected at open (neither was connected), the headset connected at play.
    EXPECT_EQ(routing(), (std::vector<std::string>{kOff32 + "-38", kOff16 + "-38", kOn16 + "0"}));
    // Playing the radio also installs the agent's permission service, which takes the name because
    // nobody holds it yet.
    EXPECT_EQ(vhandset::records("binder"),
              (std::vector<std::string>{"checkService permission -> none", "addService permission allowIsolated=0 -> 0"}));
    EXPECT_TRUE(fmHeadsetConnected());
    EXPECT_EQ(vhandset::fm::receiverTone(), 1000);
    EXPECT_TRUE(logged("data[0] = 1"));
}

TEST_F(FmTest, ASecondPlayRetunesWithoutASecondLoad) {
    ASSERT_EQ(fm(k87500), 0);
    EXPECT_EQ(fm(k101700), 0);
    EXPECT_EQ(countLog("fmOpen(): already opened."), 1);
    EXPECT_EQ(receiver(), (std::vector<std::string>{"module loaded", "open fm", "setControl 0x8000004 1",
                                                    "setControl 0x980905 12", "tune 87500", "setControl 0x8000004 1",
                                                    "setControl 0x980905 12", "tune 101700"}));
    // The module is loaded once although two plays were requested: the second finds the radio
    // open, sets both controls again and tunes the new frequency.
    EXPECT_EQ(vhandset::records("hw_modules"), std::vector<std::string>{"load /system/lib/hw/fm.default.so"});
    // The running route is taken down and made again: the policy refuses a second connect.
    EXPECT_EQ(routing(), (std::vector<std::string>{kOff32 + "-38", kOff16 + "-38", kOn16 + "0", kOff16 + "0",
                                                   kOn16 + "0"}));
    EXPECT_EQ(vhandset::fm::receiverTone(), 1500);
}

TEST_F(FmTest, StopSwitchesOffClosesAndUnloads) {
    ASSERT_EQ(fm(k87500), 0);
    EXPECT_EQ(fm({2}), 0);
    std::vector<std::string> r = receiver();
    // The first five records belong to the play. What follows must be in this order, since the
    // device has to be closed before the module that holds its code is unloaded.
    EXPECT_EQ(std::vector<std::string>(r.begin() + 5, r.end()),
              (std::vector<std::string>{"setControl 0x8000004 0", "close", "module unloaded"}));
    EXPECT_EQ(routing().back(), kOff16 + "0");
    EXPECT_FALSE(fmHeadsetConnected());
    EXPECT_EQ(vhandset::fm::receiverTone(), 0);

    // Closed: the next play loads the module again.
    EXPECT_EQ(fm(k87500), 0);
    EXPECT_EQ(countLog("fmOpen(): already opened."), 0);
    // One load for each play, the second after the stop had unloaded the module.
    EXPECT_EQ(vhandset::records("hw_modules").size(), 2u);
}

TEST_F(FmTest, StopWithoutPlayAndOtherSubCommandsTouchNothing) {
    // Only sub-command 1 needs the frequency bytes, so these one-byte payloads are accepted. A
    // stop with nothing open answers 0, just as the unknown values do.
    for (const auto& payload : std::vector<std::vector<uint8_t>>{{2}, {0}, {3}, {255}}) EXPECT_EQ(fm(payload), 0);
    EXPECT_TRUE(receiver().empty());
    EXPECT_TRUE(routing().empty());
    EXPECT_TRUE(vhandset::records("hw_modules").empty());
}

TEST_F(FmTest, ShortPayloadsAreRefused) {
    EXPECT_EQ(fm({}), -1);
    EXPECT_EQ(fm({1, 0x01, 0x55}), -1);
    EXPECT_TRUE(logged("testFM(): short payload: 3 bytes, need 4"));
    EXPECT_TRUE(receiver().empty());
}

TEST_F(FmTest, NoModuleOrARefusedOpenLeavesNothingLoaded) {
    ASSERT_TRUE(vhandset::writeFile("/virtual/fm", "open_error 19\n"));
    EXPECT_EQ(fm(k87500), -1);
    EXPECT_TRUE(logged("fmOpen(): open err = -19!"));
    // A device that refuses to open must not leave its module behind. Routing stays empty because
    // the FM outputs are taken down only after the open has succeeded.
    EXPECT_EQ(receiver(), (std::vector<std::string>{"module loaded", "open fm: error -19", "module unloaded"}));
    EXPECT_TRUE(routing().empty());

    // With the file gone the look-up itself fails with -2, so no receiver record is added and the
    // count stays at the three from the first attempt.
    std::filesystem::remove(root_ + "/system/lib/hw/fm.default.so");
    EXPECT_EQ(fm(k87500), -1);
    EXPECT_TRUE(logged("fmOpen(): hw_get_module: err = -2"));
    EXPECT_EQ(fm({2}), 0);  // nothing to stop or unload
    EXPECT_EQ(receiver().size(), 3u);
}

TEST_F(FmTest, ATuneFailureKeepsTheRadioOpenUntilStop) {
    // The station is kept in the configuration so that a tone of 0 below proves the failed tune,
    // not a frequency without a station.
    ASSERT_TRUE(vhandset::writeFile("/virtual/fm", "station 87500 1000\ntune_error 5\n"));
    EXPECT_EQ(fm(k87500), -1);
    EXPECT_TRUE(logged("fmPlay(): ioctl error: Input/output error"));
    EXPECT_EQ(receiver().back(), "tune 87500 failed: errno 5");
    EXPECT_FALSE(fmHeadsetConnected());
    EXPECT_EQ(vhandset::fm::receiverTone(), 0);

    EXPECT_EQ(fm({2}), 0);
    std::vector<std::string> r = receiver();
    // The failed play left the device open and the module loaded, so the stop still has to go
    // through the full shutdown.
    EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()),
              (std::vector<std::string>{"setControl 0x8000004 0", "close", "module unloaded"}));
}

TEST_F(FmTest, AHeadsetOutputThatWillNotConnectAnswersMinusThree) {
    ASSERT_EQ(fmOpen(), 0);
    // Someone else has connected the FM headset output since the open took it down.
    ASSERT_EQ(android::AudioSystem::setDeviceConnectionState(AUDIO_DEVICE_OUT_FM_HEADSET,
                                                             AUDIO_POLICY_DEVICE_STATE_AVAILABLE, ""),
              0);
    // The play tunes first and connects the output afterwards, which is why the receiver stays
    // tuned when -3 comes back. The connect is refused because the output is already connected,
    // and this play had no route of its own to take down first.
    EXPECT_EQ(fmPlay(87500), -3);
    EXPECT_TRUE(logged("fmPlay(): out to fm headset error!"));
    EXPECT_EQ(receiver().back(), "tune 87500");  // still tuned
}

TEST_F(FmTest, ADeviceWithoutCloseIsUnloadedAllTheSame) {
    // The virtual device now offers no close function. The stop must skip that call and still
    // unload the module, so no "close" record stands between the last control and the unload.
    ASSERT_TRUE(vhandset::writeFile("/virtual/fm", "station 87500 1000\nno_close\n"));
    ASSERT_EQ(fm(k87500), 0);
    EXPECT_EQ(fm({2}), 0);
    std::vector<std::string> r = receiver();
    EXPECT_EQ(r[1], "open fm (no close)");
    EXPECT_EQ(std::vector<std::string>(r.end() - 2, r.end()),
              (std::vector<std::string>{"setControl 0x8000004 0", "module unloaded"}));
}

// The station hears the radio through the headset loopback: the tone of the tuned station while
// it plays, the microphone's hiss once it is stopped.
TEST_F(FmTest, TheHeadsetLoopbackCarriesTheStationsTone) {
    // Records from the headset, reads four pieces and joins them before counting, so that a
    // crossing between two pieces is not lost. It returns the number of zero crossings and stores
    // the largest amplitude in peak.
    auto crossingsAndPeak = [](int* peak) {
        EXPECT_EQ(audioIn(1, 1).result, 0);
        std::vector<int16_t> s;
        for (uint8_t index = 0; index < 4; ++index) {
            auto call = audioIn(1, 3, index);
            EXPECT_EQ(call.result, 400);
            // Two bytes make a sample, low byte first: 0x34 then 0x12 gives 0x1234. The condition
            // i + 1 < size keeps an odd last byte from being read as half a sample.
            for (size_t i = 0; i + 1 < call.bytes.size(); i += 2)
                s.push_back(static_cast<int16_t>(call.bytes[i] | (call.bytes[i + 1] << 8)));
        }
        EXPECT_EQ(audioIn(1, 2).result, 0);
        int crossings = 0;
        *peak = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            *peak = std::max(*peak, std::abs(static_cast<int>(s[i])));
            // Zero counts as positive, so the samples -5, 0, 5 make one crossing and not two.
            if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        }
        return crossings;
    };
    ASSERT_EQ(fm(k101700), 0);  // 1500 Hz
    int peak = 0;
    int crossings = crossingsAndPeak(&peak);
    EXPECT_GE(crossings, 145);  // 50 ms of 1500 Hz cross zero about 150 times
    EXPECT_LE(crossings, 155);
    EXPECT_GT(peak, 1000);

    ASSERT_EQ(fm({2}), 0);
    // The crossing count is ignored here, as noise changes sign at random; the small peak is what
    // shows that the station's tone is gone.
    crossingsAndPeak(&peak);
    EXPECT_LE(peak, 24);  // the hiss alone
}

}  // namespace
