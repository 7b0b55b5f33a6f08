// Fuzzes the judgement of the modem's reply to the SIM query: any bytes, never read past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/sim_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t rest = 0;
    int ret = simJudgeReply(reinterpret_cast<const char*>(data), size, &rest);
    if ((ret != 0 && ret != -4 && ret != -5) || rest > size) std::abort();
    return 0;
}
