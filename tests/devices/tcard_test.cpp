// The TCard test against the card-slot trees the kernel can lay out.
#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "devices/tcard.h"
#include "vhandset/storage.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/agent_test.h"

namespace {

// Runs the card handler through callHandler on the handset tree AgentTest provides and keeps only
// its result. The tests change that tree first, then check the answer, the path left in
// TCARD_DEV_NAME and the log.
class TCardTest : public AgentTest {
protected:
    static int handler(uint8_t sub = 0) { return callHandler(testTCard, {sub}).result; }
};

constexpr const char* kDefaultCard =
    "../devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001/block/mmcblk1";

TEST_F(TCardTest, DefaultHandsetHasACardForAnySubCommand) {
    for (uint8_t sub : {0, 1, 7, 255}) {
        EXPECT_EQ(handler(sub), 0) << "data[0] = " << int(sub);
        // Checked after each call: a search that added to the path of the call before, instead of
        // starting over, would fail on the second pass.
        EXPECT_STREQ(TCARD_DEV_NAME, kDefaultCard);
    }
    // The space after the path pins its end, so a longer path that merely begins with this one
    // does not match.
    EXPECT_TRUE(loggedPart(std::string("tcard_get_dev_path(): the tcard dir is ") + kDefaultCard + " "));
    EXPECT_TRUE(loggedPart("tcardOpen(): ret 0 "));
    EXPECT_TRUE(loggedPart(std::string("tcardIsPresent(): link name = /sys/block/mmcblk1, real name = ") +
                       kDefaultCard + ", TCARD_DEV_NAME=" + kDefaultCard));
    EXPECT_TRUE(loggedPart("tcardIsPresent(): TCard is present."));
    EXPECT_TRUE(loggedPart("data[0] = 255"));
}

// Expectations for one tree. The search and the answer are separate because a card directory can
// be found (0) while no link in /sys/block leads to it, and then the handler answers -1.
struct SlotCase {
    const char* name;
    vhandset::CardSlot slot;
    int search;            // tcard_get_dev_path
    const char* devName;   // TCARD_DEV_NAME afterwards
    int answer;            // testTCard
    const char* line;      // a line the search logs
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// Starts from the default slot, so a row names only what differs. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture.
vhandset::CardSlot slot(void (*change)(vhandset::CardSlot&)) {
    vhandset::CardSlot s;
    change(s);
    return s;
}

// Failed rows show where the walk stops: without a card it ends at mmc_host/mmc1 and tries block
// there, without a block directory it ends at mmc1:0001. A block directory with no mmcblk entry
// still counts as found, with the path ending at the card.
const SlotCase kSlots[] = {
    {"below_platform", vhandset::CardSlot(), 0, kDefaultCard, 0, "the tcard dir is ../devices/platform/"},
    {"directly_below_devices", slot([](vhandset::CardSlot& s) { s.underPlatform = false; }), 0,
     "../devices/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001/block/mmcblk1", 0, "the tcard dir is ../devices/vexo"},
    {"controller_name_continues", slot([](vhandset::CardSlot& s) { s.controller = "vexo-sdhci.0.auto"; }), 0,
     "../devices/platform/vexo-sdhci.0.auto/mmc_host/mmc1/mmc1:0001/block/mmcblk1", 0, "the tcard dir is"},
    {"no_card", slot([](vhandset::CardSlot& s) { s.card = ""; }), -1,
     "../devices/platform/vexo-sdhci.0/mmc_host/mmc1", -1,
     "tcard_get_dev_path(): /sys/devices/platform/vexo-sdhci.0/mmc_host/mmc1/block open fail"},
    {"only_a_dot_1_controller", slot([](vhandset::CardSlot& s) { s.controller = "vexo-sdhci.1"; s.host = "mmc2"; s.card = "mmc2:0001"; }),
     -1, "../devices", -1, "tcard_get_dev_path(): vexo-sdhci.0 is not found "},
    {"card_without_block_dir", slot([](vhandset::CardSlot& s) { s.blockDir = false; }), -1,
     "../devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001", -1,
     "/sys/devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001/block open fail"},
    {"block_dir_without_mmcblk", slot([](vhandset::CardSlot& s) { s.disk = ""; }), 0,
     "../devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001", 0,
     "the tcard dir is ../devices/platform/vexo-sdhci.0/mmc_host/mmc1/mmc1:0001 "},
    {"card_without_block_link", slot([](vhandset::CardSlot& s) { s.blockLink = false; }), 0, kDefaultCard, -1,
     "link name = /sys/block/mmcblk0, real name = ../devices/platform/vexo-sdhci.1/"},
    {"host_without_mmc_name", slot([](vhandset::CardSlot& s) { s.host = "sdhost1"; s.card = ""; }), -1,
     "../devices/platform/vexo-sdhci.0", -1, "no mmc host in /sys/devices/platform/vexo-sdhci.0/mmc_host"},
};

class TCardSlotTest : public TCardTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(TCardSlotTest, SearchAndAnswer) {
    const SlotCase& c = GetParam();
    ASSERT_TRUE(vhandset::setCardSlot(c.slot));
    char out[TCARD_PATH_SIZE] = {};
    EXPECT_EQ(tcard_get_dev_path(out), c.search);
    EXPECT_STREQ(out, c.devName);
    EXPECT_EQ(handler(), c.answer);
    EXPECT_STREQ(TCARD_DEV_NAME, c.devName);
    EXPECT_TRUE(loggedPart(c.line)) << c.line;
    // The presence check only runs after a search that found the card.
    EXPECT_EQ(loggedPart("tcardIsPresent"), c.search == 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, TCardSlotTest, ::testing::ValuesIn(kSlots),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCardTest, OnlyVisibleLinksInSysBlockAreExamined) {
    vhandset::CardSlot s;
    s.blockLink = false;
    ASSERT_TRUE(vhandset::setCardSlot(s));
    // root_ is the host directory of the handset's tree: symlink() needs the host path, while
    // makeDirs below takes the handset's own.
    std::string block = root_ + "/sys/block/";
    // A hidden link and a plain directory would both match; neither is looked at.
    ASSERT_EQ(::symlink(vhandset::cardSlotLinkTarget(s).c_str(), (block + ".mmcblk1").c_str()), 0);
    ASSERT_TRUE(vhandset::makeDirs("/sys/block/mmcblk9"));
    // The presence check is called directly to see its own codes: -2 when no link matches and 1
    // when one does, which the handler turns into -1 and 0. The search has to come first, as it
    // does in the handler.
    ASSERT_EQ(tcardOpen(), 0);
    EXPECT_EQ(tcardIsPresent(), -2);
    EXPECT_FALSE(loggedPart("link name = /sys/block/.mmcblk1"));
    EXPECT_FALSE(loggedPart("link name = /sys/block/mmcblk9"));
    // Shows that the directory was really read; otherwise the two absences above would prove
    // nothing.
    EXPECT_TRUE(loggedPart("link name = /sys/block/loop0, real name = ../devices/virtual/block/loop0"));

    ASSERT_EQ(::symlink(vhandset::cardSlotLinkTarget(s).c_str(), (block + "mmcblk1").c_str()), 0);
    EXPECT_EQ(tcardIsPresent(), 1);
}

TEST_F(TCardTest, MissingSysBlockIsAnError) {
    // Only /sys/block goes. The tree under /sys/devices stays, so the search still succeeds and
    // the failure comes from the presence check.
    std::filesystem::remove_all(root_ + "/sys/block");
    EXPECT_EQ(handler(), -1);
    EXPECT_TRUE(loggedPart("tcardIsPresent(): opendir '/sys/block' fail: No such file or directory(2)"));
}

// A name that makes the search path longer than its buffer is refused: nothing is cut short into
// the name of some other directory, and the relative path never holds a cut name.
TEST_F(TCardTest, OverlongPathsAreRefusedWhole) {
    vhandset::CardSlot s;
    // 3 + 90 = 93 characters; with the 44 of "/sys/devices/platform/vexo-sdhci.0/mmc_host/" before
    // them the path has 137.
    s.host = "mmc" + std::string(90, 'x');
    s.card = s.host.substr(0, 15) + ":0001";
    ASSERT_TRUE(vhandset::setCardSlot(s));
    char out[TCARD_PATH_SIZE] = {};
    EXPECT_EQ(tcard_get_dev_path(out), -1);
    // The path stops at the last step that fitted whole: the host is absent, where the no_card row
    // still has mmc1.
    EXPECT_STREQ(out, "../devices/platform/vexo-sdhci.0");
    EXPECT_TRUE(loggedPart("tcard_get_dev_path(): path too long, refused: /sys/devices/platform/vexo-sdhci.0/mmc_host/mmc"));
    EXPECT_EQ(handler(), -1);
}

TEST_F(TCardTest, OverlongLinkNamesArePassedOver) {
    vhandset::CardSlot s;
    // With the usual link gone, only the overlong one points at the card, so a check that followed
    // it all the same would find a match and answer 0.
    s.blockLink = false;
    ASSERT_TRUE(vhandset::setCardSlot(s));
    std::string name = "mmcblk1" + std::string(60, 'p');  // 67 characters
    ASSERT_EQ(::symlink(vhandset::cardSlotLinkTarget(s).c_str(), (root_ + "/sys/block/" + name).c_str()), 0);
    EXPECT_EQ(handler(), -1);
    EXPECT_TRUE(loggedPart("tcardIsPresent(): link name too long, skipped: " + name));
}

TEST_F(TCardTest, ShortPayloadIsRefused) {
    EXPECT_EQ(callHandler(testTCard, {}).result, -1);
    EXPECT_TRUE(loggedPart("testTCard(): short payload: 0 bytes"));
}

}  // namespace
