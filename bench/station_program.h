// Where a benchmark finds the station: beside itself, or one folder up.
#pragma once
#include <string>
#include <unistd.h>

inline std::string stationProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& d : {dir, dir + "/.."}) {
        std::string p = d + "/virelkan-station";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
}
