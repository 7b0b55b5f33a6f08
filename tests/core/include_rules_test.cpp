// The seam, checked on the source tree: agent code includes only platform/, other agent folders
// and system headers; the station takes from the agent only the wire contract and the version,
// from the virtual handset only what makes handsets, and each of the station's folders includes
// only itself and the folders below it; formats/ (shared by the station and the virtual handset)
// includes only itself.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/base/regex.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAgentDirs = {"core", "driver", "input", "audio", "power", "wireless", "devices"};
const std::vector<std::string> kAgentMayInclude = {"platform/", "core/",  "driver/",   "input/",
                                                   "audio/",    "power/", "wireless/", "devices/"};
const std::vector<std::string> kStationMayIncludeFromVhandset = {"vhandset/profile.h", "vhandset/scope.h"};
// The station's protocol client is its own code; it shares with the agent only the wire contract,
// the version and the small handle owners.
const std::vector<std::string> kStationMayIncludeFromAgent = {"core/wire.h", "core/version.h", "core/unique_handle.h"};
// The station's layers, lowest first: a file includes from its own layer and those before it.
const std::vector<std::string> kStationLayers = {
    "station/base/",      // text helpers, Ctrl-C, exit codes
    "station/link/",      // the transport to an agent
    "station/handsets/",  // making, starting and ending handsets; the agent's log
    "station/catalogue/media/",  // sound and pictures
    "station/catalogue/",  // the verbs, limits, the engine
    "station/results/",    // the record of a run and its sinks: reports, the history
    "station/plan/",       // reading and running plans, on several handsets
    "station/board/",      // the web board
    "station/console/",    // the command line, the terminal, the board, the operator desk
};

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

// The rank of the station's layer that holds path, the longest layer folder that it starts with;
// -1 when no layer does.
int stationLayer(const std::string& path) {
    int best = -1;
    for (size_t i = 0; i < kStationLayers.size(); ++i)
        if (path.rfind(kStationLayers[i], 0) == 0 &&
            (best < 0 || kStationLayers[i].size() > kStationLayers[static_cast<size_t>(best)].size()))
            best = static_cast<int>(i);
    return best;
}

// What breaks the seam in the tree at root, one line per include.
std::vector<std::string> seamViolations(const fs::path& root) {
    std::vector<std::string> bad;
    for (const auto& dir : kAgentDirs)
        for (const auto& [where, name] : quotedIncludes(root, dir))
            if (!startsWithAny(name, kAgentMayInclude)) bad.push_back(where + ": " + name);
    for (const auto& [where, name] : quotedIncludes(root, "station"))
        if (startsWithAny(name, kAgentMayInclude) &&
            std::find(kStationMayIncludeFromAgent.begin(), kStationMayIncludeFromAgent.end(), name) ==
                kStationMayIncludeFromAgent.end())
            bad.push_back(where + ": " + name);
    for (const auto& [where, name] : quotedIncludes(root, "station"))
        if (name.rfind("vhandset/", 0) == 0 &&
            std::find(kStationMayIncludeFromVhandset.begin(), kStationMayIncludeFromVhandset.end(), name) ==
                kStationMayIncludeFromVhandset.end())
            bad.push_back(where + ": " + name);
    for (const auto& [where, name] : quotedIncludes(root, "station")) {
        std::string file = where.substr(0, where.rfind(':'));
        int own = stationLayer(file);
        if (own < 0) {
            bad.push_back(where + ": in no layer");
            continue;
        }
        if (name.rfind("station/", 0) == 0 && stationLayer(name) > own) bad.push_back(where + ": " + name);
    }
    // File formats shared by the station and the virtual handset stand on their own: the
    // standard library, POSIX and each other only. The agent does not use them (its rule above).
    for (const auto& [where, name] : quotedIncludes(root, "formats"))
        if (name.rfind("formats/", 0) != 0) bad.push_back(where + ": " + name);
    return bad;
}

TEST(IncludeRulesTest, TheSourceTreeKeepsTheSeam) {
    fs::path root = VIRELKAN_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "core")) << root;
    EXPECT_EQ(seamViolations(root), std::vector<std::string>{});
}

// The check itself, on a small tree with one file per rule.
TEST(IncludeRulesTest, EachRuleCatchesWhatItForbids) {
    TempDir tmp("seam");
    fs::path root = tmp.path();
    auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    put("core/ok.cpp", "#include <vector>\n#include \"platform/log.h\"\n#include \"driver/test_driver.h\"\n");
    put("driver/bad.cpp", "#include \"core/trace.h\"\n  #  include \"vhandset/handset.h\"\n");
    put("wireless/deep/bad.h", "#include \"tests/support/wait_for.h\"\n");
    put("audio/bad.cpp", "#include \"station/link/agent_link.h\"\n");
    put("station/plan/ok.cpp", "#include \"vhandset/profile.h\"\n#include \"vhandset/scope.h\"\n"
                               "#include \"station/plan/plan.h\"\n#include \"station/catalogue/engine.h\"\n"
                               "#include \"station/base/text.h\"\n");
    put("station/catalogue/ok.cpp", "#include \"station/catalogue/media/sound.h\"\n");
    put("station/console/bad.cpp", "#include \"vhandset/handset.h\"\n#include \"core/version.h\"\n");
    put("station/link/bad.cpp", "#include \"core/wire.h\"\n#include \"core/dispatcher.h\"\n");
    put("station/base/bad.h", "#include \"station/link/transport.h\"\n");
    put("station/catalogue/media/bad.cpp", "#include \"station/catalogue/catalogue.h\"\n");
    put("station/loose.cpp", "#include \"station/base/text.h\"\n");
    put("vhandset/free.cpp", "#include \"vhandset/handset.h\"\n#include \"core/trace.h\"\n#include \"formats/wav.h\"\n");
    put("station/base/ok.cpp", "#include \"formats/data_file.h\"\n");
    put("formats/ok.cpp", "#include \"formats/wav.h\"\n#include <string>\n");
    put("formats/bad.cpp", "#include \"station/base/text.h\"\n");
    put("power/bad.cpp", "#include \"formats/wav.h\"\n");
    auto bad = seamViolations(root);
    std::sort(bad.begin(), bad.end());
    EXPECT_EQ(bad, (std::vector<std::string>{
                       "audio/bad.cpp:1: station/link/agent_link.h",
                       "driver/bad.cpp:2: vhandset/handset.h",
                       "formats/bad.cpp:1: station/base/text.h",
                       "power/bad.cpp:1: formats/wav.h",
                       "station/base/bad.h:1: station/link/transport.h",
                       "station/catalogue/media/bad.cpp:1: station/catalogue/catalogue.h",
                       "station/console/bad.cpp:1: vhandset/handset.h",
                       "station/link/bad.cpp:2: core/dispatcher.h",
                       "station/loose.cpp:1: in no layer",
                       "wireless/deep/bad.h:1: tests/support/wait_for.h",
                   }));
}

}  // namespace
