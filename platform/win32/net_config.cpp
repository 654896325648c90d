// The network configuration objects over the machine's NetConfiguration:
// one object for INetCfg and INetCfgLock, one per class for INetCfgClass and
// INetCfgClassSetup, one per component found. Each counts its references
// and goes with its last Release.
#include "user_api.h"

#include "kernel/machine.h"
#include "kernel/wide_text.h"
#include "win32/net_config.h"

#include <cstdlib>
#include <cstring>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

// All objects reach the shared state through here: the initialized and writeLocked flags, the
// components and the list of calls. They belong to the machine and outlast the objects.
NetConfiguration &config()
{
    return Machine::current().component<NetConfiguration>();
}

const GUID kClsidCNetCfg = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kIidINetCfg = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kIidINetCfgLock = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kIidINetCfgClass = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kIidINetCfgClassSetup = {0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Reference counting shared by every object here.
class Counted {
protected:
    // liveObjects goes up and down with each object, so it stays above zero while a reference has
    // not been released.
    Counted() { ++config().liveObjects; }
    // Has to be virtual: release() deletes through a Counted pointer, and the derived part must be
    // destroyed as well.
    virtual ~Counted() { --config().liveObjects; }
    ULONG addRef() { return ++references_; }
    ULONG release()
    {
        // The count is copied first because references_ no longer exists after the delete.
        ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // A new object starts with one reference, held by the code that made it. That code must pass
    // it on or release it.
    ULONG references_ = 1;
};

// QueryInterface of an object with two interfaces; the first also answers
// for IUnknown.
template <typename First, typename Second, typename Object>
HRESULT queryEither(Object *self, REFIID riid, void **object, const GUID &firstId, const GUID &secondId)
{
    // The casts matter because the two interfaces sit at different addresses inside the object,
    // and the caller needs the one it asked for. IUnknown gives the First pointer each time, so
    // callers can compare identities. An unknown id leaves the caller's pointer null and the count
    // unchanged.
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(riid, firstId) || IsEqualGUID(riid, kIidIUnknown))
        *object = static_cast<First *>(self);
    else if (IsEqualGUID(riid, secondId))
        *object = static_cast<Second *>(self);
    else
        return E_NOINTERFACE;
    static_cast<First *>(self)->AddRef();
    return S_OK;
}

// Holds only the component's id and looks the component up on each use, so it never keeps a
// pointer into the configuration.
class ComponentObject final : public INetCfgComponent, Counted {
public:
    explicit ComponentObject(std::u16string id) : id_(std::move(id)) {}
    const std::u16string &id() const { return id_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(riid, kIidIUnknown))
            return E_NOINTERFACE;
        *object = static_cast<INetCfgComponent *>(this);
        addRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *guid) override
    {
        // DeInstall only clears the installed flag and leaves the entry in the list, so the class
        // can still be read after a removal. E_FAIL means the id is no longer in the
        // configuration.
        NetComponent *component = config().find(id_);
        if (guid == nullptr)
            return E_POINTER;
        if (component == nullptr)
            return E_FAIL;
        *guid = component->classGuid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND, DWORD, IUnknown *) override { return E_NOTIMPL; }

private:
    std::u16string id_;
};

// Copies unit by unit, since WCHAR and char16_t are different types. Null gives an empty text.
std::u16string wideText(LPCWSTR text)
{
    std::u16string result;
    for (; text != nullptr && *text != 0; ++text)
        result.push_back(static_cast<char16_t>(*text));
    return result;
}

// A task-memory copy of a wide text, freed by the caller with CoTaskMemFree.
LPWSTR taskMemoryText(const std::u16string &text)
{
    // Room for the text and its terminating zero: "abc" takes 4 units. It must come from malloc
    // because CoTaskMemFree below calls free. Null is returned when there is no memory.
    auto *copy = static_cast<WCHAR *>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = 0;
    return copy;
}

