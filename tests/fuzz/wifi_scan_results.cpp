// libFuzzer target: the supplicant's scan-results reply, whatever it holds, through the parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fuzz/fresh_root.h"
#include "vhandset/handset.h"
#include "wireless/wifi.h"

namespace {

bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    useFreshRootRemovedAtExit();
    // Every parsed line is logged; the fuzzer's millions of them go nowhere.
    std::string log = vhandset::hostPath("/dev/log/main");
    ::unlink(log.c_str());
    if (::symlink("/dev/null", log.c_str()) != 0) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the reply's bytes, without a terminator: any read past them is caught.
    std::vector<char> reply(data, data + size);
    WifiApInfo table[WIFI_AP_TABLE_SIZE];
    int n = wifiParseScanResults(reply.data(), static_cast<int>(reply.size()), table, WIFI_AP_TABLE_SIZE);
    if (n < 0 || n > WIFI_AP_TABLE_SIZE) std::abort();
    for (int i = 0; i < n; ++i)
        if (!terminatedWithin(table[i].mac, sizeof table[i].mac) ||
            !terminatedWithin(table[i].name, sizeof table[i].name))
            std::abort();
    return 0;
}
