// The run-time library's registry helpers: RtlQueryRegistryValues with its
// relative roots, flags and query routines, RtlWriteRegistryValue,
// RtlDeleteRegistryValue and RtlCheckRegistryKey.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "machine_fixture.h"
#include "kernel/registry_store.h"
#include "registry_test_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tq58::sim;
using tq58::test::dwordBytes;
using tq58::test::wideBytes;

namespace {

// One call of the query routine, held as copies so a test can check name, type and bytes after the
// query has returned.
struct Seen {
    std::u16string name;
    ULONG type;
    std::vector<std::uint8_t> data;
};

// Context is the vector given as the fourth argument of RtlQueryRegistryValues. EntryContext
// belongs to a single table entry: left null, the call succeeds; pointing at an NTSTATUS, it makes
// the routine return that status, so a test can have one chosen entry fail.
NTSTATUS NTAPI recordValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                           PVOID EntryContext)
{
    auto *seen = static_cast<std::vector<Seen> *>(Context);
    const auto *bytes = static_cast<const std::uint8_t *>(ValueData);
    // The name may be null and is then recorded as "(none)", because building a string from a null
    // pointer is undefined. The data is taken by ValueLength, not up to a NUL, so terminators show
    // up in the recorded bytes.
    seen->push_back(Seen{ValueName ? std::u16string(reinterpret_cast<const char16_t *>(ValueName)) : u"(none)",
                         ValueType, std::vector<std::uint8_t>(bytes, bytes + ValueLength)});
    return EntryContext ? *static_cast<NTSTATUS *>(EntryContext) : STATUS_SUCCESS;
}

// Tests prepare and inspect keys through store and call the Rtl routines in between. Those
// routines take no machine argument, so the checks hold only if both sides reach the same
// registry.
class RtlRegistry : public ::testing::Test {
protected:
    RtlRegistry() : store(machine.component<RegistryStore>()) {}

    // Must stay declared before store: members are initialised in declaration order, and store is
    // a reference obtained from this machine.
    Machine machine{tq58::test::testMachineOptions()};
    RegistryStore &store;
    // Starts empty for each test, since googletest builds a new fixture object per test, but grows
    // across queries within one test. Clear it before counting the calls of a second query.
    std::vector<Seen> seen;
};

// The same key named twice: path is relative to the root in relativeTo, as the Rtl routines take
// it, and keyPath is the full path for the store. The text in what becomes part of the test name,
// so it must be unique and use only letters, digits and underscores.
struct RootCase {
    const char *what;
    ULONG relativeTo;
    const wchar_t *path;
    std::u16string keyPath;
};

class RtlRelativeRoots : public RtlRegistry, public ::testing::WithParamInterface<RootCase> {};

// Writes 77 through the full path and reads it back through the relative root, so the test passes
// only if both lead to the same key.
TEST_P(RtlRelativeRoots, NameTheDocumentedKeys)
{
    const RootCase &c = GetParam();
    ASSERT_EQ(store.writeDword(c.keyPath, u"Probe", 77), STATUS_SUCCESS);
    ULONG value = 0;
    // The zeroed second entry ends the table: the query stops at an entry with neither a
    // QueryRoutine nor a Name. The tables in the other tests keep a spare last entry for the same
    // reason.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // DIRECT stores the value at EntryContext without calling a routine. REQUIRED turns an absent
    // value into an error status, so a root that leads to some other existing key is reported by
    // the call itself.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(L"Probe");
    table[0].EntryContext = &value;
    EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(RtlCheckRegistryKey(c.relativeTo, const_cast<PWSTR>(c.path)), STATUS_SUCCESS);
}

