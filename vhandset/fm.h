// Control of the virtual handset's FM receiver (system/lib/hw/fm.default.so).
//
// virtual/fm holds its settings, one per line, read afresh on every call:
//   station FREQUENCY TONE_HZ   a station on the air: tuned to FREQUENCY, the receiver hears a
//                               sine tone of TONE_HZ
//   tune_error ERRNO            tune fails with that errno
//   open_error ERRNO            opening the device "fm" fails with -ERRNO
//   no_close                    the device record has no close operation
// What the module did is recorded as kind "fm" ("tune 87500", "setControl 0x8000004 1", ...).
#pragma once

namespace vhandset {
namespace fm {

// The tone the receiver puts out now, in Hz: non-zero while it is switched on and tuned to a
// listed station. The module sets it; the audio system plays it on the headset while the FM
// headset output is connected.
void setReceiverTone(int hz);
int receiverTone();

}  // namespace fm
}  // namespace vhandset
