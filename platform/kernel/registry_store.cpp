// The registry store: keys, values and the conveniences over absolute paths.
// Its text form is in registry_text.cpp.
#include "kernel/registry_store.h"

#include "kernel/machine.h"
#include "kernel/wide_text.h"

#include <algorithm>

namespace tq58::sim {

namespace {

// Implements an in-memory tree of keys in which each parent owns its children through a map
// indexed by folded name, while children point back with plain pointers. Path-based calls pass
// through resolve, which checks the whole path before openKey or createKey walks it from the root
// or a base key. The absolute-path helpers at the end open or create a key and then hand over to
// the value methods. Deletion detaches a key from its parent and marks the whole branch, so
// handles still held are refused by later calls. Successful changes go through touch, which stamps
// a time once a clock is set.
constexpr ULONG kRegDword = 4;
constexpr ULONG kRegMultiSz = 7;

} // namespace

// Climbs the parent pointers to the root, then joins the names in reverse. The root's own name is
// included, so the result can be passed back to openKey with a null base.
std::u16string RegistryKey::path() const
{
    if (deleted_)
        return {};
    std::vector<const RegistryKey *> chain;
    for (const RegistryKey *k = this; k != nullptr; k = k->parent_)
        chain.push_back(k);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += u'\\';
        out += (*it)->name_;
    }
    return out;
}

// Lengths are counted in UTF-16 units without a terminator; a key with no subkeys gives 0.
std::size_t RegistryKey::longestSubkeyName() const
{
    std::size_t longest = 0;
    for (const auto &[folded, subkey] : subkeys_)
        longest = std::max(longest, subkey->name_.size());
    return longest;
}

std::size_t RegistryKey::longestValueName() const
{
    std::size_t longest = 0;
    for (const RegistryValue &value : values_)
        longest = std::max(longest, value.name.size());
    return longest;
}

std::size_t RegistryKey::largestValueData() const
{
    std::size_t largest = 0;
    for (const RegistryValue &value : values_)
        largest = std::max(largest, value.data.size());
    return largest;
}

// Sets only the child's link to its parent. The caller must insert the result in the parent's
// subkeys_ under the folded name, or lookups will not find it.
RegistryKeyPtr RegistryStore::makeKey(std::u16string_view name, RegistryKey *parent, bool isVolatile)
{
    auto key = std::make_shared<RegistryKey>();
    key->name_ = std::u16string(name);
    key->parent_ = parent;
    key->volatile_ = isVolatile;
    return key;
}