// The windows_nt case has an empty path, which names the root key itself, and the user case
// expects the .DEFAULT hive. The lambda at the end names each instance after its what text.
INSTANTIATE_TEST_SUITE_P(
    Roots, RtlRelativeRoots,
    ::testing::Values(
        RootCase{"absolute", RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Probe",
                 u"\\Registry\\Machine\\SOFTWARE\\Probe"},
        RootCase{"services", RTL_REGISTRY_SERVICES, L"tq58bus\\Parameters",
                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\tq58bus\\Parameters"},
        RootCase{"control", RTL_REGISTRY_CONTROL, L"Session Manager",
                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager"},
        RootCase{"windows_nt", RTL_REGISTRY_WINDOWS_NT, L"",
                 u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
        RootCase{"devicemap", RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"},
        RootCase{"user", RTL_REGISTRY_USER, L"Software", u"\\Registry\\User\\.DEFAULT\\Software"}),
    [](const auto &info) { return std::string(info.param.what); });

// Separates two kinds of absence. A missing value matters only if its entry is REQUIRED; a missing
// key is an error unless RTL_REGISTRY_OPTIONAL is added to the root.
TEST_F(RtlRegistry, RequiredValueMissingFailsAndOptionalOneIsSkipped)
{
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Present", 1);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = recordValue;
    table[0].Name = const_cast<PWSTR>(L"Absent");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(seen.empty());
    // The flag stays set for the remaining calls, so the OPTIONAL query below succeeds even with a
    // REQUIRED entry: with no key to open, the entry does not count.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\NoKey", table, &seen,
                                     nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                     L"\\Registry\\Machine\\SOFTWARE\\NoKey", table, &seen, nullptr),
              STATUS_SUCCESS);
    // RTL_REGISTRY_MAXIMUM is the bound after the last valid root, so it is refused as a parameter
    // and not looked up as a key.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_MAXIMUM, L"x", table, &seen, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, nullptr, table, &seen, nullptr), STATUS_INVALID_PARAMETER);
}

// The first query makes four calls from three entries: "one" and "two" from Multi, the expanded
// text from Expand, then First. The last call returns the status in stop, and that becomes the
// result of the whole query.
TEST_F(RtlRegistry, QueryRoutineSeesValuesAndItsFailureEndsTheQuery)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Q";
    store.writeDword(key, u"First", 1);
    store.writeMultiString(key, u"Multi", {u"one", u"two"});
    store.writeString(key, u"Expand", u"%SystemRoot%\\x", REG_EXPAND_SZ);
    NTSTATUS stop = STATUS_UNSUCCESSFUL;
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0].QueryRoutine = recordValue;
    table[0].Name = const_cast<PWSTR>(L"Multi");
    table[1].QueryRoutine = recordValue;
    table[1].Name = const_cast<PWSTR>(L"Expand");
    table[2].QueryRoutine = recordValue;
    // Lower case on purpose: the lookup ignores case, and the routine is given the name as stored,
    // which the check for u"First" below relies on.
    table[2].Name = const_cast<PWSTR>(L"first");
    table[2].EntryContext = &stop;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_UNSUCCESSFUL);
    // ASSERT, not EXPECT, because the lines below index seen and would read past its end if calls
    // were missing.
    ASSERT_EQ(seen.size(), 4u);
    // A multi-string is handed over one string at a time, as REG_SZ.
    EXPECT_EQ(seen[0].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[0].data, wideBytes(u"one", true));
    EXPECT_EQ(seen[1].data, wideBytes(u"two", true));
    // Expansion also changes the reported type: the value was stored as REG_EXPAND_SZ but arrives
    // as REG_SZ.
    EXPECT_EQ(seen[2].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[3].name, u"First");
    EXPECT_EQ(seen[3].data, dwordBytes(1));

    // NOEXPAND hands the value over whole, in its own type.
    seen.clear();
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    table[1].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    // Emptying this entry makes it the end of the table. Otherwise recordValue would again return
    // the failure in stop and the query could not succeed.
    table[2] = RTL_QUERY_REGISTRY_TABLE{};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, static_cast<ULONG>(REG_MULTI_SZ));
    // Nine UTF-16 units: "one" and its NUL, "two" and its NUL, and the NUL that closes the list,
    // 18 bytes in all.
    EXPECT_EQ(seen[0].data.size(), (3 + 1 + 3 + 1 + 1) * 2u);
    EXPECT_EQ(seen[1].type, static_cast<ULONG>(REG_EXPAND_SZ));
}

