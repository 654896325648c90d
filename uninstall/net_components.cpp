/*
 * Removes one network component by its id through the COM network configuration objects.
 * DeinstallNetComponent opens the configuration under its write lock, finds the component, has its
 * class's setup object deinstall it, applies the change and closes again. OpenNetCfgWriteLocked
 * leaves COM initialised and the lock held when it returns S_OK, so each such call needs one
 * matching CloseNetCfg on the same thread. While another program holds the lock,
 * PromptNetCfgLockHolder lets the user retry or skip.
 */
#include "net_components.h"

#include "text_utilities.h"

#define LOCK_TIMEOUT_MS 5000
#define LOCK_MESSAGE_CHARS 1024
#define DEFAULT_LOCK_HOLDER_CAPTION "Could not uninstall network service\\protocol"
#define DEFAULT_LOCK_HOLDER_TEXT                                                                                       \
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to skip "                 \
    "uninstallation:\n"

static const WCHAR ClientDescription[] = L"TQIR_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER";

// The identities of the network configuration objects.
static const GUID NetCfgClassId = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
static const GUID NetCfgInterfaceId = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
static const GUID NetCfgLockInterfaceId = {
    0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
static const GUID NetCfgClassInterfaceId = {
    0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
static const GUID NetCfgClassSetupInterfaceId = {
    0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

int PromptNetCfgLockHolder(UninstallContext *Context, LPCWSTR HolderName)
{
    // A missing context or product ends like a quiet run, since the texts of the box come from the
    // product.
    if (Context == NULL || Context->Product == NULL || Context->Quiet) {
        return IDCANCEL;
    }
    const ProductDescriptor *product = Context->Product;
    // At most as many characters as fit the message even at two bytes each.
    char holder[LOCK_MESSAGE_CHARS];
    int holderChars = 0;
    // Counting stops at 511 characters: at two bytes each that is 1022, within the 1023 bytes
    // offered to the conversion, with one more left for the terminating zero.
    while (HolderName != NULL && HolderName[holderChars] != 0 && holderChars < LOCK_MESSAGE_CHARS / 2 - 1) {
        ++holderChars;
    }
    int holderBytes = holderChars == 0 ? 0
                                       : WideCharToMultiByte(CP_ACP, 0, HolderName, holderChars, holder,
                                                             sizeof(holder) - 1, NULL, NULL);
    // Given an explicit length, the conversion writes no terminating zero. An empty name or a
    // failed conversion counts 0 bytes and leaves an empty text.
    holder[holderBytes > 0 ? holderBytes : 0] = '\0';
    // A long holder name is shown cut, never written past the message.
    char message[LOCK_MESSAGE_CHARS];
    CopyText(message, sizeof(message),
             product->LockHolderText != NULL ? product->LockHolderText : DEFAULT_LOCK_HOLDER_TEXT);
    AppendText(message, sizeof(message), holder);
    return MessageBoxA(NULL, message,
                       product->LockHolderCaption != NULL ? product->LockHolderCaption : DEFAULT_LOCK_HOLDER_CAPTION,
                       MB_RETRYCANCEL);
}

// On S_OK the caller holds a reference in *NetCfg, the write lock and one COM initialisation; on
// any other result *NetCfg is NULL and all of these have been given back.
HRESULT OpenNetCfgWriteLocked(LPCWSTR ClientDescription, INetCfg **NetCfg, UninstallContext *Context)
{
    *NetCfg = NULL;
    HRESULT result = CoInitialize(NULL);
    if (result != S_OK) {
        // S_FALSE still counts as an initialisation to be undone.
        if (SUCCEEDED(result)) {
            CoUninitialize();
        }
        return result;
    }
    INetCfg *created = NULL;
    INetCfgLock *lock = NULL;
    result = CoCreateInstance(NetCfgClassId, NULL, CLSCTX_INPROC_SERVER, NetCfgInterfaceId, (void **)&created);
    if (result == S_OK) {
        result = created->QueryInterface(NetCfgLockInterfaceId, (void **)&lock);
    }
    // Each pass is one attempt at the lock, and only a retry goes round again. If creation or the
    // query failed, the loop is skipped, so lock is valid inside it.
    while (result == S_OK) {
        LPWSTR holder = NULL;
        result = lock->AcquireWriteLock(LOCK_TIMEOUT_MS, ClientDescription, &holder);
        if (result == S_FALSE) {
            int answer = PromptNetCfgLockHolder(Context, holder);
            // The name is COM task memory owned by this side; it is freed before a retry resets
            // the pointer.
            CoTaskMemFree(holder);
            if (answer == IDRETRY) {
                result = S_OK;
                continue;
            }
            // The result stays S_FALSE, which tells the caller that the user skipped the removal.
            break;
        }
        if (holder != NULL) {
            CoTaskMemFree(holder);
        }
        if (result != S_OK) {
            break;
        }
        // The configuration is initialised after the lock is taken, as changing it requires.
        result = created->Initialize(NULL);
        if (result == S_OK) {
            // The caller's own reference; the one in created is released below on every path.
            created->AddRef();
            *NetCfg = created;
        } else {
            lock->ReleaseWriteLock();
        }
        break;
    }
    if (lock != NULL) {
        // This drops the interface pointer, not the write lock, which lasts until
        // ReleaseWriteLock.
        lock->Release();
    }
    if (created != NULL) {
        created->Release();
    }
    if (result == S_OK) {
        return S_OK;
    }
    CoUninitialize();
    return result;
}

// Undoes OpenNetCfgWriteLocked in reverse order: CoUninitialize comes last, once the references
// are gone.
HRESULT CloseNetCfg(INetCfg *NetCfg)
{
    HRESULT result = NetCfg->Uninitialize();
    if (result == S_OK) {
        INetCfgLock *lock = NULL;
        if (NetCfg->QueryInterface(NetCfgLockInterfaceId, (void **)&lock) == S_OK) {
            lock->ReleaseWriteLock();
            lock->Release();
        }
    }
    NetCfg->Release();
    CoUninitialize();
    return result;
}

HRESULT DeinstallNetComponent(LPCWSTR ComponentId, UninstallContext *Context, LONG *RebootNeeded)
{
    INetCfg *netCfg = NULL;
    HRESULT result = OpenNetCfgWriteLocked(ClientDescription, &netCfg, Context);
    if (result != S_OK) {
        return result;
    }
    INetCfgComponent *component = NULL;
    INetCfgClass *netClass = NULL;
    INetCfgClassSetup *setup = NULL;
    GUID classGuid;
    result = netCfg->FindComponent(ComponentId, &component);
    if (result == S_OK) {
        result = component->GetClassGuid(&classGuid);
    }
    // Each step runs only if the one before gave S_OK, so the result of a failed lookup, such as
    // S_FALSE for a component that is not installed, reaches the caller unchanged.
    if (result == S_OK) {
        result = netCfg->QueryNetCfgClass(&classGuid, NetCfgClassInterfaceId, (void **)&netClass);
    }
    if (result == S_OK) {
        result = netClass->QueryInterface(NetCfgClassSetupInterfaceId, (void **)&setup);
    }
    if (result == S_OK) {
        OBO_TOKEN token;
        memset(&token, 0, sizeof(token));
        token.Type = OBO_USER;
        result = setup->DeInstall(component, &token, NULL);
        if (result == S_OK || result == NETCFG_S_REBOOT) {
            if (result == NETCFG_S_REBOOT) {
                *RebootNeeded = 1;
            }
            // DeInstall alone does not commit the removal; Apply does. Either may ask for a
            // restart, which is noted in the flag, and Apply's restart code becomes S_OK so that
            // the caller sees plain success.
            result = netCfg->Apply();
            if (result == NETCFG_S_REBOOT) {
                *RebootNeeded = 1;
                result = S_OK;
            }
        }
    }
    // These pointers must go before CloseNetCfg, which ends COM for this call.
    if (setup != NULL) {
        setup->Release();
    }
    if (netClass != NULL) {
        netClass->Release();
    }
    if (component != NULL) {
        component->Release();
    }
    CloseNetCfg(netCfg);
    return result;
}
