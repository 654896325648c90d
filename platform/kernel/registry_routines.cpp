// The kernel's registry routines (Zw*) and the run-time library's registry
// helpers (Rtl*), over the machine's RegistryStore. Every pointer and length a
// caller passes is checked; bad input gets an error status.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "kernel/passive_level_check.h"
#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"
#include "kernel/wide_text.h"

#include <cstdint>
#include <vector>

namespace tq58::sim {

namespace {

// Tag of buffers the Rtl registry routines allocate for their callers ("RtlS").
constexpr ULONG kRtlStringTag = 0x536C7452;

// Kernel handles look like the real system's: high bit set, multiples of 4.
constexpr ULONG_PTR kHandleBase = 0xFFFFFFFF80000000ull;

} // namespace

// Handles store only specific key rights, because reference() compares them bit by bit with KEY_
// rights. The generic bits are therefore stripped and replaced: GENERIC_READ alone becomes
// KEY_READ, while specific bits such as KEY_SET_VALUE pass through unchanged.
ACCESS_MASK RegistryHandleTable::mapAccess(ACCESS_MASK desired)
{
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        granted |= KEY_READ;
    if (desired & GENERIC_WRITE)
        granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE)
        granted |= KEY_EXECUTE;
    // MAXIMUM_ALLOWED is treated like GENERIC_ALL: keys carry no access list here that could limit
    // the grant.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

// Records the rights as requested, after mapping; no request is refused here. The entry holds its
// RegistryKeyPtr until close() erases it.
HANDLE RegistryHandleTable::open(RegistryKeyPtr key, ACCESS_MASK desired)
{
    // The counter is raised before use and never lowered, so the first handle is kHandleBase + 4,
    // the next kHandleBase + 8, and a closed value does not come back.
    ULONG_PTR value = kHandleBase + 4 * (++next_);
    handles_[value] = Entry{std::move(key), mapAccess(desired)};
    return reinterpret_cast<HANDLE>(value);
}

// The checks run in a fixed order: handle, rights, deletion. A handle that lacks a right thus
// reports STATUS_ACCESS_DENIED even when its key is deleted. The output is cleared first, so it
// stays empty on each failure.
NTSTATUS RegistryHandleTable::reference(HANDLE handle, ACCESS_MASK required, RegistryKeyPtr &key) const
{
    key.reset();
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handles_.end())
        return STATUS_INVALID_HANDLE;
    // Each required bit must be present, not just one of them. With required 0 the test passes for
    // any open handle, which callers use to ask only whether the handle and its key are still
    // good.
    if ((it->second.granted & required) != required)
        return STATUS_ACCESS_DENIED;
    if (it->second.key->isDeleted())
        return STATUS_KEY_DELETED;
    key = it->second.key;
    return STATUS_SUCCESS;
}

// Does not look at whether the key was deleted, so a handle to a deleted key can still be closed.
// Closing the same value twice gives STATUS_INVALID_HANDLE the second time.
NTSTATUS RegistryHandleTable::close(HANDLE handle)
{
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handles_.end())
        return STATUS_INVALID_HANDLE;
    handles_.erase(it);
    return STATUS_SUCCESS;
}

bool RegistryHandleTable::isKeyHandle(HANDLE handle) const
{
    return handles_.count(reinterpret_cast<ULONG_PTR>(handle)) != 0;
}

} // namespace tq58::sim

using namespace tq58::sim;

namespace {

// Both accessors look up the current machine on each call; keeping the references in statics would
// tie later calls to an earlier machine.
RegistryStore &store() { return Machine::current().component<RegistryStore>(); }
RegistryHandleTable &handles() { return Machine::current().component<RegistryHandleTable>(); }

// The text of a counted string, checked: STATUS_OBJECT_NAME_INVALID for an odd
// length, a length beyond the maximum, or a missing buffer.
NTSTATUS countedText(PCUNICODE_STRING s, std::u16string &text)
{
    text.clear();
    // A null string is not an error: it gives the empty text, just as a string with Length 0 does.
    // The Zw value routines pass that on as an empty value name.
    if (s == nullptr)
        return STATUS_SUCCESS;
    // Length and MaximumLength count bytes, not characters. A Length of 6 with a MaximumLength of
    // 4 is refused, as is a Length of 5, which would cut a 16-bit character in half.
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength || (s->Length != 0 && s->Buffer == nullptr))
        return STATUS_OBJECT_NAME_INVALID;
    text = wide::fromWide(s->Buffer, s->Length);
    return STATUS_SUCCESS;
}