// Entries run in order and share a current key. SUBKEY moves it to Sub, the nameless entry lists
// what is there, and TOPKEY moves it back to Q before Top is looked up.
TEST_F(RtlRegistry, NullNameEnumeratesEveryValueAndSubkeyChangesFocus)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Q";
    store.writeDword(key, u"Top", 1);
    store.writeDword(key + u"\\Sub", u"A", 2);
    store.writeDword(key + u"\\Sub", u"B", 3);
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(L"Sub");
    // A null Name together with a QueryRoutine means enumeration, not the end of the table; only
    // an entry with both null ends it.
    table[1].QueryRoutine = recordValue; // all values of Sub
    table[2].QueryRoutine = recordValue;
    table[2].Flags = RTL_QUERY_REGISTRY_TOPKEY;
    table[2].Name = const_cast<PWSTR>(L"Top");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_SUCCESS);
    // Two values from Sub and one from Q. Top is recorded once, because the enumeration ran while
    // Sub was the current key.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, u"A");
    EXPECT_EQ(seen[1].name, u"B");
    EXPECT_EQ(seen[2].name, u"Top");

    // The entry is not marked REQUIRED, yet a missing subkey fails the query, unlike a missing
    // value.
    table[0].Name = const_cast<PWSTR>(L"NoSuchSub");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, &seen, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistry, DefaultsStandInForMissingValues)
{
    // Creates the key through an unrelated value. Defaults replace missing values, so the key
    // itself has to exist for the query to reach them.
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Present", 1);
    ULONG dword = 0;
    ULONG fallback = 5000;
    WCHAR text[16] = {};
    // Length 0, MaximumLength 32 bytes, and a caller-owned buffer, so the query fills text in
    // place.
    UNICODE_STRING string{0, sizeof text, text};
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(L"Interval");
    table[0].EntryContext = &dword;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(L"Name");
    table[1].EntryContext = &string;
    table[1].DefaultType = REG_SZ;
    table[1].DefaultData = const_cast<PWSTR>(L"COM9");
    table[1].DefaultLength = 0; // counted from the text
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(dword, 5000u);
    // Length is in bytes and leaves out the terminator: four characters make 8. The comparison
    // below covers 10 bytes to prove that the NUL was written as well.
    EXPECT_EQ(string.Length, 8u);
    EXPECT_EQ(0, memcmp(text, L"COM9", 10));
}

// DIRECT into a counted string of 2 bytes: fits only an empty text. This is
// the shape of a presence probe (key present, value absent or empty).
struct ProbeCase {
    const char *what;
    bool createKey;
    std::vector<std::uint8_t> ident; // empty vector with hasIdent false: no value
    bool hasIdent;
    NTSTATUS expected;
};

class RtlDirectProbe : public RtlRegistry, public ::testing::WithParamInterface<ProbeCase> {};

// Brings the key and value into the state the case asks for, then runs a DIRECT query whose target
// can hold one UTF-16 unit. The status tells the states apart, and the rest of the buffer must
// stay untouched.
TEST_P(RtlDirectProbe, TinyStringBuffer)
{
    const ProbeCase &c = GetParam();
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
    RegistryKeyPtr k;
    if (c.createKey) {
        RegistryCreateOptions options;
        // Lets createKey build the parents of Media Center if they are not there, so the case does
        // not depend on what the machine starts with.
        options.createIntermediateKeys = true;
        ASSERT_EQ(store.createKey(nullptr, key, options, k), STATUS_SUCCESS);
    } else if (store.openKey(nullptr, key, k) == STATUS_SUCCESS) {
        // A booted machine has Media Center.
        ASSERT_EQ(store.deleteKeyTree(k), STATUS_SUCCESS);
    }
    if (c.hasIdent) {
        ASSERT_EQ(store.writeValue(key, u"Ident", REG_SZ, c.ident.data(), c.ident.size()), STATUS_SUCCESS);
    }
    // Much larger than the 2 bytes declared in target, so that an overrun lands in zeroed bytes
    // the loop below can inspect. The alignment makes the cast to a wide string pointer valid.
    alignas(8) UCHAR buffer[30] = {};
    UNICODE_STRING target{0, 2, reinterpret_cast<PWSTR>(buffer)};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // Without REQUIRED an absent value still succeeds, so STATUS_OBJECT_NAME_NOT_FOUND can only
    // come from the missing key.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(L"Ident");
    table[0].EntryContext = &target;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                     L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center",
                                     table, nullptr, nullptr),
              c.expected);
    // Starts at 2 because the first two bytes belong to the target and may hold a terminator.
    for (std::size_t i = 2; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 0) << "written past MaximumLength";
}

