// Control of the virtual handset's battery driver and fuel gauge: the charging switch
// (sys/class/power_supply/battery/stop_charge) and the two current files that follow it.
// Settings live in the root (virtual/battery/, see the profile's virtual/battery/README).
#pragma once
#include <string>
#include <vector>

namespace vhandset {

// The current files, by their names in virtual/battery/.
constexpr const char* kRealTimeCurrent = "real_time_current";
constexpr const char* kFguCurrent = "fgu_current";

// What file reads while charging runs (charging true) or is stopped: blank-separated values;
// the n-th open reads the n-th value and the last one repeats.
bool setCurrents(const char* file, bool charging, const std::string& values);
// From the n-th open of file on (counted from 1), reading the descriptor fails; 0: never.
bool setCurrentReadFailFrom(const char* file, int n);
// Writes to the charging switch fail (EIO), as a driver that refuses the value answers; the file
// keeps what it holds. Setting virtual/battery/stop_charge.write_fails.
bool setStopChargeWriteFails(bool fails);
// Removes the file's node, so that opening it fails with ENOENT.
bool removeCurrentNode(const char* file);

// The bytes the stop_charge file holds now.
std::string stopChargeBytes();

// The opens of the current files, oldest first: "<file> <value>" or "<file> read fails".
std::vector<std::string> currentOpens();

}  // namespace vhandset
