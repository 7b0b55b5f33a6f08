// A fuzzer's virtual handset: a fresh root of its own, removed when the fuzzer ends by itself
// (after its runs), and kept when it stops on a finding, beside the input that found it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vhandset/handset.h"

namespace fuzz_root {

inline std::string& root() {
    static std::string r;
    return r;
}

inline void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
}

}  // namespace fuzz_root

inline std::string useFreshRootRemovedAtExit() {
    fuzz_root::root() = vhandset::useFreshRoot();
    std::atexit(fuzz_root::remove);
    return fuzz_root::root();
}
