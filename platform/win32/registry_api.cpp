// The Win32 registry API (ANSI forms) over the machine's registry store, the
// same store the kernel's Zw routines use: HKEY_LOCAL_MACHINE is
// \Registry\Machine and HKEY_USERS is \Registry\User. String data is kept
// in UTF-16 as the kernel writes it and converted from and to the ANSI code
// page on the way.
#include "user_api.h"

#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstring>
#include <vector>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

// Both helpers look the component up on the current machine at each use, so no reference is kept
// from one call to the next.
Win32Process &process() { return Machine::current().component<Win32Process>(); }
RegistryStore &store() { return Machine::current().component<RegistryStore>(); }

// One of these bits is enough for mayGrant to treat a request as writing. KEY_READ shares no bit
// with the mask, so a plain read request passes it.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// Replaces the generic bits by the registry rights they stand for, so that later checks can test
// specific bits such as KEY_QUERY_VALUE. For example, GENERIC_READ alone becomes KEY_READ, and
// KEY_SET_VALUE passes through unchanged. MAXIMUM_ALLOWED is turned into KEY_ALL_ACCESS.
uint32_t mapGenericRights(uint32_t desired)
{
    uint32_t rights = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ)
        rights |= KEY_READ;
    if (desired & GENERIC_WRITE)
        rights |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE)
        rights |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        rights |= KEY_ALL_ACCESS;
    return rights;
}

// Translates the store's kernel statuses to Win32 codes. The mapping loses detail: a missing name
// and a missing path both give ERROR_FILE_NOT_FOUND, and a status without a case gives
// ERROR_INVALID_FUNCTION. A new status from the store needs its own case here if callers are to
// tell it apart.
LSTATUS toWin32(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_INVALID_NAME;
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
        return ERROR_BAD_PATHNAME;
    case STATUS_KEY_DELETED:
        return ERROR_KEY_DELETED;
    case STATUS_CANNOT_DELETE:
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_NO_MORE_ENTRIES:
        return ERROR_NO_MORE_ITEMS;
    case STATUS_CHILD_MUST_BE_VOLATILE:
        return ERROR_CHILD_MUST_BE_VOLATILE;
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_HANDLE:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The key behind a handle, with the rights it was opened with.
struct ResolvedKey {
    // The other fields are meaningful when this is ERROR_SUCCESS, so callers test it before they
    // touch the key.
    LSTATUS status = ERROR_SUCCESS;
    RegistryKeyPtr key;
    uint32_t granted = 0;
    // Passed on to each handle opened or created below this key, which is how mayGrant knows the
    // hive without looking at the path.
    bool machineHive = false;
};

// Turns a handle into a key in one of two ways: the two predefined roots are opened by path in the
// store, and other handles are looked up in the process's handle table, where they must refer to a
// KeyObject.
ResolvedKey resolveHandle(HKEY handle)
{
    ResolvedKey resolved;
    if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_USERS) {
        const char16_t *root = handle == HKEY_LOCAL_MACHINE ? u"\\Registry\\Machine" : u"\\Registry\\User";
        resolved.status = toWin32(store().openKey(nullptr, root, resolved.key));
        resolved.granted = KEY_ALL_ACCESS;
        // The users' hives are each user's own; only HKLM is guarded.
        resolved.machineHive = handle == HKEY_LOCAL_MACHINE;
        return resolved;
    }
    HandleObject *object = process().findHandle(handle);
    const KeyObject *key = object != nullptr ? std::get_if<KeyObject>(object) : nullptr;
    if (key == nullptr) {
        resolved.status = ERROR_INVALID_HANDLE;
        return resolved;
    }
    // A key can be deleted while handles to it are still open, so the check is made at each use of
    // the handle and not just when it is opened.
    if (key->key->isDeleted()) {
        resolved.status = ERROR_KEY_DELETED;
        return resolved;
    }
    resolved.key = key->key;
    resolved.granted = key->granted;
    resolved.machineHive = key->machineHive;
    return resolved;
}

// Rights a caller may have on a key of the machine's hives: a user who is no
// elevated administrator only reads them.
bool mayGrant(bool machineHive, uint32_t rights)
{
    // Reads, and requests outside the machine hive, pass without asking the settings. The
    // elevation test matters just for writing to the machine hive.
    if (!machineHive || (rights & kWriteRights) == 0)
        return true;
    return Machine::current().component<Win32Settings>().mayWriteMachineKeys();
}

// A null name becomes the empty string, so the callers need no separate case for it. For a value
// name this means the key's unnamed default value.
std::u16string subkeyPath(LPCSTR subKey) { return subKey != nullptr ? ansiToWide(subKey) : std::u16string(); }

