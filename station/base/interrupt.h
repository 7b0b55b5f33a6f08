// Ctrl-C for the station: the first one ends the running step, the second one the teardown too.
#pragma once

namespace station {

// Levels of interruption, in the order Ctrl-C presses reach them.
enum class InterruptLevel { Steps = 1, Everything = 2 };

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Safe to call more than once.
void installInterruptHandler();
// What the handler does, for tests and for callers that cancel a run themselves.
void requestInterrupt();
bool interrupted(InterruptLevel level);
// A descriptor that becomes readable once the level is reached (it stays readable), so that
// waits on sockets can include it in their poll.
int interruptFd(InterruptLevel level);

// A shift on the line: the first Ctrl-C only ends the shift (shiftEnded(), shiftEndFd()), and the
// levels above count from the second one on, so that the running handsets finish first.
void firstInterruptEndsShift();
bool shiftEnded();
int shiftEndFd();

// For tests: forgets every Ctrl-C so far, so that cases run in one process start alike.
void interruptReset_for_testing();

}  // namespace station