// The key an object-attributes block names, opened or created.
NTSTATUS keyFromAttributes(POBJECT_ATTRIBUTES attributes, bool create, ULONG createOptions, RegistryKeyPtr &key,
                           bool *created)
{
    // The caller must have filled in the block's own size; another value suggests an uninitialised
    // structure, so no other field is read before this test.
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    if ((attributes->Attributes & ~static_cast<ULONG>(OBJ_VALID_ATTRIBUTES)) != 0)
        return STATUS_INVALID_PARAMETER;
    std::u16string name;
    NTSTATUS status = countedText(attributes->ObjectName, name);
    if (!NT_SUCCESS(status))
        return status;
    // Stays null when there is no root directory, and the name is then a full path; otherwise the
    // name is relative to the key behind the handle.
    RegistryKeyPtr base;
    if (attributes->RootDirectory != nullptr) {
        // Opening below a root asks for no right on it, creating asks for KEY_CREATE_SUB_KEY.
        status = handles().reference(attributes->RootDirectory, create ? KEY_CREATE_SUB_KEY : 0, base);
        if (status == STATUS_ACCESS_DENIED && create) {
            // Opening an existing key below needs no right on the parent.
            RegistryKeyPtr existing;
            // The root is referenced again with no required right because the failed call above
            // left base empty. If the subkey does not exist, the answer is the original
            // STATUS_ACCESS_DENIED, not the status of the open.
            if (NT_SUCCESS(handles().reference(attributes->RootDirectory, 0, base)) &&
                NT_SUCCESS(store().openKey(base, name, existing))) {
                key = existing;
                if (created)
                    *created = false;
                return STATUS_SUCCESS;
            }
            return STATUS_ACCESS_DENIED;
        }
        if (!NT_SUCCESS(status))
            return status;
    } else if (name.empty()) {
        // Without a root an empty name leaves nothing to start from. With a root it is let through
        // to the store.
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!create)
        return store().openKey(base, name, key);
    RegistryCreateOptions options;
    // Of the create options only the volatile bit reaches the store; ZwCreateKey has already
    // turned away the illegal and link bits.
    options.isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
    return store().createKey(base, name, options, key, created);
}