// Stands for one device class, and guid_ limits DeInstall to components of that class. Both
// interfaces share one reference count.
class ClassObject final : public INetCfgClass, public INetCfgClassSetup, Counted {
public:
    explicit ClassObject(const GUID &guid) : guid_(guid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        return queryEither<INetCfgClass, INetCfgClassSetup>(this, riid, object, kIidINetCfgClass,
                                                            kIidINetCfgClassSetup);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR, INetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND, OBO_TOKEN *, INetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Install(LPCWSTR, OBO_TOKEN *, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                      INetCfgComponent **) override
    {
        return E_NOTIMPL;
    }
    // Removal has two steps: this marks the component as not installed, and Apply then reports
    // that component's applyResult. The write lock and an initialized configuration are needed,
    // and both are checked before the arguments.
    HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *component, OBO_TOKEN *token, LPWSTR *) override
    {
        NetConfiguration &net = config();
        // Recorded before the checks, so the list shows refused calls too.
        net.calls.push_back("DeInstall");
        if (!net.writeLocked || !net.initialized)
            return NETCFG_E_NO_WRITE_LOCK;
        if (component == nullptr || token == nullptr || token->Type != OBO_USER)
            return E_INVALIDARG;
        // The cast is unchecked, so the component must be a ComponentObject, the kind that
        // FindComponent gives out. A foreign implementation of INetCfgComponent would be read as
        // the wrong type.
        NetComponent *found = net.find(static_cast<ComponentObject *>(component)->id());
        // A component of another class is refused: a network service cannot be removed through the
        // object for protocols.
        if (found == nullptr || !IsEqualGUID(found->classGuid, guid_))
            return E_INVALIDARG;
        // Success codes other than S_OK, such as a request for a restart, also count as removed,
        // and the caller gets the exact code. A failure leaves the component installed.
        if (SUCCEEDED(found->deinstallResult))
            found->installed = false;
        return found->deinstallResult;
    }

private:
    GUID guid_;
};

