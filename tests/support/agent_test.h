// A fresh virtual handset and the agent's module state as at process start, for the agent's unit
// tests: a test binary run by hand (all cases in one process) behaves as under ctest.
#pragma once
#include <cstring>

#include "audio/audio_in.h"
#include "core/dispatcher.h"
#include "core/trace.h"
#include "devices/camera.h"
#include "driver/test_driver.h"
#include "input/keypad.h"
#include "tests/support/handset_test.h"
#include "wireless/bluetooth.h"
#include "wireless/gps.h"

class AgentTest : public HandsetTest {
protected:
    void SetUp() override {
        HandsetTest::SetUp();
        resetAgentState();
    }
    void TearDown() override {
        resetAgentState();  // no descriptor or thread of this case reaches into the next one
        HandsetTest::TearDown();
    }
    static void resetAgentState() {
        inputReset_for_testing();
        drvReset_for_testing();
        btReset_for_testing();
        gpsReset_for_testing();
        camReset_for_testing();
        audRcrderReset_for_testing();
        traceReset_for_testing();
        std::memset(commandTable, 0, sizeof commandTable);
    }
};
