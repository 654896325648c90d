// The network configuration objects of the Win32 interface (INetCfg and its
// companions) as COM interfaces: classes of pure virtual methods in the
// order of their vtables, so that product code calls them as it calls the
// SDK's. Also the COM library calls they need and the wide-to-ANSI
// conversion of a lock holder's name.
#pragma once

#include "sim/win32_types.h"
#include "sim/win32_registry.h"

typedef GUID IID;
typedef GUID CLSID;
// References, so callers pass the GUID itself and not its address, and a null identifier cannot be
// expressed.
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

#define STDMETHODCALLTYPE
// Contains the HRESULT return type as well as the export marking, which is why CoUninitialize and
// CoTaskMemFree, returning void, spell out TQ58_WIN32_API instead.
#define WINOLEAPI TQ58_WIN32_API HRESULT

#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)

#define NETCFG_E_ALREADY_INITIALIZED ((HRESULT)0x8004A020L)
#define NETCFG_E_NOT_INITIALIZED ((HRESULT)0x8004A021L)
#define NETCFG_E_IN_USE ((HRESULT)0x8004A022L)
#define NETCFG_E_NO_WRITE_LOCK ((HRESULT)0x8004A024L)
// Bit 31 is clear, so SUCCEEDED accepts it: the change was made but needs a restart. Apart from
// that bit the value equals NETCFG_E_ALREADY_INITIALIZED (0x8004A020), so compare the whole value
// and not just the low part.
#define NETCFG_S_REBOOT ((HRESULT)0x0004A020L)

#define CLSCTX_INPROC_SERVER 0x1

// These three methods take vtable slots 0 to 2 of each interface derived from it. A virtual
// destructor would add slots and shift the derived methods, so objects are given up through
// Release and not through delete.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown *LPUNKNOWN;

struct IEnumNetCfgComponent;
// Declared ahead because OBO_TOKEN holds a pointer to it before the interface is defined below.
struct INetCfgComponent;

typedef enum tagOBO_TOKEN_TYPE {
    OBO_USER = 1,
    OBO_COMPONENT = 2,
    OBO_SOFTWARE = 3,
} OBO_TOKEN_TYPE;

// Names the owner on whose behalf a component is installed or removed. Type selects which fields
// count: pncc goes with OBO_COMPONENT, the manufacturer, product and display names with
// OBO_SOFTWARE.
typedef struct tagOBO_TOKEN {
    OBO_TOKEN_TYPE Type;
    INetCfgComponent *pncc;
    LPCWSTR pszwManufacturer;
    LPCWSTR pszwProduct;
    LPCWSTR pszwDisplayName;
    BOOL fRegistered;
} OBO_TOKEN;

// Type takes 4 bytes plus 4 of padding, the four pointers 32, and fRegistered 4 plus 4 of tail
// padding: 48.
static_assert(sizeof(OBO_TOKEN) == 48, "OBO_TOKEN layout");

// The order of declaration is the binary contract: after the IUnknown slots, GetDisplayName is
// slot 3 and GetId slot 6. Insert or reorder nothing. Strings handed out through LPWSTR * belong
// to the caller, who releases them with CoTaskMemFree.
struct INetCfgComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *ppszwDisplayName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR pszwDisplayName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *pszwHelpText) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppszwId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD pdwCharacteristics) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *pGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *ppszwDevNodeId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *pGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *ppszwBindName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *pulStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *phkey) = 0;
    virtual HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND hwndParent, DWORD dwFlags, IUnknown *punkContext) = 0;
};

// To change the configuration, take the write lock through INetCfgLock before Initialize, make the
// changes, commit them with Apply, then call Uninitialize and release the lock.
struct INetCfg : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(PVOID pvReserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE Apply() = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *pguidClass,
                                                     IEnumNetCfgComponent **ppenumComponent) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId, INetCfgComponent **pComponent) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *pguidClass, REFIID riid, void **ppvObject) = 0;
};

struct INetCfgLock : public IUnknown {
    // A timeout while another client holds the lock gives S_FALSE, which SUCCEEDED accepts; test
    // for S_OK. The holder's description then comes back through ppszwClientDescription.
    virtual HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD cmsTimeout, LPCWSTR pszwClientDescription,
                                                       LPWSTR *ppszwClientDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseWriteLock() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *ppszwClientDescription) = 0;
};

struct INetCfgClass : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId, INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **ppenumComponent) = 0;
};

struct INetCfgClassSetup : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND hwndParent, OBO_TOKEN *pOboToken,
                                                       INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE Install(LPCWSTR pszwInfId, OBO_TOKEN *pOboToken, DWORD dwSetupFlags,
                                              DWORD dwUpgradeFromBuildNo, LPCWSTR pszwAnswerFile,
                                              LPCWSTR pszwAnswerSections, INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *pComponent, OBO_TOKEN *pOboToken,
                                                LPWSTR *pmszwRefs) = 0;
};

// S_FALSE means that the thread was already initialized and still needs a matching CoUninitialize.
// RPC_E_CHANGED_MODE is a failure and must not be matched by one.
WINOLEAPI CoInitialize(LPVOID pvReserved);
TQ58_WIN32_API void CoUninitialize(void);
WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv);
TQ58_WIN32_API void CoTaskMemFree(LPVOID pv);

#define CP_ACP 0
// With cchWideChar of -1 the input is read up to its terminator, and the terminator is converted
// and counted too. A cbMultiByte of 0 returns the size needed and writes nothing.
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar);
