// A fresh handset with the WiFi test's handler at hand, and waits on what its threads log.
#pragma once
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vhandset/wifi.h"
#include "tests/support/log_checks.h"
#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "tests/support/wait_for.h"
#include "wireless/wifi.h"

struct WifiAnswer {
    int result;
    std::vector<uint8_t> rsp;
};

class WifiTest : public AgentTest {
protected:
    void TearDown() override {
        wifiClose();  // ends the worker threads before the handset goes
        waitFor([] { return vhandset::wifi::eventWaiters() == 0; }, 2000);
        AgentTest::TearDown();
    }

    static WifiAnswer sub(uint8_t subCommand) {
        HandlerCall c = callHandler(testWIFI, {subCommand});
        return WifiAnswer{c.result, c.bytes};
    }

    static bool waitForLog(const std::string& text, int ms, int times = 1) {
        return waitFor([&] { return countLog(text) >= times; }, ms);
    }

    // Polls sub-command 2 every 100 ms, as the station does; true once it answers 0.
    static bool scanUntilDone(int ms) {
        return waitFor([] { return sub(2).result == 0; }, ms);
    }

    static std::vector<std::string> wifiCommands() {
        std::vector<std::string> out;
        for (const auto& r : vhandset::records("wifi"))
            if (r.rfind("command ", 0) == 0) out.push_back(r.substr(8));
        return out;
    }

    static bool tableIsZero() {
        static const WifiApInfo zero[WIFI_AP_TABLE_SIZE] = {};
        return std::memcmp(apTable, zero, sizeof zero) == 0;
    }

    static const char* exitLine() { return "wifiScanThread(): ---- wifiScanThread exit: num = "; }
    static bool waitForScanExit(int ms) {
        return waitFor(
            [] {
                for (const auto& t : vhandset::logTexts())
                    if (t.rfind(exitLine(), 0) == 0) return true;
                return false;
            },
            ms);
    }
};
