// Control of the virtual handset's service manager: the services other processes of the handset
// have registered, and what this process registered.
//
// virtual/binder_services lists the other processes' services, one per line: NAME [ANSWER], where
// ANSWER is what the service answers every call with: "grants" (the default: true), "refuses"
// (false) or "dead" (the call fails with DEAD_OBJECT, as when its process has died). This
// process's own services live in memory. Every look-up and registration is recorded as kind
// "binder" ("checkService permission -> none", "addService permission -> 0").
#pragma once
#include <string>
#include <vector>

#include "platform/binder.h"

namespace vhandset {
namespace binder {

// Lists name as registered by another process (replacing an earlier line for it).
void setOtherProcessService(const std::string& name, const std::string& answer = "grants");
void removeOtherProcessService(const std::string& name);

// The names this process has registered, in order.
std::vector<std::string> localServices();

// Runs a call into binder on a thread of its own, as the binder driver delivers a call from
// another process to one of the callee's binder threads; waits for the answer.
android::status_t transactFromOtherProcess(const android::sp<android::IBinder>& binder, uint32_t code,
                                           const android::Parcel& data, android::Parcel* reply);

// The text of a 16-bit string (its characters are ASCII in every name the handset uses).
std::string narrow(const android::String16& text);

}  // namespace binder
}  // namespace vhandset