// The opening every query and enumeration routine shares: PASSIVE_LEVEL, a
// handle granting the access, and an output buffer that can take a result.
NTSTATUS beginKeyQuery(const char *routine, HANDLE handle, ACCESS_MASK access, PVOID buffer, ULONG length,
                       PULONG resultLength, RegistryKeyPtr &key)
{
    // The IRQL check comes before anything is looked up. The handle is then tested before the
    // buffer, so a call with both a bad handle and a null resultLength reports the handle.
    requirePassiveLevel(routine);
    NTSTATUS status = handles().reference(handle, access, key);
    if (!NT_SUCCESS(status))
        return status;
    // A null buffer is accepted when length is 0. That is the usual way to ask for the size:
    // deliver() then sets the result length and returns STATUS_BUFFER_TOO_SMALL.
    if (resultLength == nullptr || (buffer == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Writes an information record: the fixed part, then the variable parts at
// their offsets. Too small for the fixed part: STATUS_BUFFER_TOO_SMALL and
// nothing written; too small for the rest: as much as fits and
// STATUS_BUFFER_OVERFLOW. ResultLength is always the full size.
struct InfoImage {
    // The complete record, built at full size before anything reaches the caller's buffer, so that
    // its size is known even when it does not fit.
    std::vector<std::uint8_t> bytes;
    // Bytes before the first variable part, which is the least a caller's buffer must hold to
    // receive anything.
    ULONG fixedSize = 0;
};

// Example: a partial value record has 12 fixed bytes, so 20 bytes of data make an image of 32. A
// length of 8 writes nothing, a length of 16 writes the header and 4 data bytes and returns
// STATUS_BUFFER_OVERFLOW, and 32 succeeds.
NTSTATUS deliver(const InfoImage &image, PVOID buffer, ULONG length, PULONG resultLength)
{
    *resultLength = static_cast<ULONG>(image.bytes.size());
    if (length < image.fixedSize)
        return STATUS_BUFFER_TOO_SMALL;
    std::size_t n = image.bytes.size() < length ? image.bytes.size() : length;
    memcpy(buffer, image.bytes.data(), n);
    return n < image.bytes.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The vector must already reach offset + 4; nothing here grows it. memcpy avoids any demand on the
// alignment of the offset.
void put32(std::vector<std::uint8_t> &bytes, std::size_t offset, ULONG v) { memcpy(&bytes[offset], &v, 4); }

void putName(std::vector<std::uint8_t> &bytes, std::size_t offset, const std::u16string &name)
{
    // With an empty name the offset can equal the vector's size, where indexing is not allowed, so
    // the copy is skipped.
    if (!name.empty())
        memcpy(&bytes[offset], name.data(), name.size() * 2);
}

// Each case sizes the image first and fills it with zeros, so fields not set below, such as
// TitleIndex, and any padding read as 0. Lengths are in bytes, and names go in without a
// terminator. An unsupported class leaves the image untouched and returns an error.
NTSTATUS valueImage(const RegistryValue &value, KEY_VALUE_INFORMATION_CLASS informationClass, InfoImage &image)
{
    ULONG nameBytes = static_cast<ULONG>(value.name.size() * 2);
    ULONG dataBytes = static_cast<ULONG>(value.data.size());
    switch (informationClass) {
    case KeyValueBasicInformation: {
        image.fixedSize = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        image.bytes.assign(image.fixedSize + nameBytes, 0);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        putName(image.bytes, image.fixedSize, value.name);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        ULONG align = informationClass == KeyValueFullInformation ? 4 : 8;
        image.fixedSize = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next aligned offset after the name. With the name at 20 and 6
        // bytes long it ends at 26, so the data begins at 28 for the plain class and at 32 for the
        // Align64 one.
        ULONG dataOffset = static_cast<ULONG>(ALIGN_UP_BY(image.fixedSize + nameBytes, align));
        image.bytes.assign(dataOffset + dataBytes, 0);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type), value.type);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        putName(image.bytes, image.fixedSize, value.name);
        // Without data dataOffset equals the image's size, so there is no element there to take
        // the address of.
        if (dataBytes)
            memcpy(&image.bytes[dataOffset], value.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
        // This record has no name: the data follows the fixed part directly, with no alignment
        // step.
        image.fixedSize = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        image.bytes.assign(image.fixedSize + dataBytes, 0);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
        put32(image.bytes, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        if (dataBytes)
            memcpy(&image.bytes[image.fixedSize], value.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformationAlign64:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// The simulated registry keeps no key classes: every class is empty, its
// offset where the class would begin.
void keyImage(const RegistryKey &key, KEY_INFORMATION_CLASS informationClass, InfoImage &image)
{
    // The caller must have checked the class already, because any value other than basic or node
    // falls into the full-information case.
    const ULONG nameBytes = static_cast<ULONG>(key.name().size() * 2);
    const LONGLONG written = key.lastWriteTime();
    switch (informationClass) {
    case KeyBasicInformation:
        image.fixedSize = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        image.bytes.assign(image.fixedSize + nameBytes, 0);
        memcpy(&image.bytes[FIELD_OFFSET(KEY_BASIC_INFORMATION, LastWriteTime)], &written, sizeof written);
        put32(image.bytes, FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength), nameBytes);
        putName(image.bytes, image.fixedSize, key.name());
        break;
    case KeyNodeInformation:
        image.fixedSize = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        image.bytes.assign(image.fixedSize + nameBytes, 0);
        memcpy(&image.bytes[FIELD_OFFSET(KEY_NODE_INFORMATION, LastWriteTime)], &written, sizeof written);
        // The class would follow the name: with the name at 24 and 10 bytes long, ClassOffset is
        // 34. ClassLength keeps the 0 from the assign above.
        put32(image.bytes, FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset), image.fixedSize + nameBytes);
        put32(image.bytes, FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength), nameBytes);
        putName(image.bytes, image.fixedSize, key.name());
        break;
    default:   // KeyFullInformation
        // This record describes the key without naming it and has no variable part. The fixed size
        // is therefore the whole size, and deliver() either succeeds or returns
        // STATUS_BUFFER_TOO_SMALL, never an overflow.
        image.fixedSize = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        image.bytes.assign(image.fixedSize, 0);
        memcpy(&image.bytes[FIELD_OFFSET(KEY_FULL_INFORMATION, LastWriteTime)], &written, sizeof written);
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset), image.fixedSize);
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys), static_cast<ULONG>(key.subkeyCount()));
        // The key reports name lengths in characters while the record wants bytes: a longest name
        // of 8 characters gives 16. MaxValueDataLen below is not doubled, as data is already
        // counted in bytes.
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen),
              static_cast<ULONG>(key.longestSubkeyName() * 2));
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, Values), static_cast<ULONG>(key.valueCount()));
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen),
              static_cast<ULONG>(key.longestValueName() * 2));
        put32(image.bytes, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen),
              static_cast<ULONG>(key.largestValueData()));
        break;
    }
}

