// The simulated machine's registry: one hierarchical store shared by the
// kernel (Zw and Rtl registry routines) and user mode (the Win32 Reg API).
//
// Layout. The root key is "\Registry"; it holds "Machine" and "User". A path
// is a list of key names joined by '\'. An absolute path begins with '\' and
// names the root first ("\Registry\Machine\SYSTEM"); a relative path (no
// leading '\') is resolved from a base key; the empty relative path names the
// base itself. A fresh store holds the keys a freshly booted machine has:
// Machine\SYSTEM\CurrentControlSet\{Control,Enum,Services}, Machine\SOFTWARE,
// Machine\HARDWARE\DEVICEMAP and an empty User.
//
// Names. Key and value names are case-insensitive and case-preserving: a key
// keeps the spelling it was created with. Subkeys enumerate in a stable order,
// sorted by their upper-cased names; values enumerate in the order they were
// first set. A key name is 1 to 255 characters without '\' or NUL; a value
// name is at most 16383 characters (the empty name is the key's default
// value); keys nest at most 512 deep.
//
// Values. Any type number is kept (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_DWORD, REG_BINARY, REG_QWORD, REG_NONE, ...) and the data bytes are kept
// exactly as written: a REG_SZ need not end in a NUL, a REG_DWORD need not be
// four bytes. Readers check what they get.
//
// Keys are handed out as RegistryKeyPtr (shared ownership). A key deleted
// while someone holds it stays valid as an object but every operation on it
// fails with STATUS_KEY_DELETED, as an open handle to a deleted key does.
//
// Errors are NTSTATUS codes (user-mode callers map them to Win32 codes):
//   STATUS_OBJECT_NAME_NOT_FOUND   key or value absent, or a missing parent
//   STATUS_OBJECT_NAME_INVALID     empty component, name too long, bad characters
//   STATUS_OBJECT_PATH_SYNTAX_BAD  absolute path with a base, or relative without
//   STATUS_KEY_DELETED             the key was deleted
//   STATUS_CANNOT_DELETE           deleting the root, a hive, or a key with subkeys
//   STATUS_NO_MORE_ENTRIES         enumeration index past the end
//   STATUS_CHILD_MUST_BE_VOLATILE  a non-volatile key under a volatile one
//   STATUS_ACCESS_DENIED           creating a key beside Machine and User
//   STATUS_INVALID_PARAMETER       null key or data pointer with a size
//
// Persistence. saveText/saveToFile write every non-volatile key and value in a
// readable text form (see registry_text.cpp); loadText/loadFromFile replace
// the whole store with what such a text holds, exactly as it was saved.
#pragma once

#include "sim/nt_types.h"
#include "sim/nt_status.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq58::sim {

inline constexpr std::size_t kRegistryMaxKeyNameChars = 255;
inline constexpr std::size_t kRegistryMaxValueNameChars = 16383;
inline constexpr std::size_t kRegistryMaxDepth = 512;

struct RegistryValue {
    std::u16string name;
    ULONG type = 0;
    std::vector<std::uint8_t> data;
};

class Machine;
class RegistryKey;
using RegistryKeyPtr = std::shared_ptr<RegistryKey>;

class RegistryKey {
public:
    const std::u16string &name() const { return name_; }
    // The absolute path, e.g. "\Registry\Machine\SYSTEM" (empty once deleted).
    std::u16string path() const;
    bool isDeleted() const { return deleted_; }
    bool isVolatile() const { return volatile_; }
    // Virtual-clock time (100 ns units) of the last change to the key itself
    // or its values; 0 unless the store has a clock.
    std::int64_t lastWriteTime() const { return lastWriteTime_; }
    std::size_t subkeyCount() const { return subkeys_.size(); }
    std::size_t valueCount() const { return values_.size(); }
    // The longest subkey name and value name (in characters) and the largest
    // value data (in bytes): what KeyFullInformation reports.
    std::size_t longestSubkeyName() const;
    std::size_t longestValueName() const;
    std::size_t largestValueData() const;

private:
    friend class RegistryStore;
    std::u16string name_;
    RegistryKey *parent_ = nullptr;
    std::map<std::u16string, RegistryKeyPtr> subkeys_; // by folded name
    std::vector<RegistryValue> values_;
    bool deleted_ = false;
    bool volatile_ = false;
    std::int64_t lastWriteTime_ = 0;
};

