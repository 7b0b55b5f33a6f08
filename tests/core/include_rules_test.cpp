// The seam, checked on the source tree: agent code includes only platform/, other agent folders
// and system headers; the station takes from the virtual handset only what makes handsets.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAgentDirs = {"core", "driver", "input", "audio", "power", "wireless", "devices"};
const std::vector<std::string> kAgentMayInclude = {"platform/", "core/",  "driver/",   "input/",
                                                   "audio/",    "power/", "wireless/", "devices/"};
const std::vector<std::string> kStationMayIncludeFromVhandset = {"vhandset/profile.h", "vhandset/scope.h"};

bool startsWithAny(const std::string& s, const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (s.rfind(p, 0) == 0) return true;
    return false;
}

// Every quoted include of every C++ file below dir, as "file:line: name".
std::vector<std::pair<std::string, std::string>> quotedIncludes(const fs::path& root, const std::string& dir) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::is_directory(root / dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
        auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (std::regex_search(line, m, kInclude))
                out.emplace_back(fs::relative(e.path(), root).string() + ":" + std::to_string(n), m[1]);
        }
    }
    return out;
}

// What breaks the seam in the tree at root, one line per include.
std::vector<std::string> seamViolations(const fs::path& root) {
    std::vector<std::string> bad;
    for (const auto& dir : kAgentDirs)
        for (const auto& [where, name] : quotedIncludes(root, dir))
            if (!startsWithAny(name, kAgentMayInclude)) bad.push_back(where + ": " + name);
    for (const auto& [where, name] : quotedIncludes(root, "station"))
        if (name.rfind("vhandset/", 0) == 0 &&
            std::find(kStationMayIncludeFromVhandset.begin(), kStationMayIncludeFromVhandset.end(), name) ==
                kStationMayIncludeFromVhandset.end())
            bad.push_back(where + ": " + name);
    return bad;
}

TEST(IncludeRulesTest, TheSourceTreeKeepsTheSeam) {
    fs::path root = VIRELKAN_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "core")) << root;
    EXPECT_EQ(seamViolations(root), std::vector<std::string>{});
}

// The check itself, on a small tree with one file per rule.
TEST(IncludeRulesTest, EachRuleCatchesWhatItForbids) {
    fs::path root = fs::temp_directory_path() / ("virelkan-seam-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    put("core/ok.cpp", "#include <vector>\n#include \"platform/log.h\"\n#include \"driver/test_driver.h\"\n");
    put("driver/bad.cpp", "#include \"core/trace.h\"\n  #  include \"vhandset/handset.h\"\n");
    put("wireless/deep/bad.h", "#include \"tests/support/wait_for.h\"\n");
    put("audio/bad.cpp", "#include \"station/protocol.h\"\n");
    put("station/ok.cpp", "#include \"vhandset/profile.h\"\n#include \"vhandset/scope.h\"\n#include \"station/plan.h\"\n");
    put("station/bad.cpp", "#include \"vhandset/handset.h\"\n");
    put("vhandset/free.cpp", "#include \"vhandset/handset.h\"\n#include \"core/trace.h\"\n");
    auto bad = seamViolations(root);
    std::sort(bad.begin(), bad.end());
    fs::remove_all(root);
    EXPECT_EQ(bad, (std::vector<std::string>{
                       "audio/bad.cpp:1: station/protocol.h",
                       "driver/bad.cpp:2: vhandset/handset.h",
                       "station/bad.cpp:1: vhandset/handset.h",
                       "wireless/deep/bad.h:1: tests/support/wait_for.h",
                   }));
}

}  // namespace
