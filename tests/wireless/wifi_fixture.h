// A fresh handset with the WiFi test's handler at hand, and waits on what its threads log.
#pragma once
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vhandset/wifi.h"
#include "tests/support/log_checks.h"
#include "tests/support/handset_test.h"
#include "wireless/wifi.h"

struct WifiAnswer {
    int result;
    std::vector<uint8_t> rsp;
};

class WifiTest : public HandsetTest {
protected:
    void TearDown() override {
        wifiClose();  // ends the worker threads before the handset goes
        waitFor([] { return vhandset::wifi::eventWaiters() == 0; }, 2000);
        HandsetTest::TearDown();
    }

    static WifiAnswer sub(uint8_t subCommand) {
        static uint8_t area[2048];
        uint8_t data[1] = {subCommand};
        int r = testWIFI(data, 1, area, sizeof area);
        WifiAnswer a{r, {}};
        if (r > 0) a.rsp.assign(area, area + r);
        return a;
    }

    template <typename Pred>
    static bool waitFor(Pred pred, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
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
