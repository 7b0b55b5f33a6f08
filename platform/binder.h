// The platform's binder runtime as the agent uses it: reference counting, 16-bit strings, parcels,
// local binders, the service manager and the permission controller interface.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace android {

typedef int32_t status_t;

enum {
    OK = 0,
    NO_ERROR = 0,
    PERMISSION_DENIED = -1,  // -EPERM
    NO_MEMORY = -12,         // -ENOMEM
    ALREADY_EXISTS = -17,    // -EEXIST
    NO_INIT = -19,           // -ENODEV
    BAD_VALUE = -22,         // -EINVAL
    DEAD_OBJECT = -32,       // -EPIPE
    INVALID_OPERATION = -38, // -ENOSYS
    UNKNOWN_TRANSACTION = -74,  // -EBADMSG
};

// Intrusive strong counting; the object deletes itself when the last strong reference goes.
class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    int32_t getStrongCount() const;

protected:
    RefBase();
    virtual ~RefBase();

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    mutable std::atomic<int32_t> mStrong;
};

// A strong reference.
template <typename T>
class sp {
public:
    sp() : m_ptr(nullptr) {}
    sp(std::nullptr_t) : m_ptr(nullptr) {}
    sp(T* other) : m_ptr(other) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.get()) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }
    sp& operator=(const sp<T>& other) {
        T* old = m_ptr;
        if (other.m_ptr) other.m_ptr->incStrong(this);
        m_ptr = other.m_ptr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    sp& operator=(T* other) { return *this = sp<T>(other); }
    void clear() {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }
    bool operator==(const sp<T>& o) const { return m_ptr == o.m_ptr; }
    bool operator!=(const sp<T>& o) const { return m_ptr != o.m_ptr; }

private:
    T* m_ptr;
};

// A 16-bit string, as binder interfaces pass names and descriptors.
class String16 {
public:
    String16() = default;
    explicit String16(const char* utf8);
    const char16_t* string() const { return mText.c_str(); }
    size_t size() const { return mText.size(); }
    bool operator==(const String16& o) const { return mText == o.mText; }
    bool operator!=(const String16& o) const { return mText != o.mText; }

private:
    std::u16string mText;
};

// The data of one binder call and of its reply.
class Parcel {
public:
    status_t writeInt32(int32_t value);
    status_t writeString16(const String16& text);
    status_t writeInterfaceToken(const String16& descriptor);
    status_t writeNoException();
    int32_t readInt32() const;
    String16 readString16() const;
    // True when the call names this descriptor.
    bool enforceInterface(const String16& descriptor) const;
    // 0 when the callee threw no exception.
    int32_t readExceptionCode() const;

private:
    std::vector<int32_t> mData;
    mutable size_t mPos = 0;
};

class IInterface;
class BBinder;

class IBinder : public virtual RefBase {
public:
    enum { FIRST_CALL_TRANSACTION = 0x00000001 };
    virtual const String16& getInterfaceDescriptor() const = 0;
    // The interface object when it lives in this process and has the descriptor, else null.
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) = 0;
    virtual BBinder* localBinder();
};

// A binder object of this process: transactions reach its onTransact.
class BBinder : public IBinder {
public:
    const String16& getInterfaceDescriptor() const override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
    BBinder* localBinder() override;

protected:
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);
};

class IInterface : public virtual RefBase {
public:
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    virtual IBinder* onAsBinder() = 0;
};

// A local binder that implements interface INTERFACE.
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& descriptor) override {
        if (descriptor == INTERFACE::descriptor) return sp<IInterface>(static_cast<INTERFACE*>(this));
        return nullptr;
    }
    const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

protected:
    IBinder* onAsBinder() override { return this; }
};

class IServiceManager : public IInterface {
public:
    static const String16 descriptor;
    // The binder registered under name, or null; never waits.
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false) = 0;
};

sp<IServiceManager> defaultServiceManager();

// The interface of the "permission" service, through which platform services check their clients.
class IPermissionController : public IInterface {
public:
    static const String16 descriptor;
    enum { CHECK_PERMISSION_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION };
    virtual bool checkPermission(const String16& permission, int32_t pid, int32_t uid) = 0;
};

class BnPermissionController : public BnInterface<IPermissionController> {
public:
    // Decodes a permission check and answers it through checkPermission.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
};

}  // namespace android