// Data as a caller of an ANSI routine sees it.
std::vector<uint8_t> ansiData(const RegistryValue &value)
{
    // Other types, such as REG_BINARY and REG_DWORD, are handed out byte for byte.
    if (!isStringType(value.type))
        return value.data;
    std::u16string wide;
    // Joins the bytes in pairs, low byte first: 41 00 gives U+0041. The test on index + 1 drops an
    // odd last byte instead of reading past the end.
    for (std::size_t index = 0; index + 1 < value.data.size(); index += 2)
        wide.push_back(static_cast<char16_t>(value.data[index] | (value.data[index + 1] << 8)));
    std::string ansi = wideToAnsi(wide);
    return std::vector<uint8_t>(ansi.begin(), ansi.end());
}

// Copies data out the way RegQueryValueExA does: the size alone without a
// buffer, ERROR_MORE_DATA with the needed size when the buffer is short.
LSTATUS copyData(const std::vector<uint8_t> &data, LPBYTE buffer, LPDWORD size)
{
    // Asking for neither data nor size is allowed, as when a caller just tests whether a value
    // exists. A buffer without a size cannot be filled, because its length is unknown.
    if (size == nullptr)
        return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    // The caller's capacity must be saved before the needed size overwrites it. With 10 bytes of
    // data and *size at 4, *size becomes 10, the buffer stays untouched and the result is
    // ERROR_MORE_DATA.
    DWORD available = *size;
    *size = static_cast<DWORD>(data.size());
    if (buffer == nullptr)
        return ERROR_SUCCESS;
    if (available < data.size())
        return ERROR_MORE_DATA;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Copies a name into a caller's character buffer; the count excludes the
// terminating zero on success.
LSTATUS copyName(const std::u16string &name, LPSTR buffer, LPDWORD chars)
{
    if (buffer == nullptr || chars == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string ansi = wideToAnsi(name);
    // The incoming count must have room for the terminating zero. The name "Run" needs a count of
    // at least 4 and leaves 3 in it. A short buffer leaves both the count and the buffer as they
    // were.
    if (*chars < ansi.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    *chars = static_cast<DWORD>(ansi.size());
    return ERROR_SUCCESS;
}

// Stores the rights and the hive flag beside the key, where resolveHandle finds them again. The
// handle stays in the process's table until it is closed.
HKEY addKeyHandle(const RegistryKeyPtr &key, uint32_t rights, bool machineHive)
{
    return static_cast<HKEY>(process().addHandle(KeyObject{key, rights, machineHive}));
}

} // namespace

// Clears the result first, so a later failure leaves a null handle behind. The rights kept in the
// new handle come from samDesired, not from the rights of the parent handle.
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    ResolvedKey base = resolveHandle(hKey);
    if (base.status != ERROR_SUCCESS)
        return base.status;
    RegistryKeyPtr key;
    // The key is opened before the rights are checked, so a missing key reports
    // ERROR_FILE_NOT_FOUND even to a user who could not have written to it.
    LSTATUS status = toWin32(store().openKey(base.key, subkeyPath(lpSubKey), key));
    if (status != ERROR_SUCCESS)
        return status;
    uint32_t rights = mapGenericRights(samDesired);
    if (!mayGrant(base.machineHive, rights))
        return ERROR_ACCESS_DENIED;
    *phkResult = addKeyHandle(key, rights, base.machineHive);
    return ERROR_SUCCESS;
}

// Tries to open the key first and creates it when that fails. The caller gets a handle either way,
// and lpdwDisposition tells which of the two happened.
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    ResolvedKey base = resolveHandle(hKey);
    if (base.status != ERROR_SUCCESS)
        return base.status;
    uint32_t rights = mapGenericRights(samDesired);
    RegistryKeyPtr key;
    std::u16string path = subkeyPath(lpSubKey);
    // Any failure to open counts as not existing here. If the path itself is at fault, createKey
    // gets the same path and its status is what the caller sees.
    bool existing = store().openKey(base.key, path, key) == STATUS_SUCCESS;
    // Creating a key writes to the hive even when the caller asked for KEY_READ, so
    // KEY_CREATE_SUB_KEY is added to the test for a new key. The extra right is not stored in the
    // handle.
    if (!mayGrant(base.machineHive, rights | (existing ? 0 : KEY_CREATE_SUB_KEY)))
        return ERROR_ACCESS_DENIED;
    bool created = false;
    if (!existing) {
        RegistryCreateOptions options;
        // Missing parents are made on the way: creating A\B\C needs neither A nor A\B to exist
        // beforehand.
        options.createIntermediateKeys = true;
        options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
        LSTATUS status = toWin32(store().createKey(base.key, path, options, key, &created));
        if (status != ERROR_SUCCESS)
            return status;
    }
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = addKeyHandle(key, rights, base.machineHive);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    ResolvedKey key = resolveHandle(hKey);
    if (key.status != ERROR_SUCCESS)
        return key.status;
    if ((key.granted & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // Checked before the lookup, so a bad call fails without having written the type.
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    RegistryValue value;
    LSTATUS status = toWin32(store().queryValue(key.key, subkeyPath(lpValueName), value));
    if (status != ERROR_SUCCESS)
        return status;
    // Written ahead of the data, so a caller that gets ERROR_MORE_DATA already knows the type as
    // well as the needed size.
    if (lpType != nullptr)
        *lpType = value.type;
    return copyData(ansiData(value), lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData)
{
    ResolvedKey key = resolveHandle(hKey);
    if (key.status != ERROR_SUCCESS)
        return key.status;
    if ((key.granted & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> data;
    if (isStringType(dwType)) {
        // Converts exactly cbData bytes and adds no terminator of its own: a string is stored with
        // a terminating zero when the caller counted one in cbData.
        std::u16string wide = ansiToWide(std::string_view(reinterpret_cast<const char *>(lpData), cbData));
        for (char16_t c : wide) {
            // Low byte first, the order ansiData reads back. The two must stay in step.
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
    } else if (cbData != 0) {
        data.assign(lpData, lpData + cbData);
    }
    return toWin32(store().setValue(key.key, subkeyPath(lpValueName), dwType, data));
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    ResolvedKey key = resolveHandle(hKey);
    if (key.status != ERROR_SUCCESS)
        return key.status;
    if ((key.granted & KEY_ENUMERATE_SUB_KEYS) == 0)
        return ERROR_ACCESS_DENIED;
    std::u16string name;
    // A STATUS_NO_MORE_ENTRIES from the store reaches the caller as ERROR_NO_MORE_ITEMS, the usual
    // end of an enumeration loop.
    LSTATUS status = toWin32(store().enumerateSubkey(key.key, dwIndex, name));
    if (status != ERROR_SUCCESS)
        return status;
    status = copyName(name, lpName, lpcchName);
    if (status != ERROR_SUCCESS)
        return status;
    // Key classes are not looked up, so a caller that asks gets an empty one.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        RegistryKeyPtr subkey;
        // The time comes from the subkey, not from the key being enumerated. If the subkey cannot
        // be opened, the time is given as zero and the call still succeeds.
        int64_t time = store().openKey(key.key, name, subkey) == STATUS_SUCCESS ? subkey->lastWriteTime() : 0;
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(time);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(time) >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    ResolvedKey key = resolveHandle(hKey);
    if (key.status != ERROR_SUCCESS)
        return key.status;
    if ((key.granted & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    RegistryValue value;
    LSTATUS status = toWin32(store().enumerateValue(key.key, dwIndex, value));
    if (status != ERROR_SUCCESS)
        return status;
    // The name goes out before the type and data. If its buffer is short, neither of those is
    // written. If just the data buffer is short, the name count has already been replaced by the
    // name's length, and a retry must set it again.
    status = copyName(value.name, lpValueName, lpcchValueName);
    if (status != ERROR_SUCCESS)
        return status;
    if (lpType != nullptr)
        *lpType = value.type;
    return copyData(ansiData(value), lpData, lpcbData);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    ResolvedKey key = resolveHandle(hKey);
    if (key.status != ERROR_SUCCESS)
        return key.status;
    // The second test is needed for the predefined HKEY_LOCAL_MACHINE, to which resolveHandle
    // gives KEY_ALL_ACCESS whoever the user is.
    if ((key.granted & KEY_SET_VALUE) == 0 || !mayGrant(key.machineHive, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    return toWin32(store().deleteValue(key.key, subkeyPath(lpValueName)));
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // A null name is refused because subkeyPath would turn it into an empty path, which names no
    // subkey.
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    ResolvedKey base = resolveHandle(hKey);
    if (base.status != ERROR_SUCCESS)
        return base.status;
    RegistryKeyPtr key;
    LSTATUS status = toWin32(store().openKey(base.key, subkeyPath(lpSubKey), key));
    if (status != ERROR_SUCCESS)
        return status;
    // The right to delete is judged by the hive and the user. The rights the parent handle was
    // opened with are not consulted.
    if (!mayGrant(base.machineHive, DELETE))
        return ERROR_ACCESS_DENIED;
    return toWin32(store().deleteKey(key));
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // The predefined keys are constants without an entry in the handle table, so closing them
    // succeeds and changes nothing.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT ||
        hKey == HKEY_CURRENT_CONFIG || hKey == HKEY_PERFORMANCE_DATA)
        return ERROR_SUCCESS;
    // The table also holds objects of other kinds, so a handle that is found but is no key is
    // refused and stays open.
    HandleObject *object = process().findHandle(hKey);
    if (object == nullptr || std::get_if<KeyObject>(object) == nullptr)
        return ERROR_INVALID_HANDLE;
    process().closeHandle(hKey);
    return ERROR_SUCCESS;
}