struct RegistryCreateOptions {
    // Create missing keys along the path (the Win32 way); otherwise only the
    // last key may be missing and its parent must exist (the kernel's way).
    bool createIntermediateKeys = false;
    // A volatile key is not saved and its subkeys must be volatile too.
    bool isVolatile = false;
};

// The user signed in on a booted machine: its hive and its classes hive
// ("<sid>_Classes") are loaded under \Registry\User.
inline constexpr const char16_t *kSignedInUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1000";

class RegistryStore {
public:
    RegistryStore();
    // As a Machine component (machine.component<RegistryStore>()): key write
    // times follow the machine's virtual system time.
    explicit RegistryStore(Machine &machine);
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    // Source of key write times (virtual time); none leaves them 0.
    void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

    RegistryKeyPtr root() const { return root_; }

    // Keys. `base` null means `path` is absolute.
    NTSTATUS openKey(const RegistryKeyPtr &base, std::u16string_view path, RegistryKeyPtr &key) const;
    NTSTATUS createKey(const RegistryKeyPtr &base, std::u16string_view path, const RegistryCreateOptions &options,
                       RegistryKeyPtr &key, bool *created = nullptr);
    // Deletes a key without subkeys.
    NTSTATUS deleteKey(const RegistryKeyPtr &key);
    // Deletes a key with everything below it.
    NTSTATUS deleteKeyTree(const RegistryKeyPtr &key);
    NTSTATUS enumerateSubkey(const RegistryKeyPtr &key, std::size_t index, std::u16string &name) const;

    // Values.
    NTSTATUS setValue(const RegistryKeyPtr &key, std::u16string_view name, ULONG type, const void *data,
                      std::size_t size);
    NTSTATUS setValue(const RegistryKeyPtr &key, std::u16string_view name, ULONG type,
                      const std::vector<std::uint8_t> &data)
    {
        return setValue(key, name, type, data.data(), data.size());
    }
    NTSTATUS queryValue(const RegistryKeyPtr &key, std::u16string_view name, RegistryValue &value) const;
    NTSTATUS deleteValue(const RegistryKeyPtr &key, std::u16string_view name);
    NTSTATUS enumerateValue(const RegistryKeyPtr &key, std::size_t index, RegistryValue &value) const;

    // Conveniences over absolute paths for machine setup and tests. Writers
    // create missing keys; strings are stored with their terminating NUL.
    NTSTATUS writeValue(std::u16string_view keyPath, std::u16string_view name, ULONG type, const void *data,
                        std::size_t size);
    NTSTATUS writeString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
                         ULONG type = 1 /* REG_SZ */);
    NTSTATUS writeMultiString(std::u16string_view keyPath, std::u16string_view name,
                              const std::vector<std::u16string> &strings);
    NTSTATUS writeDword(std::u16string_view keyPath, std::u16string_view name, ULONG value);
    NTSTATUS readValue(std::u16string_view keyPath, std::u16string_view name, RegistryValue &value) const;
    bool keyExists(std::u16string_view keyPath) const;

    // Persistence.
    std::string saveText() const;
    // Replaces the store's contents; on failure the store is unchanged and
    // `error` (when given) says which line was wrong.
    NTSTATUS loadText(std::string_view text, std::string *error = nullptr);
    NTSTATUS saveToFile(const std::string &fileName) const;
    NTSTATUS loadFromFile(const std::string &fileName, std::string *error = nullptr);

    // Utilities for callers that parse names themselves.
    static bool isValidKeyName(std::u16string_view name);
    static std::vector<std::u16string> splitPath(std::u16string_view path);

private:
    void layOutSystemSettings();
    NTSTATUS resolve(const RegistryKeyPtr &base, std::u16string_view path, std::vector<std::u16string> &names,
                     RegistryKeyPtr &start) const;
    void touch(RegistryKey &key);
    static RegistryKeyPtr makeKey(std::u16string_view name, RegistryKey *parent, bool isVolatile);
    static void markDeleted(RegistryKey &key);

    RegistryKeyPtr root_;
    std::function<std::int64_t()> clock_;
};

} // namespace tq58::sim
