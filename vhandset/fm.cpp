// The FM receiver's output as the rest of the virtual handset sees it.
#include "vhandset/fm.h"

#include <atomic>

#include "vhandset/handset.h"

namespace {

std::atomic<int> sTone{0};

const vhandset::ResetHook sReset([] { sTone = 0; });

}  // namespace

namespace vhandset {
namespace fm {

void setReceiverTone(int hz) { sTone = hz > 0 ? hz : 0; }
int receiverTone() { return sTone; }

}  // namespace fm
}  // namespace vhandset