// A lone NUL takes exactly the 2 bytes available, and a value of zero bytes also fits. "7" with
// its NUL takes 4, hence STATUS_BUFFER_TOO_SMALL.
INSTANTIATE_TEST_SUITE_P(
    Probe, RtlDirectProbe,
    ::testing::Values(ProbeCase{"key_missing", false, {}, false, STATUS_OBJECT_NAME_NOT_FOUND},
                      ProbeCase{"value_absent", true, {}, false, STATUS_SUCCESS},
                      ProbeCase{"value_empty", true, wideBytes(u"", true), true, STATUS_SUCCESS},
                      ProbeCase{"value_zero_bytes", true, {}, true, STATUS_SUCCESS},
                      ProbeCase{"value_text", true, wideBytes(u"7", true), true, STATUS_BUFFER_TOO_SMALL}),
    [](const auto &info) { return std::string(info.param.what); });

// With a null Buffer the query allocates the string itself and the caller owns it, so it has to be
// released with RtlFreeUnicodeString, which also resets Buffer to null.
TEST_F(RtlRegistry, DirectIntoANullStringBufferAllocatesIt)
{
    store.writeString(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Name", u"Port#");
    UNICODE_STRING target{0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(L"Name");
    table[0].EntryContext = &target;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(target.Buffer, nullptr);
    // Five characters are 10 bytes; the 12 compared below include the terminator.
    EXPECT_EQ(target.Length, 10u);
    EXPECT_EQ(0, memcmp(target.Buffer, L"Port#", 12));
    RtlFreeUnicodeString(&target);
    EXPECT_EQ(target.Buffer, nullptr);
}

// For data that is neither a string nor as small as a ULONG, the first LONG at EntryContext
// describes the buffer, and its sign selects the layout. One query covers both signs, plus a DWORD
// that is stored with no such header.
TEST_F(RtlRegistry, DirectNonStringData)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Q";
    const std::uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    store.writeValue(key, u"Blob", REG_BINARY, blob, sizeof blob);
    store.writeDword(key, u"D", 0xABCD);

    // Negative size: 16 bytes are available (4 + 12) and the data is written from the very start,
    // over the size field itself.
    struct {
        LONG size;
        UCHAR rest[12];
    } raw{-16, {}};
    // Positive size: 16 bytes in total, of which 8 go to the size and type that the query fills
    // in, leaving 8 for the data.
    struct {
        LONG size;
        ULONG type;
        UCHAR data[8];
    } described{16, 0, {}};
    ULONG d = 0;
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(L"Blob");
    table[0].EntryContext = &raw;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(L"Blob");
    table[1].EntryContext = &described;
    table[2].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[2].Name = const_cast<PWSTR>(L"D");
    table[2].EntryContext = &d;
    // The expected type sits in the high bits of DefaultType and the default's own type in the low
    // bits. REG_NONE there means that no default is supplied.
    table[2].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(&raw, blob, sizeof blob)); // data only, from the start
    // The field held the capacity, 16, on entry and holds the data length afterwards.
    EXPECT_EQ(static_cast<ULONG>(described.size), 6u);
    EXPECT_EQ(described.type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(0, memcmp(described.data, blob, sizeof blob));
    EXPECT_EQ(d, 0xABCDu);

    // Has to be set again in any case, because the first query overwrote it with the blob's
    // leading bytes. Here 4 bytes are offered for 6.
    raw.size = -4; // too small for six bytes
    table[1] = RTL_QUERY_REGISTRY_TABLE{};
    table[2] = RTL_QUERY_REGISTRY_TABLE{};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);

    // Blob is REG_BINARY while the entry now demands REG_DWORD, so the query fails on the type.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
}