// The key that an Rtl registry call names: RelativeTo with its flags and Path.
NTSTATUS rtlKey(ULONG relativeTo, PCWSTR path, bool create, ACCESS_MASK required, RegistryKeyPtr &key)
{
    key.reset();
    // With this flag the path argument is not text but a key handle, so it must be handled before
    // anything reads it as a string. This is also the one branch where required is enforced, and
    // create has no effect on it.
    if (relativeTo & RTL_REGISTRY_HANDLE)
        return handles().reference(const_cast<PWSTR>(path), required, key);
    // The optional bit would keep the switch from matching any root. It is only removed here;
    // RtlQueryRegistryValues is the one that acts on it.
    ULONG root = relativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
    std::u16string full;
    switch (root) {
    case RTL_REGISTRY_ABSOLUTE:
        break;
    case RTL_REGISTRY_SERVICES:
        full = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
        break;
    case RTL_REGISTRY_CONTROL:
        full = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control";
        break;
    case RTL_REGISTRY_WINDOWS_NT:
        full = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        break;
    case RTL_REGISTRY_DEVICEMAP:
        full = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
        break;
    case RTL_REGISTRY_USER:
        full = u"\\Registry\\User\\.DEFAULT";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string relative = wide::fromWide(path);
    if (root == RTL_REGISTRY_ABSOLUTE) {
        // An absolute call has no prefix to fall back on, so it needs a path. For the other roots
        // a path that comes out empty means the root key itself.
        if (path == nullptr)
            return STATUS_INVALID_PARAMETER;
        full = relative;
    } else if (!relative.empty()) {
        // Paths are accepted with or without a leading backslash: "Foo" and "\Foo" under the
        // services root both end in "Services\Foo".
        if (relative[0] != u'\\')
            full += u'\\';
        full += relative;
    }
    // The path is complete by now, so no base key is passed.
    if (!create)
        return store().openKey(nullptr, full, key);
    return store().createKey(nullptr, full, RegistryCreateOptions{}, key);
}

// A NUL-terminated copy of a value name for a query routine.
std::vector<WCHAR> terminated(const std::u16string &text)
{
    // Query routines take the name as a pointer to writable characters, so they get this separate
    // copy and not the store's own text.
    std::vector<WCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Finds the size in bytes of an entry's default data when the table gives DefaultLength as 0.
// Strings are measured up to their terminator, which is counted: "ab" as REG_SZ gives 6. The data
// must be terminated, since no other limit applies.
std::size_t defaultLength(ULONG type, const void *data)
{
    const auto *w = static_cast<const WCHAR *>(data);
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK) {
        std::size_t n = 0;
        while (w[n] != 0)
            ++n;
        return (n + 1) * sizeof(WCHAR);
    }
    if (type == REG_MULTI_SZ) {
        std::size_t n = 0;
        // A multi-string ends at two zero characters in a row. For "a", 0, "b", 0, 0 the loop
        // stops at index 3 and the result is 5 characters, or 10 bytes.
        while (w[n] != 0 || w[n + 1] != 0)
            ++n;
        return (n + 2) * sizeof(WCHAR);
    }
    // Other types carry no end mark, so their size cannot be found from the data. A REG_DWORD
    // default without a DefaultLength is handed over as zero bytes.
    return 0;
}

// What stays the same for each value handed over on behalf of one table entry.
struct QueryCall {
    PRTL_QUERY_REGISTRY_TABLE entry;
    PVOID context;
    // Return address into the code that called the Rtl routine; the pool derives the owner of
    // string buffers from it.
    const void *caller;
};

// Stores one value into a DIRECT entry's EntryContext.
NTSTATUS storeDirect(const QueryCall &call, ULONG type, const std::uint8_t *data, std::size_t size)
{
    PVOID target = call.entry->EntryContext;
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK) {
        // For string types the target is a UNICODE_STRING that the caller must have initialised,
        // because its Buffer decides between allocating and filling in place.
        auto *string = static_cast<PUNICODE_STRING>(target);
        std::size_t chars = size / sizeof(WCHAR);
        // Tests both bytes of the last whole character; an odd trailing byte is dropped by the
        // division above. Just one terminator is taken off, so a multi-string of 10 bytes ending
        // in two zeros gets Length 8 and keeps its inner ones.
        bool hasNul = chars > 0 && (data[2 * chars - 2] | data[2 * chars - 1]) == 0;
        std::size_t textBytes = (hasNul ? chars - 1 : chars) * sizeof(WCHAR);
        // Room for a terminator is always counted, whether or not the stored data had one: "abc"
        // stored as 6 bytes needs 8, and so does "abc" stored with its zero.
        std::size_t needed = textBytes + sizeof(WCHAR);
        // 0xFFFE is the largest even number a USHORT holds. Anything bigger would be cut short by
        // the casts to Length and MaximumLength below.
        if (needed > 0xFFFE)
            return STATUS_BUFFER_TOO_SMALL;
        // A null Buffer asks for an allocation, charged to the calling image, that the caller owns
        // from then on. Nothing here frees it, even if a later table entry fails. A buffer
        // supplied by the caller is never replaced.
        if (string->Buffer == nullptr) {
            auto *buffer = static_cast<PWSTR>(
                Machine::current().pool().allocateFromCaller(PagedPool, needed, kRtlStringTag, call.caller));
            if (buffer == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            string->Buffer = buffer;
            string->MaximumLength = static_cast<USHORT>(needed);
        } else if (needed > string->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (textBytes)
            memcpy(string->Buffer, data, textBytes);
        // The terminator lies just past Length, inside the space counted in needed.
        string->Buffer[textBytes / sizeof(WCHAR)] = 0;
        string->Length = static_cast<USHORT>(textBytes);
        return STATUS_SUCCESS;
    }
    // Values of up to four bytes are copied bare, with neither size nor type. Only size bytes
    // change, so a one-byte value leaves the rest of a ULONG target as it was.
    if (size <= sizeof(ULONG)) {
        if (size)
            memcpy(target, data, size);
        return STATUS_SUCCESS;
    }
    // For larger values the target's first LONG is input: the caller puts the buffer's size there,
    // and its sign selects the layout. The result overwrites it, so it must be set again before
    // the buffer is used for another query.
    LONG declared;
    memcpy(&declared, target, sizeof declared);
    // The value is widened to 64 bits before it is negated, since the most negative LONG has no
    // positive counterpart in 32 bits. A declared -16 gives a capacity of 16.
    std::size_t capacity = declared < 0 ? 0u - static_cast<std::size_t>(static_cast<std::int64_t>(declared))
                                        : static_cast<std::size_t>(declared);
    // Negative means data only: with -16 a value of 16 bytes just fits and starts at the target's
    // first byte.
    if (declared < 0) {
        if (size > capacity)
            return STATUS_BUFFER_TOO_SMALL;
        memcpy(target, data, size);
        return STATUS_SUCCESS;
    }
    // Positive means two ULONGs, size and type, come before the data. A declared 24 thus leaves
    // room for 16 bytes of data.
    if (size + 2 * sizeof(ULONG) > capacity)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {static_cast<ULONG>(size), type};
    memcpy(target, header, sizeof header);
    memcpy(static_cast<std::uint8_t *>(target) + sizeof header, data, size);
    return STATUS_SUCCESS;
}

// Hands one value to an entry: its routine (strings of a multi-string one at
// a time and expandable strings as plain ones, unless NOEXPAND), or DIRECT.
NTSTATUS handOver(const QueryCall &call, const std::u16string &name, ULONG type, const std::uint8_t *data,
                  std::size_t size)
{
    ULONG flags = call.entry->Flags;
    // The expected type sits in the top bits of DefaultType. It is compared before an expandable
    // string is turned into a plain one, so an entry meant for such values must expect
    // REG_EXPAND_SZ.
    if (flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        ULONG expected = call.entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (expected != type)
            return STATUS_OBJECT_TYPE_MISMATCH;
    }
    bool expand = (flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    // The simulated kernel has no environment to expand from: an expandable
    // string is handed over as its text.
    if (expand && type == REG_EXPAND_SZ)
        type = REG_SZ;
    // A direct entry skips the splitting below: a multi-string is stored whole in one
    // UNICODE_STRING, and no routine is called even if the entry has one.
    if (flags & RTL_QUERY_REGISTRY_DIRECT)
        return storeDirect(call, type, data, size);
    std::vector<WCHAR> valueName = terminated(name);
    if (expand && type == REG_MULTI_SZ) {
        std::size_t chars = size / sizeof(WCHAR);
        std::size_t start = 0;
        // For "a", 0, "b", 0, 0 the zeros at 1 and 3 each close a piece, giving calls with "a" and
        // "b". At index 4 start is 4 too, which is the empty string.
        for (std::size_t i = 0; i < chars; ++i) {
            WCHAR c;
            // The bytes are copied out because data is a byte pointer and need not be aligned for
            // a WCHAR.
            memcpy(&c, data + 2 * i, sizeof c);
            if (c != 0)
                continue;
            if (i == start)
                break; // the empty string ends the list
            // A separate writable copy for each call, with the closing zero included in the size
            // passed.
            std::vector<std::uint8_t> piece(data + 2 * start, data + 2 * (i + 1));
            NTSTATUS status = call.entry->QueryRoutine(valueName.data(), REG_SZ, piece.data(),
                                                       static_cast<ULONG>(piece.size()), call.context,
                                                       call.entry->EntryContext);
            // Any status other than STATUS_SUCCESS stops the list, even one that NT_SUCCESS would
            // accept, and ends the whole query with that status.
            if (status != STATUS_SUCCESS)
                return status;
            start = i + 1;
        }
        return STATUS_SUCCESS;
    }
    // The routine gets its own copy, NUL-padded, so that it cannot change the
    // stored value and a string without a terminator still ends.
    std::vector<std::uint8_t> copy(data, data + size);
    // Two zero bytes make one WCHAR terminator. The size passed below stays the stored one, so the
    // routine does not see the padding as data.
    copy.push_back(0);
    copy.push_back(0);
    return call.entry->QueryRoutine(valueName.data(), type, copy.data(), static_cast<ULONG>(size), call.context,
                                    call.entry->EntryContext);
}

} // namespace

// The output handle is cleared before the first step that can return an error status, so after a
// failed open the caller holds null and not an old value. The handle gets the requested rights as
// they are.
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    requirePassiveLevel("ZwOpenKey");
    if (KeyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    RegistryKeyPtr key;
    NTSTATUS status = keyFromAttributes(ObjectAttributes, false, 0, key, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *KeyHandle = handles().open(key, DesiredAccess);
    return STATUS_SUCCESS;
}

// TitleIndex and Class are accepted but have no effect. An existing key is opened rather than
// refused, and Disposition tells the two outcomes apart.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                                    ULONG CreateOptions, PULONG Disposition)
{
    requirePassiveLevel("ZwCreateKey");
    if (KeyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    // Unknown bits are refused before the link options are looked at, so a mix of both reports
    // STATUS_INVALID_PARAMETER.
    if ((CreateOptions & ~static_cast<ULONG>(REG_LEGAL_OPTION)) != 0)
        return STATUS_INVALID_PARAMETER;
    if (CreateOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK))
        return STATUS_NOT_IMPLEMENTED; // the simulated registry has no key links
    RegistryKeyPtr key;
    bool created = false;
    NTSTATUS status = keyFromAttributes(ObjectAttributes, true, CreateOptions, key, &created);
    if (!NT_SUCCESS(status))
        return status;
    *KeyHandle = handles().open(key, DesiredAccess);
    // Disposition is optional and is written only on success.
    if (Disposition != nullptr)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Works in stages: find the value, build its record, copy what fits. The information class is
// examined only in the second stage, so a missing value is reported even when the class is bad
// too. ResultLength is written in the last stage alone and keeps its old content on earlier
// failures.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    RegistryKeyPtr key;
    NTSTATUS status =
        beginKeyQuery("ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, KeyValueInformation, Length, ResultLength, key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    status = countedText(ValueName, name);
    if (!NT_SUCCESS(status))
        return status;
    RegistryValue value;
    status = store().queryValue(key, name, value);
    if (!NT_SUCCESS(status))
        return status;
    InfoImage image;
    status = valueImage(value, KeyValueInformationClass, image);
    if (!NT_SUCCESS(status))
        return status;
    return deliver(image, KeyValueInformation, Length, ResultLength);
}

// Needs KEY_SET_VALUE on the handle. TitleIndex is not used.
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize)
{
    requirePassiveLevel("ZwSetValueKey");
    RegistryKeyPtr key;
    NTSTATUS status = handles().reference(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    status = countedText(ValueName, name);
    if (!NT_SUCCESS(status))
        return status;
    // A null pointer with size 0 is let through, which allows a value with empty data.
    if (Data == nullptr && DataSize != 0)
        return STATUS_INVALID_PARAMETER;
    return store().setValue(key, name, Type, Data, DataSize);
}

// Deleting a value takes the same right as writing one; no separate delete right is asked for.
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    requirePassiveLevel("ZwDeleteValueKey");
    RegistryKeyPtr key;
    NTSTATUS status = handles().reference(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    status = countedText(ValueName, name);
    if (!NT_SUCCESS(status))
        return status;
    return store().deleteValue(key, name);
}

// The handle's key is only the parent. The record describes the subkey at Index, whose own times
// and counts are read after it is opened by name.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    RegistryKeyPtr key;
    NTSTATUS status =
        beginKeyQuery("ZwEnumerateKey", KeyHandle, KEY_ENUMERATE_SUB_KEYS, KeyInformation, Length, ResultLength, key);
    if (!NT_SUCCESS(status))
        return status;
    // Checked here because keyImage() returns no status and would treat an unknown class as full
    // information.
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation)
        return STATUS_INVALID_PARAMETER;
    std::u16string name;
    status = store().enumerateSubkey(key, Index, name);
    if (!NT_SUCCESS(status))
        return status;
    RegistryKeyPtr subkey;
    // The store gives only a name for an index, so the subkey is opened relative to its parent.
    // The caller needs no right on the subkey itself.
    status = store().openKey(key, name, subkey);
    if (!NT_SUCCESS(status))
        return status;
    InfoImage image;
    keyImage(*subkey, KeyInformationClass, image);
    return deliver(image, KeyInformation, Length, ResultLength);
}

// Like ZwQueryValueKey, but the value is chosen by position. An index the store does not accept
// comes back as the store's own status, before the class is checked.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    RegistryKeyPtr key;
    NTSTATUS status =
        beginKeyQuery("ZwEnumerateValueKey", KeyHandle, KEY_QUERY_VALUE, KeyValueInformation, Length, ResultLength, key);
    if (!NT_SUCCESS(status))
        return status;
    RegistryValue value;
    status = store().enumerateValue(key, Index, value);
    if (!NT_SUCCESS(status))
        return status;
    InfoImage image;
    status = valueImage(value, KeyValueInformationClass, image);
    if (!NT_SUCCESS(status))
        return status;
    return deliver(image, KeyValueInformation, Length, ResultLength);
}

// Only registry key handles are known to this table; any other value gives STATUS_INVALID_HANDLE.
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    requirePassiveLevel("ZwClose");
    return handles().close(Handle);
}

