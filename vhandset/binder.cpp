// The virtual handset's binder runtime: reference counting, parcels, local binders, and a service
// manager that knows this process's services and those virtual/binder_services lists.
#include "vhandset/binder.h"

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/never_destroyed.h"
#include "vhandset/handset.h"

namespace android {

// Implements calls between services inside one process. A caller packs arguments into a Parcel,
// BBinder::transact hands it to the concrete class's onTransact, and the answer comes back in a
// second Parcel; values carry no type marks, so they must be read in exactly the order they were
// written. ServiceManager finds the binder for a name, first among this process's registrations
// and then in the settings file. Look-ups, registrations and the reset hook share sRegistry under
// its lock.
RefBase::RefBase() : mStrong(0) {}
RefBase::~RefBase() = default;

// Relaxed order is enough: the caller already has a hold on the object, and the increment
// publishes no other data.
void RefBase::incStrong(const void* id) const { mStrong.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
// acquire-release order makes the other holders' writes visible before the delete. Counted objects
// must therefore come from new.
void RefBase::decStrong(const void* id) const {
    if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t RefBase::getStrongCount() const { return mStrong.load(std::memory_order_relaxed); }

// A null pointer gives an empty string. Each byte becomes one unit, without UTF-8 decoding; the
// cast through unsigned char keeps 0xE9 as 0x00E9 instead of sign-extending it to 0xFFE9.
String16::String16(const char* utf8) {
    for (const char* p = utf8; p && *p; ++p) mText.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
}

status_t Parcel::writeInt32(int32_t value) {
    mData.push_back(value);
    return NO_ERROR;
}

// The length goes first, then one element per character: "ab" is stored as 2, 97, 98. readString16
// relies on this layout.
status_t Parcel::writeString16(const String16& text) {
    mData.push_back(static_cast<int32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) mData.push_back(text.string()[i]);
    return NO_ERROR;
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
    writeInt32(0);  // the strict-mode policy of the caller: none here
    return writeString16(descriptor);
}

// Must precede the results in a reply, since the receiver takes the exception code first; 0 means
// none.
status_t Parcel::writeNoException() { return writeInt32(0); }

// Past the end this gives 0 and leaves the position alone, so a short or empty parcel reads as
// zeros.
int32_t Parcel::readInt32() const { return mPos < mData.size() ? mData[mPos++] : 0; }

// The loop is bounded by the data as well as by the stored length, so a length larger than what is
// left yields a shorter text, and a negative one yields an empty text.
String16 Parcel::readString16() const {
    int32_t len = readInt32();
    std::string text;
    for (int32_t i = 0; i < len && mPos < mData.size(); ++i) text.push_back(static_cast<char>(mData[mPos++]));
    return String16(text.c_str());
}

// Has to be the first read of a request: it skips the policy word and consumes the descriptor,
// leaving the position at the first argument. The position moves on a mismatch too.
bool Parcel::enforceInterface(const String16& descriptor) const {
    readInt32();
    return readString16() == descriptor;
}

int32_t Parcel::readExceptionCode() const { return readInt32(); }

sp<IInterface> IBinder::queryLocalInterface(const String16& descriptor) { return nullptr; }
BBinder* IBinder::localBinder() { return nullptr; }

// Allocated once and never freed, so the returned reference stays valid even while the process
// exits.
const String16& BBinder::getInterfaceDescriptor() const {
    static const String16& empty = *new String16;
    return empty;
}

// Runs onTransact on the calling thread. Implementations write to reply without checking it, so a
// caller that passes null gets a throwaway parcel in its place.
status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Parcel unused;
    return onTransact(code, data, reply ? reply : &unused, flags);
}

BBinder* BBinder::localBinder() { return this; }

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    return UNKNOWN_TRANSACTION;
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    return iface ? sp<IBinder>(iface->onAsBinder()) : nullptr;
}

const String16 IServiceManager::descriptor("android.os.IServiceManager");
const String16 IPermissionController::descriptor("android.os.IPermissionController");

// Arguments are read as permission, pid, uid. A wrong interface token is answered by the status
// alone, with nothing written to reply. Otherwise the reply holds two values: 0, 1 for granted and
// 0, 0 for refused, the first 0 being the exception code.
status_t BnPermissionController::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (code != CHECK_PERMISSION_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
    if (!data.enforceInterface(IPermissionController::descriptor)) return PERMISSION_DENIED;
    String16 permission = data.readString16();
    int32_t pid = data.readInt32();
    int32_t uid = data.readInt32();
    bool granted = checkPermission(permission, pid, uid);
    reply->writeNoException();
    reply->writeInt32(granted ? 1 : 0);
    return NO_ERROR;
}

}  // namespace android