// A write may add the last key of the path but not its parents. Tcpip succeeds because Services
// exists; VxD\MSTCP fails because VxD does not.
TEST_F(RtlRegistry, WriteCreatesAMissingKeyWhoseParentExists)
{
    ULONG v = 65535;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                    L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip",
                                    L"GlobalMaxTcpWindowSize", REG_DWORD, &v, sizeof v),
              STATUS_SUCCESS);
    RegistryValue value;
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip",
                              u"GlobalMaxTcpWindowSize", value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.data, dwordBytes(65535));
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                    L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP",
                                    L"DefaultRcvWindow", REG_DWORD, &v, sizeof v),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The refused write must not leave the intermediate key behind.
    EXPECT_FALSE(store.keyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VxD"));

    // Digits without a terminating NUL are stored as given.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"Tcpip", L"Digits", REG_SZ, const_cast<PWSTR>(L"655"),
                                    6),
              STATUS_SUCCESS);
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip", u"Digits", value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.data, wideBytes(u"655", false));
    // A null data pointer with a non-zero length is rejected before anything can be read from it.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"Tcpip", L"Bad", REG_DWORD, nullptr, 4),
              STATUS_INVALID_PARAMETER);
}

// With RTL_REGISTRY_HANDLE the path argument carries an open key handle, and the access granted
// when it was opened limits each call.
TEST_F(RtlRegistry, HandleRelativeCallsUseTheHandleAndItsRights)
{
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Old", 1);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine\\SOFTWARE\\Q");
    OBJECT_ATTRIBUTES attributes;
    // Stores only a pointer to name, so name must stay alive and unchanged until both ZwOpenKey
    // calls are done.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE all = nullptr, reader = nullptr;
    ASSERT_EQ(ZwOpenKey(&all, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    ASSERT_EQ(ZwOpenKey(&reader, KEY_READ, &attributes), STATUS_SUCCESS);
    ULONG v = 2;
    // The routines have no separate handle parameter, so the handle travels cast to a string
    // pointer and is not read as text.
    const auto path = [](HANDLE h) { return reinterpret_cast<PCWSTR>(h); };
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, path(all), L"\\Registry\\Machine\\X\\Y", REG_DWORD, &v,
                                    sizeof v),
              STATUS_SUCCESS); // a value name may hold backslashes
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, path(reader), L"New", REG_DWORD, &v, sizeof v),
              STATUS_ACCESS_DENIED);
    // 8 stands for a handle that this test never opened.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, path(reinterpret_cast<HANDLE>(8)), L"New", REG_DWORD, &v,
                                    sizeof v),
              STATUS_INVALID_HANDLE);
    RegistryValue value;
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SOFTWARE\\Q", u"\\Registry\\Machine\\X\\Y", value),
              STATUS_SUCCESS);
    ULONG read = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(L"Old");
    table[0].EntryContext = &read;
    // The handle that was refused the write above is enough here, since a query needs only read
    // access.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, path(reader), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(read, 1u);
    ZwClose(all);
    ZwClose(reader);
}

// Deletes by a name in different case, then again to show that a second delete reports the value
// as missing. The key survives the loss of its value, so checking it still succeeds.
TEST_F(RtlRegistry, DeleteValueAndCheckKey)
{
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Gone", 1);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", L"gone"),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", L"gone"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SOFTWARE\\Q")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SOFTWARE\\None")),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// The order matters: the value 4 must reach read before the entry is deleted, and the store must
// no longer find it afterwards.
TEST_F(RtlRegistry, DeleteFlagRemovesTheValueAfterTheQuery)
{
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Once", 4);
    ULONG read = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_DELETE;
    table[0].Name = const_cast<PWSTR>(L"Once");
    table[0].EntryContext = &read;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\SOFTWARE\\Q", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 4u);
    RegistryValue value;
    EXPECT_EQ(store.readValue(u"\\Registry\\Machine\\SOFTWARE\\Q", u"Once", value), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
