// Every station test case starts with no Ctrl-C pressed, also when all of them run in one
// process (the binary run by hand): a case that interrupts must not interrupt the next.
#include <gtest/gtest.h>

#include "station/base/interrupt.h"

namespace {

class InterruptReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { station::interruptReset_for_testing(); }
};

const bool sInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new InterruptReset);
    return true;
}();

}  // namespace