// Walks the table twice, first to learn which rights are needed and then to deliver values.
// Entries run in order and share one current key, which starts as the top key. The first failing
// entry ends the call, and what earlier entries stored or deleted stays done.
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment)
{
    requirePassiveLevel("RtlQueryRegistryValues");
    if (QueryTable == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The table ends at the first entry with no routine that is neither a
    // subkey nor a direct entry.
    auto inTable = [](const RTL_QUERY_REGISTRY_TABLE *entry) {
        return entry->QueryRoutine != nullptr ||
               (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) != 0;
    };
    // Found out before the key is opened, because a caller's handle must also grant KEY_SET_VALUE
    // if any entry deletes.
    bool deletes = false;
    for (auto *entry = QueryTable; inTable(entry); ++entry)
        deletes |= (entry->Flags & RTL_QUERY_REGISTRY_DELETE) != 0;
    RegistryKeyPtr top;
    NTSTATUS status = rtlKey(RelativeTo, Path, false, KEY_QUERY_VALUE | (deletes ? KEY_SET_VALUE : 0), top);
    // With the optional flag a missing top key counts as success. The table is then not processed
    // at all, so required entries do not fail and defaults are not delivered.
    if (!NT_SUCCESS(status))
        return (RelativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS
                                                                                               : status;
    // Must be taken in this function: inside a helper it would point into this image, and string
    // buffers would be charged to the wrong owner.
    const void *caller = __builtin_return_address(0);
    RegistryKeyPtr current = top;
    for (auto *entry = QueryTable; inTable(entry); ++entry) {
        ULONG flags = entry->Flags;
        QueryCall call{entry, Context, caller};
        // Goes back to the top key after an earlier subkey entry. Without a routine that is all
        // the entry does.
        if (flags & RTL_QUERY_REGISTRY_TOPKEY) {
            current = top;
            if (entry->QueryRoutine == nullptr)
                continue;
        }
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry->Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            // Subkeys are opened from the top key, not from the current one, so two subkey entries
            // in a row name siblings and not a nested path. The subkey stays current for the
            // entries that follow.
            status = store().openKey(top, wide::fromWide(entry->Name), current);
            if (!NT_SUCCESS(status))
                return status;
            if (entry->QueryRoutine == nullptr)
                continue;
            // A subkey entry with a routine enumerates that subkey's values.
            for (std::size_t i = 0;; ++i) {
                RegistryValue value;
                // The end of the values is recognised by the first index the store refuses.
                if (!NT_SUCCESS(store().enumerateValue(current, i, value)))
                    break;
                status = handOver(call, value.name, value.type, value.data.data(), value.data.size());
                if (status != STATUS_SUCCESS)
                    return status;
            }
            continue;
        }
        // A direct entry has one target, so it must name one value; enumerating into it would
        // write each value over the last.
        if ((flags & RTL_QUERY_REGISTRY_DIRECT) && entry->Name == nullptr)
            return STATUS_INVALID_PARAMETER;
        // QueryRoutine cannot be null from here to the end of this block: subkey and direct
        // entries have been dealt with, and inTable accepts other entries only with a routine.
        if (entry->Name == nullptr) {
            // The routine is called once with no value at all, whatever the key holds.
            if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
                status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry->EntryContext);
                if (status != STATUS_SUCCESS)
                    return status;
                continue;
            }
            // For an entry without a name, required means that the key has at least one value.
            std::size_t count = current->valueCount();
            if (count == 0 && (flags & RTL_QUERY_REGISTRY_REQUIRED))
                return STATUS_OBJECT_NAME_NOT_FOUND;
            for (std::size_t i = 0;; ++i) {
                RegistryValue value;
                if (!NT_SUCCESS(store().enumerateValue(current, i, value)))
                    break;
                status = handOver(call, value.name, value.type, value.data.data(), value.data.size());
                if (status != STATUS_SUCCESS)
                    return status;
            }
            continue;
        }
        std::u16string name = wide::fromWide(entry->Name);
        RegistryValue value;
        status = store().queryValue(current, name, value);
        if (NT_SUCCESS(status)) {
            status = handOver(call, value.name, value.type, value.data.data(), value.data.size());
            if (status != STATUS_SUCCESS)
                return status;
            // The value is removed only after it was handed over successfully; if the routine or
            // the store into the target fails, it remains in the registry.
            if (flags & RTL_QUERY_REGISTRY_DELETE)
                store().deleteValue(current, name);
            continue;
        }
        if (flags & RTL_QUERY_REGISTRY_REQUIRED)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // With type checking the top byte holds the expected type and the low 24 bits the
        // default's. 0x04000004 expects REG_DWORD and supplies one, while 0x04000001 would fail
        // the check in handOver().
        ULONG defaultType = (flags & RTL_QUERY_REGISTRY_TYPECHECK) ? entry->DefaultType & 0xFFFFFF : entry->DefaultType;
        // No default to give: the entry is skipped without an error and its target stays as the
        // caller left it.
        if (defaultType == REG_NONE || entry->DefaultData == nullptr)
            continue;
        std::size_t length = entry->DefaultLength != 0 ? entry->DefaultLength
                                                       : defaultLength(defaultType, entry->DefaultData);
        const auto *bytes = static_cast<const std::uint8_t *>(entry->DefaultData);
        std::vector<std::uint8_t> data(bytes, bytes + length);
        // A default takes the same path as a stored value, so type check, splitting and direct
        // storage apply to it as well.
        status = handOver(call, name, defaultType, data.data(), data.size());
        if (status != STATUS_SUCCESS)
            return status;
    }
    return STATUS_SUCCESS;
}