namespace vhandset {
namespace binder {
namespace {

using namespace android;

constexpr const char* kOtherServicesFile = "/virtual/binder_services";
constexpr const char* kRecordKind = "binder";

// A service of another process: it answers every call the same way.
class OtherProcessService : public BBinder {
public:
    explicit OtherProcessService(std::string answer) : mAnswer(std::move(answer)) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // A dead process is reported through the status; reply stays untouched.
        if (mAnswer == "dead") return DEAD_OBJECT;
        reply->writeNoException();
        // Any word other than "refuses" or "dead" counts as a grant.
        reply->writeInt32(mAnswer == "refuses" ? 0 : 1);
        return NO_ERROR;
    }

private:
    std::string mAnswer;
};

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, sp<IBinder>>> local;  // in registration order
    std::map<std::string, sp<IBinder>> others;               // one binder per name and answer
};

// Never destroyed: a track's thread may still ask for a permission while the process exits.
NeverDestroyed<Registry> sRegistry;

// Clearing drops only the registry's references; a binder that a client still holds lives on until
// the client releases it.
const ResetHook sReset([] {
    std::lock_guard<std::mutex> guard(sRegistry->lock);
    sRegistry->local.clear();
    sRegistry->others.clear();
});

// name's answer in virtual/binder_services; false when it is not listed.
bool otherProcessAnswer(const std::string& name, std::string* answer) {
    // The file is read again for each question, so an edit takes effect at the next look-up. The
    // first line with the name decides; blank lines and those starting with # are skipped.
    for (const auto& line : readLines(kOtherServicesFile)) {
        std::istringstream words(line);
        std::string n, a;
        if (!(words >> n) || n[0] == '#' || n != name) continue;
        *answer = (words >> a) ? a : "grants";
        return true;
    }
    return false;
}

class ServiceManager : public BnInterface<IServiceManager> {
public:
    sp<IBinder> checkService(const String16& name16) const override {
        std::string name = narrow(name16);
        std::lock_guard<std::mutex> guard(sRegistry->lock);
        // Local services come first, so a name registered here keeps resolving to this process
        // even if the file lists it later.
        for (const auto& s : sRegistry->local) {
            if (s.first == name) {
                record(kRecordKind, "checkService %s -> this process", name.c_str());
                return s.second;
            }
        }
        std::string answer;
        if (otherProcessAnswer(name, &answer)) {
            record(kRecordKind, "checkService %s -> other process (%s)", name.c_str(), answer.c_str());
            // With the answer in the key, repeated look-ups return the same binder while the
            // setting is unchanged. When "permission grants" becomes "permission refuses", a new
            // binder is made, and clients holding the old one still get its old answer.
            sp<IBinder>& b = sRegistry->others[name + " " + answer];
            if (!b) b = new OtherProcessService(answer);
            return b;
        }
        record(kRecordKind, "checkService %s -> none", name.c_str());
        return nullptr;
    }

    // A null service is refused before the name is looked at. Failures are recorded with their
    // status like successes, and allowIsolated affects nothing but the record.
    status_t addService(const String16& name16, const sp<IBinder>& service, bool allowIsolated) override {
        std::string name = narrow(name16);
        std::lock_guard<std::mutex> guard(sRegistry->lock);
        std::string answer;
        status_t status = NO_ERROR;
        if (!service) {
            status = BAD_VALUE;
        } else if (otherProcessAnswer(name, &answer)) {
            status = ALREADY_EXISTS;  // another process owns the name
        } else {
            bool replaced = false;
            // Registering a name again swaps the binder in place, so the name keeps its position
            // in localServices().
            for (auto& s : sRegistry->local) {
                if (s.first == name) {
                    s.second = service;
                    replaced = true;
                }
            }
            if (!replaced) sRegistry->local.emplace_back(name, service);
        }
        record(kRecordKind, "addService %s allowIsolated=%d -> %d", name.c_str(), allowIsolated ? 1 : 0, status);
        return status;
    }
};

// Drops every line whose first word is name and keeps the rest, comments included, in order. The
// new line goes to the end; an empty one makes this a plain removal.
void rewriteOthers(const std::string& name, const std::string& line) {
    std::string out;
    for (const auto& l : readLines(kOtherServicesFile)) {
        std::istringstream words(l);
        std::string n;
        if ((words >> n) && n == name) continue;
        out += l + "\n";
    }
    if (!line.empty()) out += line + "\n";
    writeFile(kOtherServicesFile, out);
}

}  // namespace

void setOtherProcessService(const std::string& name, const std::string& answer) {
    rewriteOthers(name, name + " " + answer);
}

void removeOtherProcessService(const std::string& name) { rewriteOthers(name, ""); }

std::vector<std::string> localServices() {
    std::lock_guard<std::mutex> guard(sRegistry->lock);
    std::vector<std::string> out;
    for (const auto& s : sRegistry->local) out.push_back(s.first);
    return out;
}

// The join comes before the return, which keeps the lambda's references to locals valid and makes
// status readable here. The caller must not hold a lock that the callee needs, or both threads
// wait forever.
status_t transactFromOtherProcess(const sp<IBinder>& binder, uint32_t code, const Parcel& data, Parcel* reply) {
    status_t status = DEAD_OBJECT;
    std::thread delivery([&] { status = binder->transact(code, data, reply); });
    delivery.join();
    return status;
}

// Keeps the low byte of each unit, which reverses String16's byte-by-byte widening.
std::string narrow(const String16& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) out.push_back(static_cast<char>(text.string()[i]));
    return out;
}

}  // namespace binder
}  // namespace vhandset

namespace android {

sp<IServiceManager> defaultServiceManager() {
    // The process's one service manager proxy lives as long as the process.
    static IServiceManager* const manager = [] {
        auto* m = new vhandset::binder::ServiceManager;
        // This reference is never given back, so the count cannot reach 0: a caller's sp raises it
        // from 1 to 2 and its release returns it to 1.
        m->incStrong(nullptr);
        return m;
    }();
    return manager;
}

}  // namespace android
