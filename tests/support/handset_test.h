// A fresh virtual handset for each test, removed again when the test passed.
#pragma once
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vhandset/handset.h"

class HandsetTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = vhandset::useFreshRoot(); }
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