// The lock and the initialized state are kept in NetConfiguration and not in this object.
// Releasing the object undoes neither; callers pair AcquireWriteLock with ReleaseWriteLock and
// Initialize with Uninitialize.
class NetCfgObject final : public INetCfg, public INetCfgLock, Counted {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        return queryEither<INetCfg, INetCfgLock>(this, riid, object, kIidINetCfg, kIidINetCfgLock);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE Initialize(PVOID) override
    {
        NetConfiguration &net = config();
        net.calls.push_back("Initialize");
        // Being initialized already takes precedence over the result set for the machine. A
        // failing initializeResult leaves the flag off, so Uninitialize is then refused as well.
        if (net.initialized)
            return NETCFG_E_ALREADY_INITIALIZED;
        if (FAILED(net.initializeResult))
            return net.initializeResult;
        net.initialized = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Uninitialize() override
    {
        NetConfiguration &net = config();
        net.calls.push_back("Uninitialize");
        if (!net.initialized)
            return NETCFG_E_NOT_INITIALIZED;
        // The write lock is a separate flag and stays held until ReleaseWriteLock.
        net.initialized = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Apply() override
    {
        NetConfiguration &net = config();
        net.calls.push_back("Apply");
        if (!net.initialized || !net.writeLocked)
            return NETCFG_E_NO_WRITE_LOCK;
        HRESULT result = S_OK;
        // Only components marked as not installed have a say. S_OK comes back when none of them
        // has another applyResult.
        for (const NetComponent &component : net.components)
            if (!component.installed && component.applyResult != S_OK)
                result = component.applyResult;
        return result;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *, IEnumNetCfgComponent **) override { return E_NOTIMPL; }
    // An unknown or removed component gives S_FALSE and a null pointer. S_FALSE passes SUCCEEDED,
    // so callers must compare with S_OK or test the pointer before using it.
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent **component) override
    {
        NetConfiguration &net = config();
        net.calls.push_back("FindComponent");
        if (component == nullptr || id == nullptr)
            return E_POINTER;
        *component = nullptr;
        if (!net.initialized)
            return NETCFG_E_NOT_INITIALIZED;
        // The lookup ignores case, and the new object takes the id as the configuration spells it.
        // Its first reference goes to the caller.
        NetComponent *found = net.find(wideText(id));
        if (found == nullptr || !found->installed)
            return S_FALSE;
        *component = new ComponentObject(found->id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *guid, REFIID riid, void **object) override
    {
        if (object == nullptr || guid == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (!config().initialized)
            return NETCFG_E_NOT_INITIALIZED;
        // The object starts with one reference and QueryInterface adds the caller's. Release then
        // drops the first, leaving 1 for the caller, or 0 when the interface was refused, which
        // deletes the object. The class GUID is not checked here; DeInstall compares it.
        ClassObject *created = new ClassObject(*guid);
        HRESULT result = created->QueryInterface(riid, object);
        static_cast<INetCfgClass *>(created)->Release();
        return result;
    }

    HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD, LPCWSTR description, LPWSTR *holder) override
    {
        NetConfiguration &net = config();
        net.calls.push_back("AcquireWriteLock");
        if (holder == nullptr || description == nullptr)
            return E_POINTER;
        *holder = nullptr;
        // Plays another program holding the lock: with lockHeldForAttempts at 2, two calls return
        // S_FALSE with the holder's name and the third gets the lock. The caller frees the name
        // with CoTaskMemFree.
        if (net.lockHeldForAttempts > 0) {
            // The wait for the other program ends without the lock.
            --net.lockHeldForAttempts;
            *holder = taskMemoryText(net.lockHolder);
            return S_FALSE;
        }
        // The lock is a flag for the whole machine, so a second acquire is refused even from the
        // object that holds it.
        if (net.writeLocked)
            return NETCFG_E_IN_USE;
        net.writeLocked = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseWriteLock() override
    {
        NetConfiguration &net = config();
        net.calls.push_back("ReleaseWriteLock");
        // Done without a check: releasing a lock that is not held also returns S_OK.
        net.writeLocked = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *) override { return E_NOTIMPL; }
};

} // namespace

// Gives the first match, or null. The result points into components, so it must not be kept while
// entries are added or removed.
NetComponent *NetConfiguration::find(const std::u16string &id)
{
    for (NetComponent &component : components)
        if (wide::equalIgnoringCase(component.id, id))
            return &component;
    return nullptr;
}

HRESULT CoInitialize(LPVOID pvReserved)
{
    NetConfiguration &net = config();
    net.calls.push_back("CoInitialize");
    ++net.comInitializations;
    // The first call gives S_OK and the second S_FALSE, unless COM was already up before the
    // program, when the first gives S_FALSE too. Each of these calls is counted and needs its own
    // CoUninitialize.
    return net.comInitializedBefore || net.comInitializations > 1 ? S_FALSE : S_OK;
}

void CoUninitialize(void)
{
    NetConfiguration &net = config();
    net.calls.push_back("CoUninitialize");
    // Once the count is back at 0, CoCreateInstance refuses, unless comInitializedBefore is set.
    --net.comInitializations;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    NetConfiguration &net = config();
    if (net.comInitializations <= 0 && !net.comInitializedBefore)
        return CO_E_NOTINITIALIZED;
    // One class is registered, in-process and without aggregation; any other request gets the same
    // error. The context is tested as a bit, so a mask with further contexts is accepted.
    if (!IsEqualGUID(rclsid, kClsidCNetCfg) || !(dwClsContext & CLSCTX_INPROC_SERVER) || pUnkOuter != nullptr)
        return REGDB_E_CLASSNOTREG;
    // The same exchange of references as in QueryNetCfgClass: a refused interface deletes the
    // object at Release, and the caller's pointer stays null.
    NetCfgObject *created = new NetCfgObject();
    HRESULT result = created->QueryInterface(riid, ppv);
    static_cast<INetCfg *>(created)->Release();
    return result;
}

// Counterpart of the malloc in taskMemoryText; null is allowed, as free ignores it.
void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}
