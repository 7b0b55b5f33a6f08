// The scan-results parser on well-formed and malformed supplicant replies: what each line
// becomes, and that nothing outside the reply or the line is read.
#include <string>
#include <vector>

#include "tests/support/agent_test.h"
#include "wireless/wifi.h"

namespace {

// One record the parser should produce. addr is in stored order, the reverse of the text, so
// 00:11:22:33:44:55 is expected as 55 44 33 22 11 00; mac and name are the texts after any cut.
struct Expected {
    std::vector<uint8_t> addr;
    std::string mac, name;
    int32_t sig;
};

// The reply sits in a buffer of exactly its size (no terminator), so that ASan sees any read
// past its end.
std::vector<WifiApInfo> parse(const std::string& reply, int max = WIFI_AP_TABLE_SIZE) {
    std::vector<char> exact(reply.begin(), reply.end());
    std::vector<WifiApInfo> table(static_cast<size_t>(max));
    // The return value is the number of records written, at most max. The table is then cut to
    // that number, so the tests can check got.size() and never see unused slots.
    int n = wifiParseScanResults(exact.data(), static_cast<int>(exact.size()), table.data(), max);
    table.resize(static_cast<size_t>(n));
    return table;
}

const std::string kHeader = "bssid / frequency / signal level / flags / ssid\n";

class ScanResultsTest : public AgentTest {};

TEST_F(ScanResultsTest, LinesBecomeRecords) {
    // Thirty characters are more than a record's name keeps: the case that uses them expects only
    // the first 23. The 40-character BSSID below is cut to 23 in the same way, while its level of
    // 40 nines is held at INT32_MAX.
    const std::string s30 = "abcdefghijklmnopqrstuvwxyz0123";
    struct Case {
        const char* name;
        std::string reply;
        // Empty when the reply has no line after the header. An empty line between two others
        // still counts as a record of zeros, so it takes a slot. The case with a NUL passes its
        // length, 33, because the string would otherwise end at the NUL and lose the b and the
        // newline.
        std::vector<Expected> records;
    } cases[] = {
        {"single tabs", kHeader + "00:11:22:33:44:55\t2412\t-45\t[ESS]\tlab\n",
         {{{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, "00:11:22:33:44:55", "lab", -45}}},
        {"doubled tabs", kHeader + "00:11:22:33:44:55\t\t2412\t\t-45\t\t[ESS]\t\tlab\n",
         {{{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, "00:11:22:33:44:55", "lab", -45}}},
        {"30-character SSID", kHeader + "0a:0b:0c:0d:0e:0f\t5180\t-60\t[WPA2-PSK-CCMP][ESS]\t" + s30 + "\n",
         {{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a}, "0a:0b:0c:0d:0e:0f", s30.substr(0, 23), -60}}},
        {"last line without newline", kHeader + "00:00:00:00:00:01\t2412\t-1\t[ESS]\tx",
         {{{1, 0, 0, 0, 0, 0}, "00:00:00:00:00:01", "x", -1}}},
        {"header only", kHeader, {}},
        {"no newline at all", "bssid / frequency / signal level / flags / ssid", {}},
        {"SSID ends at a tab", kHeader + "00:00:00:00:00:02\t1\t2\t[ESS]\tname\textra\n",
         {{{2, 0, 0, 0, 0, 0}, "00:00:00:00:00:02", "name", 2}}},
        {"short BSSID, no other fields", kHeader + "00:11:22\n",
         {{{0, 0, 0, 0x22, 0x11, 0x00}, "00:11:22", "", 0}}},
        {"empty line", kHeader + "\n00:00:00:00:00:03\t1\t-3\t[ESS]\tz\n",
         {{{0, 0, 0, 0, 0, 0}, "", "", 0}, {{3, 0, 0, 0, 0, 0}, "00:00:00:00:00:03", "z", -3}}},
        {"over-long BSSID and level", kHeader + std::string(40, 'f') + "\t1\t" + std::string(40, '9') + "\t[ESS]\tq\n",
         {{{0, 0, 0, 0, 0, 0xff}, std::string(23, 'f'), "q", INT32_MAX}}},
        {"line ends inside the level", kHeader + "00:00:00:00:00:04\t1\t-7",
         {{{4, 0, 0, 0, 0, 0}, "00:00:00:00:00:04", "", -7}}},
        {"NUL bytes in the line", kHeader + std::string("00:00:00:00:00:05\t1\t-5\t[ESS]\ta\0b\n", 33),
         {{{5, 0, 0, 0, 0, 0}, "00:00:00:00:00:05", "a", -5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.reply);
        // A wrong count ends the test here, because the loop below uses the index of got for
        // c.records too.
        ASSERT_EQ(got.size(), c.records.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            // addr is six raw bytes without a terminator, so it is compared as a range, unlike the
            // two texts below.
            EXPECT_EQ(std::vector<uint8_t>(got[i].addr, got[i].addr + 6), c.records[i].addr);
            EXPECT_EQ(std::string(got[i].mac), c.records[i].mac);
            EXPECT_EQ(std::string(got[i].name), c.records[i].name);
            EXPECT_EQ(got[i].sig, c.records[i].sig);
        }
    }
}

TEST_F(ScanResultsTest, AMalformedLineIsAssertedAndStillProduced) {
    auto got = parse(kHeader + "00:11:22\n");
    ASSERT_EQ(got.size(), 1u);
    int asserted = 0;
    // rfind from position 0 matches only at the start of the text, and each match adds 1.
    for (const auto& t : vhandset::logTexts()) asserted += t.rfind("!!!!!!!! wifiParseLine(), line: ", 0) == 0;
    EXPECT_EQ(asserted, 4);  // BSSID, frequency, level and flags each missed their tab
    EXPECT_EQ(vhandset::logTexts().back(), "mac = 00:11:22, name = , sig = 0");
}

TEST_F(ScanResultsTest, NoMoreRecordsThanTheMaximum) {
    std::string reply = kHeader;
    // The thirty lines are identical, so this also shows that repeated BSSIDs are not merged.
    // parse sizes the table to the maximum, so a record too many would be written past its end.
    for (int i = 0; i < 30; ++i) reply += "00:00:00:00:00:09\t1\t-9\t[ESS]\tn\n";
    EXPECT_EQ(parse(reply, 20).size(), 20u);
    EXPECT_EQ(parse(reply, 1).size(), 1u);
}

}  // namespace
