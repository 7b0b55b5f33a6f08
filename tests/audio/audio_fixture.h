// A fresh handset for the audio tests, with requests to commands 10 and 11 and a few questions
// about what the virtual audio system recorded.
#pragma once
#include <string>
#include <vector>

#include "audio/audio_in.h"
#include "audio/audio_out.h"
#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "vhandset/audio.h"

class AudioTest : public AgentTest {
protected:
    void TearDown() override {
        audPlayerClose();  // no track thread outlives its handset
        AgentTest::TearDown();
    }
    static HandlerCall audioOut(uint8_t out, uint8_t act, uint8_t chl, const std::vector<uint8_t>& sound = {}) {
        std::vector<uint8_t> payload = {out, act, chl};
        payload.insert(payload.end(), sound.begin(), sound.end());
        return callHandler(testAudioOUT, payload);
    }
    static HandlerCall audioIn(uint8_t mic, uint8_t act, uint8_t index = 0) {
        return callHandler(testAudioIN, {mic, act, index});
    }
    // The "audio" records that begin with prefix ("track", "record", "permission").
    static std::vector<std::string> audioRecords(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& r : vhandset::records("audio"))
            if (r.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
        return out;
    }
    static int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
        int n = 0;
        for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};
