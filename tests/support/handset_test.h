// A fresh virtual handset for each test, removed again when the test passed.
#pragma once
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vhandset/handset.h"

class HandsetTest : public ::testing::Test {
protected:
    // The test process stands where init starts a handset's daemons: at its "/".
    void SetUp() override {
        root_ = vhandset::useFreshRoot();
        if (::chdir(root_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << root_;
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "virtual handset kept at %s\n", root_.c_str());
        else {
            std::error_code ignored;  // a stand-in process may still be writing; never fail on it
            std::filesystem::remove_all(root_, ignored);
        }
    }
    std::string root_;
};
