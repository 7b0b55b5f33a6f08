// A fresh folder of a test's own, made under the temporary folder and removed with the object,
// also when an assertion ends the test early. One that should be looked at after a failure can
// be kept; where it is is then said.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class TempDir {
public:
    enum Keep { RemoveAlways, KeepOnFailure };

    // "$TMPDIR/virelkan-WHAT-XXXXXX", unique even among the cases of one process.
    explicit TempDir(const std::string& what, Keep keep = RemoveAlways) : keep_(keep) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("virelkan-" + what + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a folder like " << pattern;
        path_ = pattern;
    }
    ~TempDir() {
        if (keep_ == KeepOnFailure && ::testing::Test::HasFailure()) {
            std::fprintf(stderr, "kept %s\n", path_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    Keep keep_;
};
