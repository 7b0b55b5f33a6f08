// The trace file writer: when it writes, where, and how it shapes each message.
#include <string>

#include "core/trace.h"
#include "tests/support/handset_test.h"

namespace {

class TraceTest : public HandsetTest {};

TEST_F(TraceTest, OffCreatesNothing) {
    LOGD("%s(): hello\n", __func__);
    std::string content;
    EXPECT_FALSE(sim::readFile("/data/virelkan.log", &content));
}

}  // namespace
