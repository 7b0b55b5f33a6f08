// The plans of the station's tests, files under tests/station/plans/.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

inline std::string planPath(const std::string& file) {
    return std::string(VIRELKAN_SOURCE_DIR) + "/tests/station/plans/" + file;
}

// The plan's text; a missing file gives a text the plan reader refuses, naming the file.
inline std::string planText(const std::string& file) {
    std::ifstream in(planPath(file));
    if (!in) return "missing test plan " + planPath(file) + " = ";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
