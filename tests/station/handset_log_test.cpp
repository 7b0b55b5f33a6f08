// The station reads a handset's log up to its text's end, across a turn of the ring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "station/handsets/handset_log.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct LogTree {
    TempDir dir{"logtree"};
    std::string root = dir.path();
    LogTree() { fs::create_directories(root + "/dev/log"); }
    void put(const char* half, const std::string& bytes) const {
        std::ofstream(root + "/dev/log/" + half, std::ios::binary) << bytes;
    }
};

const std::string kPad(5000, '\0');  // room set aside after the text

TEST(HandsetLog, EndIsWhereTheTextStops) {
    LogTree t;
    EXPECT_EQ(station::systemLogEnd(t.root).at, 0u) << "no log yet";
    t.put("main", "one\ntwo\n");
    EXPECT_EQ(station::systemLogEnd(t.root).at, 8u);
    t.put("main", "one\ntwo\n" + kPad);
    EXPECT_EQ(station::systemLogEnd(t.root).at, 8u);
    t.put("main", std::string(40000, 'x') + kPad);  // past one read's chunk
    EXPECT_EQ(station::systemLogEnd(t.root).at, 40000u);
}

TEST(HandsetLog, SinceReadsOnlyWhatFollows) {
    struct Case {
        const char* name;
        std::string log;
        size_t from, max;
        std::string want;
    } cases[] = {
        {"plain file", "one\ntwo\nthree\n", 4, 100, "two\nthree\n"},
        {"text then room", "one\ntwo\n" + kPad, 4, 100, "two\n"},
        {"nothing new", "one\n" + kPad, 4, 100, ""},
        {"from the start", "one\n" + kPad, 0, 100, "one\n"},
        {"newest kept", "one\ntwo\nthree\n", 0, 6, "three\n"},
    };
    for (const Case& c : cases) {
        LogTree t;
        t.put("main", c.log);
        station::LogMark mark = station::systemLogEnd(t.root);
        mark.at = c.from;
        EXPECT_EQ(station::systemLogSince(t.root, mark, c.max), c.want) << c.name;
    }
}

// The ring turns by renaming the newer half: the rest of the marked half comes first, then the
// new half from its start, also when the new half is already longer than the mark.
TEST(HandsetLog, SinceFollowsATurnOfTheRing) {
    for (const std::string& newer : {std::string("four\n"), std::string("four\nfive\nsix\nseven\n")}) {
        LogTree t;
        t.put("main", "one\ntwo\n" + kPad);
        station::LogMark mark = station::systemLogEnd(t.root);
        EXPECT_EQ(mark.at, 8u);
        t.put("main", "one\ntwo\nthree\n" + kPad);
        fs::rename(t.root + "/dev/log/main", t.root + "/dev/log/main.1");
        t.put("main", newer + kPad);
        EXPECT_EQ(station::systemLogSince(t.root, mark, 100), "three\n" + newer) << newer;
    }
}

}  // namespace
