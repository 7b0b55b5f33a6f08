// The SIM test: one "AT+EUICC?" query on the modem channel that the SIM index selects.
#include "devices/sim_card.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/trace.h"
#include "core/unique_handle.h"
#include "platform/handset_io.h"

namespace {

// Asks the modem about one SIM over an AT channel and reduces the answer to 0 or a negative code.
// testSIM checks the payload and passes its first byte to simCheck, which opens the channel,
// writes the query, waits for one reply and hands the bytes to simJudgeReply. The judging touches
// no device and works on the bytes alone. No state outlives a check.
constexpr int SIM_CHANNEL_BASE = 13;
constexpr const char* SIM_CHANNEL_W = "/dev/CHNPTYW";
constexpr const char* SIM_CHANNEL_T = "/dev/CHNPTYT";
constexpr size_t SIM_PATH_SIZE = 32;
constexpr const char SIM_QUERY[] = "AT+EUICC?\r\n";
constexpr size_t SIM_QUERY_LEN = sizeof(SIM_QUERY) - 1;  // 11 bytes, no terminator
constexpr const char SIM_REPLY_MARK[] = "EUICC";
constexpr size_t SIM_REPLY_MARK_LEN = sizeof(SIM_REPLY_MARK) - 1;
constexpr size_t SIM_REPLY_SIZE = 64;
constexpr int SIM_REPLY_TIMEOUT_MS = 1000;
// poll() reports these bits whether or not they were requested, so simCheck tests them before
// reading: input that arrives together with a hangup gives -2.
constexpr short POLL_FAULT_MASK = POLLERR | POLLHUP | POLLNVAL;  // 0x38

void simOpen() {}   // the channel is opened per check; nothing to prepare
void simClose() {}

}  // namespace

// Takes the first digit after the mark, whatever stands between. In "AT+EUICC?\r\n+EUICC: 1" the
// mark is at 3, the scan starts at 8, passes the second "EUICC" and stops on '1' at 19, giving 0.
int simJudgeReply(const char* reply, size_t len, size_t* restAt) {
    size_t textLen = 0;
    while (textLen < len && reply[textLen] != '\0') ++textLen;
    size_t mark = textLen;
    // The sum stays on the left because textLen - 5 would wrap round for a text shorter than the
    // mark.
    for (size_t i = 0; i + SIM_REPLY_MARK_LEN <= textLen; ++i) {
        if (std::memcmp(reply + i, SIM_REPLY_MARK, SIM_REPLY_MARK_LEN) == 0) {
            mark = i;
            break;
        }
    }
    // textLen serves as "not found": a real match starts at least five characters earlier.
    if (mark == textLen) {
        if (restAt) *restAt = len;
        return -5;
    }
    size_t pos = mark + SIM_REPLY_MARK_LEN;
    while (pos < textLen && (reply[pos] < '0' || reply[pos] > '9')) ++pos;
    if (restAt) *restAt = pos;
    return pos < textLen && (reply[pos] == '0' || reply[pos] == '1') ? 0 : -4;
}

// Index 0 selects channel 13. The result is -1 when no channel opens, or when the write or poll()
// fails or times out; -2 and -3 are poll faults and read errors, and the rest comes from
// simJudgeReply.
int simCheck(int simIndex) {
    int channel = simIndex + SIM_CHANNEL_BASE;
    int ret = -1;
    char path[SIM_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s%d", SIM_CHANNEL_W, channel);
    UniqueFd fd(platform::open(path, O_RDWR));
    if (!fd) {
        LOGE("%s(): open w %s fail: %s\n", __func__, path, std::strerror(errno));
        std::memset(path, 0, sizeof path);
        std::snprintf(path, sizeof path, "%s%d", SIM_CHANNEL_T, channel);
        fd.reset(platform::open(path, O_RDWR));
        if (!fd) {
            LOGE("%s(): open t %s fail: %s\n", __func__, path, std::strerror(errno));
            LOGD("%s(): simCheck: ret = %d\n", __func__, ret);
            return ret;
        }
    }

    if (write(fd.get(), SIM_QUERY, SIM_QUERY_LEN) < 0) {
        LOGE("%s(): write fail: %s\n", __func__, std::strerror(errno));
    } else {
        errno = 0;
        struct pollfd pfd = {fd.get(), POLLIN, 0};
        int n = poll(&pfd, 1, SIM_REPLY_TIMEOUT_MS);
        if (n < 0) {
            LOGE("%s(): poll() error: %s\n", __func__, std::strerror(errno));
        } else if (n == 0) {
            LOGW("%s(): poll() timeout: %d ms\n", __func__, SIM_REPLY_TIMEOUT_MS);
        } else if (pfd.revents & POLL_FAULT_MASK) {
            LOGE("%s(): poll() returned  success (%d), but with an unexpected revents bitmask: %#x\n",
                 __func__, n, pfd.revents);
            ret = -2;
        } else {
            char reply[SIM_REPLY_SIZE];
            std::memset(reply, 0, sizeof reply);
            // One byte is held back so that the terminator at reply[got] fits even after a full
            // 63-byte read.
            ssize_t got = read(fd.get(), reply, sizeof reply - 1);
            if (got < 0) {
                LOGE("%s(): read fail: %s\n", __func__, std::strerror(errno));
                ret = -3;
            } else {
                reply[got] = '\0';
                LOGD("%s(): read OK: %s\n", __func__, reply);
                size_t rest = 0;
                ret = simJudgeReply(reply, static_cast<size_t>(got), &rest);
                if (ret != -5) LOGD("%s(): %s\n", __func__, reply + rest);
            }
        }
    }
    fd.reset();
    LOGD("%s(): simCheck: ret = %d\n", __func__, ret);
    return ret;
}

int testSIM(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    simOpen();
    // The separate failure codes end here; the caller sees only 0 or -1.
    int ret = simCheck(data[0]) >= 0 ? 0 : -1;
    simClose();
    FUN_EXIT();
    return ret;
}