RegistryStore::RegistryStore()
{
    root_ = makeKey(u"Registry", nullptr, false);
    // The two hives are inserted directly because createKey refuses to add anything right below
    // the root.
    for (const char16_t *hive : {u"Machine", u"User"})
        root_->subkeys_.emplace(wide::fold(hive), makeKey(hive, root_.get(), false));
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    for (const char16_t *path : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control",
                                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
                                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
                                 u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports",
                                 u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"})
        createKey(nullptr, path, options, key);
    // Needs root_ and the hives in place, since it builds everything through createKey.
    layOutSystemSettings();
}

// What a booted Windows has where the bus driver's system fixes look: the TCP/IP
// parameters, Media Center's machine keys, and the loaded user hives (the
// default user, the three service accounts, one signed-in user with the
// Media Center key of a user who has run it, and that user's classes).
void RegistryStore::layOutSystemSettings()
{
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    const std::u16string machine = u"\\Registry\\Machine\\";
    const std::u16string user = u"\\Registry\\User\\";
    const std::u16string mediaCenter = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
    createKey(nullptr, machine + u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", options, key);
    createKey(nullptr, machine + mediaCenter + u"\\Service", options, key);
    for (const char16_t *hive : {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", kSignedInUserSid})
        createKey(nullptr, user + hive + u"\\Software\\Microsoft\\Windows\\CurrentVersion", options, key);
    // The loop above has already created this user's "Software" key, and lookup ignores case, so
    // "SOFTWARE" here reuses it and the first spelling stays. Running this line before the loop
    // would change the spelling that enumeration returns.
    createKey(nullptr, user + kSignedInUserSid + u"\\" + mediaCenter, options, key);
    createKey(nullptr, user + kSignedInUserSid + u"_Classes", options, key);
}

// The delegated constructor finishes before the clock is set, so the keys laid out at start keep a
// write time of 0. The lambda holds a plain pointer, so the machine must outlive any change made
// through this store.
RegistryStore::RegistryStore(Machine &machine) : RegistryStore()
{
    Machine *owner = &machine;
    clock_ = [owner] { return owner->options().bootSystemTime + owner->now().count(); };
}

bool RegistryStore::isValidKeyName(std::u16string_view name)
{
    if (name.empty() || name.size() > kRegistryMaxKeyNameChars)
        return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'\0')
            return false;
    return true;
}

// Keeps empty components so that resolve can reject them: "A\\B" with a doubled separator gives
// "A", "" and "B", and a trailing separator gives an empty last name. Only an empty path gives no
// names at all.
std::vector<std::u16string> RegistryStore::splitPath(std::u16string_view path)
{
    std::vector<std::u16string> names;
    if (path.empty())
        return names;
    std::size_t start = 0;
    while (true) {
        std::size_t sep = path.find(u'\\', start);
        names.emplace_back(path.substr(start, sep == std::u16string_view::npos ? std::u16string_view::npos
                                                                                : sep - start));
        if (sep == std::u16string_view::npos)
            break;
        start = sep + 1;
    }
    return names;
}

// Turns a base and path into a start key and the names still to walk. It does not look up those
// names, so success says nothing about whether the key exists.
NTSTATUS RegistryStore::resolve(const RegistryKeyPtr &base, std::u16string_view path,
                                std::vector<std::u16string> &names, RegistryKeyPtr &start) const
{
    bool absolute = !path.empty() && path[0] == u'\\';
    if (base == nullptr) {
        if (!absolute)
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        names = splitPath(path.substr(1));
        if (names.empty() || !wide::equalIgnoringCase(names[0], root_->name_))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // The root's name has been matched, so it is dropped and the walk begins with the root's
        // children. "\Registry" alone leaves no names and therefore means the root itself.
        names.erase(names.begin());
        start = root_;
    } else {
        if (absolute)
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (base->deleted_)
            return STATUS_KEY_DELETED;
        names = splitPath(path);
        start = base;
    }
    // Depth counts the levels below the root, which is itself 0. With \Registry\Machine\SYSTEM as
    // base and "A\B" as path, two names plus two steps up to the root give 4.
    std::size_t depth = names.size();
    for (const RegistryKey *k = start.get(); k->parent_ != nullptr; k = k->parent_)
        ++depth;
    if (depth > kRegistryMaxDepth)
        return STATUS_OBJECT_NAME_INVALID;
    for (const auto &name : names)
        if (!isValidKeyName(name))
            return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::openKey(const RegistryKeyPtr &base, std::u16string_view path, RegistryKeyPtr &key) const
{
    // The copy also keeps the base alive, because resetting key could otherwise release the last
    // reference to it.
    RegistryKeyPtr from = base; // key may be the same variable as base
    key.reset();
    std::vector<std::u16string> names;
    RegistryKeyPtr current;
    NTSTATUS status = resolve(from, path, names, current);
    if (!NT_SUCCESS(status))
        return status;
    for (const auto &name : names) {
        auto it = current->subkeys_.find(wide::fold(name));
        if (it == current->subkeys_.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        current = it->second;
    }
    key = current;
    return STATUS_SUCCESS;
}

// Walks existing keys and creates from the first missing one. An existing key is returned as it
// is, whatever options.isVolatile says, and created stays false. An error leaves the tree
// unchanged: names are checked beforehand, and the tests below can only fail at the first missing
// key, since each later parent is a new key with the same volatility.
NTSTATUS RegistryStore::createKey(const RegistryKeyPtr &base, std::u16string_view path,
                                  const RegistryCreateOptions &options, RegistryKeyPtr &key, bool *created)
{
    RegistryKeyPtr from = base; // key may be the same variable as base
    key.reset();
    if (created)
        *created = false;
    std::vector<std::u16string> names;
    RegistryKeyPtr current;
    NTSTATUS status = resolve(from, path, names, current);
    if (!NT_SUCCESS(status))
        return status;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::u16string folded = wide::fold(names[i]);
        auto it = current->subkeys_.find(folded);
        if (it != current->subkeys_.end()) {
            current = it->second;
            continue;
        }
        bool last = i + 1 == names.size();
        if (!last && !options.createIntermediateKeys)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (current->volatile_ && !options.isVolatile)
            return STATUS_CHILD_MUST_BE_VOLATILE;
        if (current->parent_ == nullptr && current == root_)
            return STATUS_ACCESS_DENIED; // the hives are fixed
        RegistryKeyPtr child = makeKey(names[i], current.get(), options.isVolatile);
        touch(*child);
        current->subkeys_.emplace(std::move(folded), child);
        // Gaining a subkey counts as a change to the parent, so both keys are stamped.
        touch(*current);
        current = child;
        if (last && created)
            *created = true;
    }
    key = current;
    return STATUS_SUCCESS;
}

// Children are marked before the map is cleared, because someone may still hold a handle to one of
// them. Clearing parent_ keeps such a surviving key from pointing at a parent that has been freed.
void RegistryStore::markDeleted(RegistryKey &key)
{
    for (auto &entry : key.subkeys_)
        markDeleted(*entry.second);
    key.subkeys_.clear();
    key.values_.clear();
    key.deleted_ = true;
    key.parent_ = nullptr;
}

NTSTATUS RegistryStore::deleteKey(const RegistryKeyPtr &key)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (!key->subkeys_.empty())
        return STATUS_CANNOT_DELETE;
    // The tree version also refuses the root and the hives, so a hive emptied of subkeys still
    // cannot be deleted here.
    return deleteKeyTree(key);
}

NTSTATUS RegistryStore::deleteKeyTree(const RegistryKeyPtr &key)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    // Saved first because markDeleted clears key->parent_, and the parent must still be unlinked
    // and stamped.
    RegistryKey *parent = key->parent_;
    if (parent == nullptr || parent == root_.get())
        return STATUS_CANNOT_DELETE;
    // Drops the map's reference; the caller's pointer keeps the key alive for markDeleted below.
    parent->subkeys_.erase(wide::fold(key->name_));
    touch(*parent);
    markDeleted(*key);
    return STATUS_SUCCESS;
}

// The index is a position in the current folded-name order, not a lasting identifier. Adding or
// deleting a subkey can shift later ones, so a caller that deletes while enumerating should keep
// asking for index 0 or work from the end.
NTSTATUS RegistryStore::enumerateSubkey(const RegistryKeyPtr &key, std::size_t index, std::u16string &name) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (index >= key->subkeys_.size())
        return STATUS_NO_MORE_ENTRIES;
    auto it = key->subkeys_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    name = it->second->name_;
    return STATUS_SUCCESS;
}

// Without a clock the stored time is left as it was.
void RegistryStore::touch(RegistryKey &key)
{
    if (clock_)
        key.lastWriteTime_ = clock_();
}

NTSTATUS RegistryStore::setValue(const RegistryKeyPtr &key, std::u16string_view name, ULONG type, const void *data,
                                 std::size_t size)
{
    if (key == nullptr || (data == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (name.size() > kRegistryMaxValueNameChars)
        return STATUS_OBJECT_NAME_INVALID;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    // Overwriting keeps the value's position and its original spelling; only type and data are
    // replaced.
    for (auto &value : key->values_)
        if (wide::equalIgnoringCase(value.name, name)) {
            value.type = type;
            value.data.assign(bytes, bytes + size);
            touch(*key);
            return STATUS_SUCCESS;
        }
    RegistryValue value;
    value.name = std::u16string(name);
    value.type = type;
    value.data.assign(bytes, bytes + size);
    key->values_.push_back(std::move(value));
    touch(*key);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::queryValue(const RegistryKeyPtr &key, std::u16string_view name, RegistryValue &value) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    for (const auto &candidate : key->values_)
        if (wide::equalIgnoringCase(candidate.name, name)) {
            value = candidate;
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RegistryStore::deleteValue(const RegistryKeyPtr &key, std::u16string_view name)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    for (auto it = key->values_.begin(); it != key->values_.end(); ++it)
        if (wide::equalIgnoringCase(it->name, name)) {
            // Later values move down one index, which matters to a caller in the middle of
            // enumerateValue.
            key->values_.erase(it);
            touch(*key);
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RegistryStore::enumerateValue(const RegistryKeyPtr &key, std::size_t index, RegistryValue &value) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (index >= key->values_.size())
        return STATUS_NO_MORE_ENTRIES;
    value = key->values_[index];
    return STATUS_SUCCESS;
}

// The key is created before setValue checks the name and data, so a refused value can still leave
// a new, empty key behind.
NTSTATUS RegistryStore::writeValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                                   const void *data, std::size_t size)
{
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    NTSTATUS status = createKey(nullptr, keyPath, options, key);
    if (!NT_SUCCESS(status))
        return status;
    return setValue(key, name, type, data, size);
}

NTSTATUS RegistryStore::writeString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
                                    ULONG type)
{
    std::vector<std::uint8_t> data;
    wide::appendUtf16(data, text);
    // The terminator is part of the stored data, so "AB" takes three UTF-16 units, or six bytes.
    wide::appendUtf16(data, std::u16string(1, u'\0'));
    return writeValue(keyPath, name, type, data.data(), data.size());
}

NTSTATUS RegistryStore::writeMultiString(std::u16string_view keyPath, std::u16string_view name,
                                         const std::vector<std::u16string> &strings)
{
    std::vector<std::uint8_t> data;
    for (const auto &s : strings) {
        wide::appendUtf16(data, s);
        wide::appendUtf16(data, std::u16string(1, u'\0'));
    }
    // This extra NUL ends the list. The strings "A" and "B" become A, NUL, B, NUL, NUL, which is
    // five units; an empty list is stored as one NUL.
    wide::appendUtf16(data, std::u16string(1, u'\0'));
    return writeValue(keyPath, name, kRegMultiSz, data.data(), data.size());
}

NTSTATUS RegistryStore::writeDword(std::u16string_view keyPath, std::u16string_view name, ULONG value)
{
    // Copies the bytes of the variable as they lie in memory, so the data has the host's byte
    // order.
    return writeValue(keyPath, name, kRegDword, &value, sizeof value);
}

// Unlike the writers, this never creates a key. When the key or value is not found, the caller's
// value is left untouched.
NTSTATUS RegistryStore::readValue(std::u16string_view keyPath, std::u16string_view name, RegistryValue &value) const
{
    RegistryKeyPtr key;
    NTSTATUS status = openKey(nullptr, keyPath, key);
    if (!NT_SUCCESS(status))
        return status;
    return queryValue(key, name, value);
}

// A malformed path also gives false, because every openKey failure is treated alike.
bool RegistryStore::keyExists(std::u16string_view keyPath) const
{
    RegistryKeyPtr key;
    return NT_SUCCESS(openKey(nullptr, keyPath, key));
}

} // namespace tq58::sim