// A missing key is created first, as non-volatile unless the options' defaults say otherwise, and
// it stays even if writing the value then fails. With a handle nothing is created.
NTSYSAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                              PVOID ValueData, ULONG ValueLength)
{
    requirePassiveLevel("RtlWriteRegistryValue");
    if (ValueData == nullptr && ValueLength != 0)
        return STATUS_INVALID_PARAMETER;
    RegistryKeyPtr key;
    NTSTATUS status = rtlKey(RelativeTo, Path, true, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    return store().setValue(key, wide::fromWide(ValueName), ValueType, ValueData, ValueLength);
}

// Unlike writing, this does not create the key: if it is missing, the status of the failed open is
// returned.
NTSYSAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    requirePassiveLevel("RtlDeleteRegistryValue");
    RegistryKeyPtr key;
    NTSTATUS status = rtlKey(RelativeTo, Path, false, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    return store().deleteValue(key, wide::fromWide(ValueName));
}

// Only the status matters; the key found is let go on return and no handle is opened. With a
// handle as Path no right is required, so any open handle to a key that still exists succeeds.
NTSYSAPI NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    requirePassiveLevel("RtlCheckRegistryKey");
    RegistryKeyPtr key;
    return rtlKey(RelativeTo, Path, false, 0, key);
}
