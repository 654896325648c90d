// The kernel's Zw registry routines on the machine's registry: handles,
// information classes with the buffer-size protocol, and error codes.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "machine_fixture.h"
#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"
#include "registry_test_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace tq58::sim;
using tq58::test::dwordBytes;
using tq58::test::wideBytes;

namespace {

// The store takes char16_t text and the Zw routines take wchar_t text, so openTestKey and the
// tests spell this same path again as a wide literal. Change them together.
constexpr char16_t kTestKey[] = u"\\Registry\\Machine\\SOFTWARE\\RegTest";

// GoogleTest builds a new fixture object for each test, so each one starts with its own machine
// and registry and no write carries over. Tests reach the same keys by two roads, the Zw routines
// and the store directly, which lets one side check the other.
class ZwRegistry : public ::testing::Test {
protected:
    ZwRegistry() : store(machine.component<RegistryStore>())
    {
        // These two values are the whole starting content of the test key.
        // EnumerateValueKeyInCreationOrder expects exactly "Dword" then "Text", and the full
        // information case reads 0x11223344 back, so a change here has to be carried into those
        // tests.
        store.writeDword(kTestKey, u"Dword", 0x11223344);
        store.writeString(kTestKey, u"Text", u"hello");
    }

    // The object attributes hold a pointer to the string header, which in turn points at the
    // caller's path, so all three have to stay alive until ZwOpenKey returns. With a null root the
    // path must start at \Registry; with a root handle it is taken relative to that key.
    NTSTATUS open(const wchar_t *path, ACCESS_MASK access, HANDLE *handle, HANDLE root = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(handle, access, &attributes);
    }

    // Differs from open in that a missing last component is made, and *disposition tells which of
    // the two happened. The title index is 0 and no class is passed, in line with a registry that
    // keeps no key classes.
    NTSTATUS create(const wchar_t *path, ACCESS_MASK access, HANDLE *handle, ULONG *disposition,
                    HANDLE root = nullptr, ULONG options = REG_OPTION_NON_VOLATILE)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(handle, access, &attributes, 0, nullptr, options, disposition);
    }

    // Uses EXPECT_EQ because the ASSERT macros return without a value and so compile only in void
    // functions. A failed open is therefore recorded and the test goes on with whatever handle
    // came back.
    HANDLE openTestKey(ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(open(L"\\Registry\\Machine\\SOFTWARE\\RegTest", access, &handle), STATUS_SUCCESS);
        return handle;
    }

    // Must be declared before the store reference: members are initialised in declaration order,
    // and the constructor takes the reference out of the finished machine.
    Machine machine{tq58::test::testMachineOptions()};
    RegistryStore &store;
};

// Follows one key through create, close, reopen and a second close, each time with another
// spelling of the path, so every step also depends on case-insensitive lookup.
TEST_F(ZwRegistry, OpenCreateAndClose)
{
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(L"\\REGISTRY\\MACHINE\\SOFTWARE\\RegTest\\New", KEY_ALL_ACCESS, &key, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    // Asks the store and not a second Zw call, so the key is shown to be in the registry itself
    // under the ordinary spelling of the root.
    EXPECT_TRUE(store.keyExists(u"\\Registry\\Machine\\SOFTWARE\\RegTest\\New"));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // KEY_READ is enough here because nothing is created: the path differs from the earlier one
    // only in case and must lead to the same key.
    ASSERT_EQ(create(L"\\Registry\\Machine\\SOFTWARE\\regtest\\NEW", KEY_READ, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE); // a closed handle stays invalid
    // Two handles were opened and two closed, so the table is back at zero; the failed third close
    // must not have changed the count.
    EXPECT_EQ(machine.component<RegistryHandleTable>().openCount(), 0u);
}

// The right that counts is the one granted to the parent handle when it was opened, not the access
// asked for on the child.
TEST_F(ZwRegistry, RelativeCreateNeedsCreateSubkeyRightOnTheParent)
{
    // The handle carries this single right, which shows that creating below it needs no read
    // access to the parent.
    HANDLE parent = openTestKey(KEY_CREATE_SUB_KEY);
    HANDLE child = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(L"Child", KEY_ALL_ACCESS, &child, &disposition, parent), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ZwClose(child);
    ZwClose(parent);

    parent = openTestKey(KEY_READ);
    // The name has to be one that does not exist yet. "Child" was made above and would merely be
    // opened, which this parent handle does allow.
    EXPECT_EQ(create(L"Other", KEY_ALL_ACCESS, &child, &disposition, parent), STATUS_ACCESS_DENIED);
    // The variable still held the value of the handle closed earlier, so finding null proves that
    // the failing call wrote to it.
    EXPECT_EQ(child, nullptr);
    // An existing key opens without that right.
    ASSERT_EQ(create(L"Child", KEY_READ, &child, &disposition, parent), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(child);
    ZwClose(parent);
}

// One bad path together with the status that both opening and, where marked, creating must give
// for it.
struct OpenErrorCase {
    const char *what;
    const wchar_t *path;
    NTSTATUS expected;
    // False only where creating would succeed: in the "missing" case just the last component is
    // absent, and ZwCreateKey would make it. A missing parent stays an error for both calls.
    bool createFailsToo;
};

// WithParamInterface is used instead of TestWithParam because ZwRegistry already derives from
// testing::Test, and a second copy of that base would make the class ambiguous.
class ZwOpenErrors : public ZwRegistry, public ::testing::WithParamInterface<OpenErrorCase> {};

TEST_P(ZwOpenErrors, GiveTheStatusAndNoHandle)
{
    // Starts from a non-null value, so that null afterwards can only come from the routine
    // clearing the output on failure. It is set again before the create call for the same reason.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(open(GetParam().path, KEY_READ, &key), GetParam().expected);
    EXPECT_EQ(key, nullptr);
    ULONG disposition = 0;
    key = reinterpret_cast<HANDLE>(1);
    if (GetParam().createFailsToo) {
        EXPECT_EQ(create(GetParam().path, KEY_READ, &key, &disposition), GetParam().expected);
        EXPECT_EQ(key, nullptr);
    }
}

// The "what" texts become part of the test names, where GoogleTest accepts only letters, digits
// and underscores, hence missing_parent and not "missing parent". They must also differ from one
// another.
INSTANTIATE_TEST_SUITE_P(
    Errors, ZwOpenErrors,
    ::testing::Values(
        OpenErrorCase{"missing", L"\\Registry\\Machine\\SOFTWARE\\NoSuch", STATUS_OBJECT_NAME_NOT_FOUND, false},
        OpenErrorCase{"missing_parent", L"\\Registry\\Machine\\SOFTWARE\\NoSuch\\Child", STATUS_OBJECT_NAME_NOT_FOUND,
                      true},
        OpenErrorCase{"relative_without_root", L"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD, true},
        OpenErrorCase{"empty_component", L"\\Registry\\\\Machine", STATUS_OBJECT_NAME_INVALID, true},
        OpenErrorCase{"empty_name", L"", STATUS_OBJECT_NAME_INVALID, true}),
    [](const auto &info) { return std::string(info.param.what); });

// Breaks one argument at a time and repairs it before the next, so that each status has a single
// possible cause. Keep that order when adding a step.
TEST_F(ZwRegistry, BadArgumentsGetAnErrorStatus)
{
    HANDLE key = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    // The routine compares Length with the structure's size, and 12 is not that size. It is
    // restored below before the name is spoiled, or the next calls would fail for this reason
    // instead.
    attributes.Length = 12;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    attributes.Length = sizeof attributes;
    // UNICODE_STRING lengths count bytes at two per character, so 3 would end in the middle of the
    // second character.
    name.Length = 3; // odd
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
    // The path has 17 characters, so Length was 34 and MaximumLength 36 with the terminator. This
    // sets 38, which is even and so passes the odd check, but claims more than the buffer holds.
    name.Length = static_cast<USHORT>(name.MaximumLength + 2);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
    // The limit is per component: the 27 characters in front do not count, only the 256 in the
    // last name.
    std::u16string longPath = u"\\Registry\\Machine\\SOFTWARE\\" + std::u16string(256, u'k');
    // A counted string needs no terminator, so Length and MaximumLength may both be the bare 283 *
    // 2 = 566 bytes.
    UNICODE_STRING longName{static_cast<USHORT>(longPath.size() * 2), static_cast<USHORT>(longPath.size() * 2),
                            reinterpret_cast<PWSTR>(longPath.data())};
    attributes.ObjectName = &longName;
    ULONG disposition;
    EXPECT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, 0, &disposition), STATUS_OBJECT_NAME_INVALID);
    longPath.pop_back(); // 255 characters is the longest name
    // Shortening the string leaves its characters where they are, so Buffer still points at them
    // and only Length needs the new value, 564. MaximumLength may stay larger.
    longName.Length = static_cast<USHORT>(longPath.size() * 2);
    EXPECT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    attributes.ObjectName = &name;
    // The name's Length was overrun above, so it is set up afresh; otherwise the next call would
    // be refused for its name and not for the 0x100 in the create options.
    RtlInitUnicodeString(&name, L"\\Registry\\Machine");
    EXPECT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, 0x100, &disposition), STATUS_INVALID_PARAMETER);

    // Wrong handles.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, L"Dword");
    ULONG result = 0;
    UCHAR buffer[64];
    EXPECT_EQ(ZwQueryValueKey(bogus, &value, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwSetValueKey(nullptr, &value, 0, REG_DWORD, buffer, 4), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwEnumerateKey(bogus, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    // The relative name "Dword" is well formed, so the root handle is the only thing left to
    // object to.
    InitializeObjectAttributes(&attributes, &value, OBJ_CASE_INSENSITIVE, bogus, nullptr);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_INVALID_HANDLE);

    // From here on the handle is real and has full access, so neither a bad handle nor a missing
    // right can explain the errors below.
    HANDLE test = openTestKey();
    EXPECT_EQ(ZwQueryValueKey(test, &value, KeyValuePartialInformation, buffer, sizeof buffer, nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer is accepted only together with length 0, as the size tests do; with a length
    // of 16 it is a bad argument and not a question about the size.
    EXPECT_EQ(ZwQueryValueKey(test, &value, KeyValuePartialInformation, nullptr, 16, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(test, &value, static_cast<KEY_VALUE_INFORMATION_CLASS>(77), buffer, sizeof buffer,
                              &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(test, &value, 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
    ZwClose(test);
}

// Opening always succeeds here and the refusal comes later, at the call that needs a right the
// handle was not given. Three handles to the same key show reading alone, writing alone, and both.
TEST_F(ZwRegistry, HandlesCarryTheirAccessRights)
{
    HANDLE reader = openTestKey(KEY_READ);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Dword");
    ULONG v = 1, result = 0;
    UCHAR buffer[64];
    EXPECT_EQ(ZwSetValueKey(reader, &name, 0, REG_DWORD, &v, sizeof v), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteValueKey(reader, &name), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryValueKey(reader, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    ZwClose(reader);

    // The right to set values does not bring the right to read them back or to list subkeys, so
    // both of those calls are refused on this handle.
    HANDLE writer = openTestKey(KEY_SET_VALUE);
    EXPECT_EQ(ZwSetValueKey(writer, &name, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(writer, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwEnumerateKey(writer, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_ACCESS_DENIED);
    ZwClose(writer);

    // Generic rights are turned into the key's specific ones: the read half permits the query and
    // the write half permits setting the value.
    HANDLE generic = openTestKey(GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(ZwSetValueKey(generic, &name, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(generic, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    ZwClose(generic);
}

// Writes through a handle, reads the bytes both from the store and through the handle, then
// deletes. The two readings show that neither writing nor querying adds or drops anything.
TEST_F(ZwRegistry, SetQueryAndDeleteRoundTripExactData)
{
    HANDLE key = openTestKey();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Digits");
    // Five characters without a terminator make 10 bytes. A registry that completed REG_SZ data
    // with a NUL would return 12 and fail the checks below.
    auto digits = wideBytes(u"16384", false);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, digits.data(), static_cast<ULONG>(digits.size())),
              STATUS_SUCCESS);
    RegistryValue stored;
    ASSERT_EQ(store.readValue(kTestKey, u"digits", stored), STATUS_SUCCESS);
    EXPECT_EQ(stored.type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(stored.data, digits);

    // The bytes are read through a structure pointer, so the array needs the alignment of that
    // structure; a plain UCHAR array would not promise it.
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto *partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(buffer);
    // The fixed part in front of Data is 12 bytes, so the result is 12 + 10 = 22. It is measured
    // to the last data byte, not to the padded size of the structure.
    EXPECT_EQ(result, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 10u);
    EXPECT_EQ(partial->Type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(partial->DataLength, 10u);
    EXPECT_EQ(0, memcmp(partial->Data, digits.data(), 10));

    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // The unnamed (default) value is a value like any other.
    UNICODE_STRING empty{0, 0, nullptr};
    ULONG v = 9;
    // An empty name is valid for a value, while the same empty name for a key is refused with
    // STATUS_OBJECT_NAME_INVALID in the empty_name case.
    ASSERT_EQ(ZwSetValueKey(key, &empty, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    ASSERT_EQ(store.readValue(kTestKey, u"", stored), STATUS_SUCCESS);
    EXPECT_EQ(stored.data, dwordBytes(9));
    ZwClose(key);
}

// One call of the two-call size protocol: a buffer of `length` bytes (none
// when 0) for an information class, and what the routine must answer.
template <class InformationClass> struct SizeCase {
    const char *what;
    InformationClass informationClass;
    ULONG length;
    NTSTATUS expected;
    // The size of the complete record, whatever the buffer's length: full_large passes 128 bytes
    // and still expects 36, and a call without a buffer expects the same 36.
    ULONG resultLength;
};

// A buffer larger than any case asks for, filled so that writes show.
struct ProbeBuffer {
    ProbeBuffer() { memset(bytes, 0xCC, sizeof bytes); }
    // Gives null for length 0, so that such a case is the pure size question of the protocol. For
    // other lengths the routine is told less than the 128 bytes really there, which leaves room to
    // catch an overrun.
    PVOID forCall(ULONG length) { return length != 0 ? bytes : nullptr; }
    alignas(8) UCHAR bytes[128];
};

// The status and size are as the case says, nothing is written past the
// buffer, and nothing at all when even the fixed part does not fit.
template <class InformationClass>
void expectSizeProtocol(const SizeCase<InformationClass> &c, const ProbeBuffer &buffer, NTSTATUS status,
                        ULONG result)
{
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(result, c.resultLength);
    // For a 16-byte case this checks bytes 16 to 127; for a 128-byte case there is nothing left to
    // check. An ASSERT failure leaves only this helper, and the calling test continues.
    for (ULONG i = c.length; i < sizeof buffer.bytes; ++i)
        ASSERT_EQ(buffer.bytes[i], 0xCC) << "written past the buffer at " << i;
    // Together with the loop above this covers the entire buffer, so STATUS_BUFFER_TOO_SMALL means
    // untouched, whereas STATUS_BUFFER_OVERFLOW permits a partly filled record.
    if (c.expected == STATUS_BUFFER_TOO_SMALL) {
        for (ULONG i = 0; i < c.length; ++i)
            ASSERT_EQ(buffer.bytes[i], 0xCC) << "nothing is written when even the fixed part does not fit";
    }
}

// Sizes of the information records for the value "Dword" (10 bytes of
// name, 4 of data).
using QueryCase = SizeCase<KEY_VALUE_INFORMATION_CLASS>;

class ZwQueryValueSizes : public ZwRegistry, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ZwQueryValueSizes, FollowTheBufferProtocol)
{
    const QueryCase &c = GetParam();
    HANDLE key = openTestKey(KEY_READ);
    UNICODE_STRING name;
    // The value was stored as "Dword". Asking for it in capitals and then comparing the returned
    // name with "Dword" shows that the record carries the stored spelling and not the caller's.
    RtlInitUnicodeString(&name, L"DWORD");
    ProbeBuffer probe;
    UCHAR *buffer = probe.bytes;
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, c.informationClass, probe.forCall(c.length), c.length, &result);
    expectSizeProtocol(c, probe, status, result);
    if (c.expected == STATUS_SUCCESS) {
        if (c.informationClass == KeyValueFullInformation) {
            auto *full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION *>(buffer);
            EXPECT_EQ(full->Type, static_cast<ULONG>(REG_DWORD));
            EXPECT_EQ(full->NameLength, 10u);
            EXPECT_EQ(full->DataLength, 4u);
            EXPECT_EQ(full->DataOffset, 32u); // 20 + 10, aligned to 4
            EXPECT_EQ(0, memcmp(full->Name, L"Dword", 10));
            ULONG data;
            // The data is found through the offset in the record, as a driver would find it.
            // Copying it out avoids reading a ULONG through a byte pointer.
            memcpy(&data, buffer + full->DataOffset, 4);
            EXPECT_EQ(data, 0x11223344u);
        } else if (c.informationClass == KeyValueBasicInformation) {
            auto *basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION *>(buffer);
            EXPECT_EQ(basic->NameLength, 10u);
            EXPECT_EQ(0, memcmp(basic->Name, L"Dword", 10));
        }
    }
    if (c.expected == STATUS_BUFFER_OVERFLOW) {
        // The fixed part is there and says how long the rest is.
        auto *header = reinterpret_cast<ULONG *>(buffer);
        // All three value records start with TitleIndex and Type, so the second ULONG is the type
        // whichever class was asked for, and one check serves them all.
        EXPECT_EQ(header[1], static_cast<ULONG>(REG_DWORD));
    }
    ZwClose(key);
}

// The fixed parts are 12 bytes for partial and basic and 20 for full. Partial needs 12 + 4 = 16,
// basic 12 + 10 = 22, full 20 + 10 rounded up to 32, plus 4 = 36. Below the fixed part the answer
// is too small, from there up to the full size it is overflow: 11 and 12 lie on either side of
// that line for partial.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZwQueryValueSizes,
    ::testing::Values(QueryCase{"partial_exact", KeyValuePartialInformation, 16, STATUS_SUCCESS, 16},
                      QueryCase{"partial_no_buffer", KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16},
                      QueryCase{"partial_header_only", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16},
                      QueryCase{"partial_short_header", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16},
                      QueryCase{"full_exact", KeyValueFullInformation, 36, STATUS_SUCCESS, 36},
                      QueryCase{"full_large", KeyValueFullInformation, 128, STATUS_SUCCESS, 36},
                      QueryCase{"full_partly", KeyValueFullInformation, 24, STATUS_BUFFER_OVERFLOW, 36},
                      QueryCase{"full_short_header", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 36},
                      QueryCase{"basic_exact", KeyValueBasicInformation, 22, STATUS_SUCCESS, 22},
                      QueryCase{"basic_short", KeyValueBasicInformation, 21, STATUS_BUFFER_OVERFLOW, 22},
                      QueryCase{"basic_short_header", KeyValueBasicInformation, 4, STATUS_BUFFER_TOO_SMALL, 22}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(ZwRegistry, EnumerateKeyGivesSortedNamesThenNoMoreEntries)
{
    // Created out of order and in mixed case on purpose: a plain comparison of character codes
    // would put "Mid" and "Zeta" before "alpha".
    for (const char16_t *name : {u"Zeta", u"alpha", u"Mid"})
        store.writeDword(std::u16string(kTestKey) + u"\\" + name, u"x", 1);
    HANDLE key = openTestKey(KEY_READ);
    std::vector<std::u16string> names;
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    ULONG index = 0;
    NTSTATUS status;
    // The loop ends at the first status that is not success, so the check after it is what tells a
    // proper end of the list from an error halfway.
    while ((status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &result)) ==
           STATUS_SUCCESS) {
        auto *info = reinterpret_cast<KEY_BASIC_INFORMATION *>(buffer);
        EXPECT_EQ(result, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + info->NameLength);
        // The name in the record is not terminated, so its extent has to come from NameLength,
        // which is in bytes and is halved to get characters.
        names.emplace_back(reinterpret_cast<const char16_t *>(info->Name), info->NameLength / 2);
        ++index;
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Mid", u"Zeta"}));

    // Index 0 is "alpha", 10 bytes behind a fixed part of 16. With 18 bytes the fixed part and one
    // character fit, with 8 not even the fixed part, yet both calls report the full 26.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 18, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u + 10u);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 8, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 16u + 10u);
    ZwClose(key);
}

// The subkey "alpha" of the test key, enumerated at index 0: its name is 10
// bytes, it has one subkey "Child1" and two values ("x", 4 bytes of data;
// "LongerName", 8 bytes).
class ZwEnumerateKeyTest : public ZwRegistry {
protected:
    // The base constructor has run by now, so the store is ready. Writing a value also makes the
    // keys on its path, which is how "alpha" and "Child1" come to exist. The value "y" belongs to
    // "Child1" and must not show up in the counts for "alpha".
    ZwEnumerateKeyTest()
    {
        const std::u16string alpha = std::u16string(kTestKey) + u"\\alpha";
        store.writeDword(alpha, u"x", 1);
        store.writeString(alpha, u"LongerName", u"abc");
        store.writeDword(alpha + u"\\Child1", u"y", 2);
    }
};

using EnumerateKeyCase = SizeCase<KEY_INFORMATION_CLASS>;

class ZwEnumerateKeySizes : public ZwEnumerateKeyTest, public ::testing::WithParamInterface<EnumerateKeyCase> {};

TEST_P(ZwEnumerateKeySizes, FollowTheBufferProtocol)
{
    const EnumerateKeyCase &c = GetParam();
    HANDLE key = openTestKey(KEY_READ);
    ProbeBuffer probe;
    UCHAR *buffer = probe.bytes;
    ULONG result = 0;
    NTSTATUS status = ZwEnumerateKey(key, 0, c.informationClass, probe.forCall(c.length), c.length, &result);
    expectSizeProtocol(c, probe, status, result);
    // NameLength sits at a different place in the node and the basic record, so the class decides
    // which structure to read through. No case of the full class expects an overflow, so two
    // branches are enough.
    if (c.expected == STATUS_BUFFER_OVERFLOW) {
        // The fixed part is there and says how long the name is.
        ULONG nameLength = c.informationClass == KeyNodeInformation
                               ? reinterpret_cast<KEY_NODE_INFORMATION *>(buffer)->NameLength
                               : reinterpret_cast<KEY_BASIC_INFORMATION *>(buffer)->NameLength;
        EXPECT_EQ(nameLength, 10u);
    }
    ZwClose(key);
}

// Basic needs 16 + 10 = 26 and node 24 + 10 = 34. Full has no name and no class text, so its 44
// bytes are all fixed part: one byte less gives too small, and there is no overflow range. The 44
// is the offset of Class, not the padded structure size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZwEnumerateKeySizes,
    ::testing::Values(EnumerateKeyCase{"basic_exact", KeyBasicInformation, 26, STATUS_SUCCESS, 26},
                      EnumerateKeyCase{"basic_no_buffer", KeyBasicInformation, 0, STATUS_BUFFER_TOO_SMALL, 26},
                      EnumerateKeyCase{"basic_short_name", KeyBasicInformation, 25, STATUS_BUFFER_OVERFLOW, 26},
                      EnumerateKeyCase{"basic_header_only", KeyBasicInformation, 16, STATUS_BUFFER_OVERFLOW, 26},
                      EnumerateKeyCase{"basic_short_header", KeyBasicInformation, 15, STATUS_BUFFER_TOO_SMALL, 26},
                      EnumerateKeyCase{"node_exact", KeyNodeInformation, 34, STATUS_SUCCESS, 34},
                      EnumerateKeyCase{"node_large", KeyNodeInformation, 128, STATUS_SUCCESS, 34},
                      EnumerateKeyCase{"node_no_buffer", KeyNodeInformation, 0, STATUS_BUFFER_TOO_SMALL, 34},
                      EnumerateKeyCase{"node_header_only", KeyNodeInformation, 24, STATUS_BUFFER_OVERFLOW, 34},
                      EnumerateKeyCase{"node_short_header", KeyNodeInformation, 23, STATUS_BUFFER_TOO_SMALL, 34},
                      EnumerateKeyCase{"full_exact", KeyFullInformation, 44, STATUS_SUCCESS, 44},
                      EnumerateKeyCase{"full_no_buffer", KeyFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 44},
                      EnumerateKeyCase{"full_short_header", KeyFullInformation, 43, STATUS_BUFFER_TOO_SMALL, 44}),
    [](const auto &info) { return std::string(info.param.what); });

// Makes the two calls as a driver does: first with no buffer to learn the size, then with a buffer
// of exactly that size.
TEST_F(ZwEnumerateKeyTest, NodeInformationNamesTheSubkey)
{
    HANDLE key = openTestKey(KEY_READ);
    ULONG size = 0;
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, nullptr, 0, &size), STATUS_BUFFER_TOO_SMALL);
    // Storage in 64-bit units gives the record 8-byte alignment. For 34 bytes, (34 + 7) / 8 gives
    // 5 units, or 40 bytes; the call is still told 34.
    std::vector<uint64_t> storage((size + 7) / 8);
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, storage.data(), size, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, size);
    auto *node = reinterpret_cast<KEY_NODE_INFORMATION *>(storage.data());
    EXPECT_EQ(node->NameLength, 10u);
    EXPECT_EQ(0, memcmp(node->Name, L"alpha", 10));
    EXPECT_EQ(node->ClassLength, 0u) << "the simulated registry keeps no key classes";
    // With no class text the offset points just behind the name, at 24 + 10 = 34, which is the end
    // of the record.
    EXPECT_EQ(node->ClassOffset, FIELD_OFFSET(KEY_NODE_INFORMATION, Name) + 10u);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // An exact comparison, so it holds only while the write time in the record equals the
    // machine's clock at this moment.
    EXPECT_EQ(node->LastWriteTime.QuadPart, now.QuadPart);
    ZwClose(key);
}

// The counts describe the enumerated subkey "alpha", not the test key whose handle is passed.
// Maximum lengths are in bytes without a terminator for names, so "Child1" gives 6 * 2 = 12, while
// value data counts as stored, terminator included.
TEST_F(ZwEnumerateKeyTest, FullInformationCountsTheSubkeysSubkeysAndValues)
{
    HANDLE key = openTestKey(KEY_READ);
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto *full = reinterpret_cast<KEY_FULL_INFORMATION *>(buffer);
    EXPECT_EQ(full->SubKeys, 1u);
    EXPECT_EQ(full->MaxNameLen, 12u) << "Child1, in bytes";
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 20u) << "LongerName, in bytes";
    EXPECT_EQ(full->MaxValueDataLen, 8u) << "abc with its NUL";
    EXPECT_EQ(full->ClassLength, 0u);
    EXPECT_EQ(full->MaxClassLen, 0u);
    EXPECT_EQ(full->ClassOffset, FIELD_OFFSET(KEY_FULL_INFORMATION, Class));
    ZwClose(key);
}

TEST_F(ZwEnumerateKeyTest, OtherInformationClassesAreInvalid)
{
    HANDLE key = openTestKey(KEY_READ);
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    // The buffer is large enough for the records tested above, so the class alone is at fault. The
    // first four are real classes that enumeration does not offer, the last two lie outside the
    // list. The casts give the braces one element type, which the loop needs.
    for (int informationClass : {int(KeyNameInformation), int(KeyCachedInformation), int(KeyFlagsInformation),
                                 int(KeyHandleTagsInformation), int(MaxKeyInfoClass), 1000})
        EXPECT_EQ(ZwEnumerateKey(key, 0, KEY_INFORMATION_CLASS(informationClass), buffer, sizeof buffer, &result),
                  STATUS_INVALID_PARAMETER)
            << informationClass;
    ZwClose(key);
}

TEST_F(ZwRegistry, EnumerateValueKeyInCreationOrder)
{
    HANDLE key = openTestKey(KEY_READ);
    alignas(8) UCHAR buffer[128];
    ULONG result = 0;
    std::vector<std::u16string> names;
    // The loop has no bound of its own: it leaves on STATUS_NO_MORE_ENTRIES, and any other failure
    // ends the test at the assertion.
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = ZwEnumerateValueKey(key, i, KeyValueFullInformation, buffer, sizeof buffer, &result);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto *full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION *>(buffer);
        names.emplace_back(reinterpret_cast<const char16_t *>(full->Name), full->NameLength / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Dword", u"Text"}));
    ZwClose(key);
}

// A handle outlives its key: the key is removed while the handle is open, after which operations
// on it fail but the handle itself still has to be closed.
TEST_F(ZwRegistry, HandleToADeletedKeyReportsIt)
{
    HANDLE key = nullptr;
    ULONG disposition;
    ASSERT_EQ(create(L"\\Registry\\Machine\\SOFTWARE\\RegTest\\Gone", KEY_ALL_ACCESS, &key, &disposition),
              STATUS_SUCCESS);
    // The key is deleted through the store by a second reference, so the open handle learns
    // nothing of it beforehand.
    RegistryKeyPtr gone;
    ASSERT_EQ(store.openKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\RegTest\\Gone", gone), STATUS_SUCCESS);
    ASSERT_EQ(store.deleteKey(gone), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"v");
    ULONG v = 1;
    // The handle has full access, so the status can only come from the deleted key.
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &v, sizeof v), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

} // namespace

namespace {

// The machine reports a routine called at too high an IRQL by throwing VerifierFailure, not by
// returning a status. The test therefore looks at the exception's text and not at a result.
TEST(RegistryIrql, RoutinesAbovePassiveLevelFailTheRun)
{
    Machine machine{tq58::test::testMachineOptions()};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE key = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    try {
        ZwOpenKey(&key, KEY_READ, &attributes);
        // Reached only when the call returns normally, which is the failure being looked for; the
        // thrown case skips this line.
        ADD_FAILURE() << "no verifier failure";
    } catch (const VerifierFailure &failure) {
        EXPECT_NE(std::string(failure.what()).find("ZwOpenKey called at IRQL 2"), std::string::npos)
            << failure.what();
    }
    // Placed after the catch block so that the level is lowered whether or not the call threw, and
    // the machine is destroyed at the level it started with.
    KeLowerIrql(old);
    EXPECT_EQ(key, nullptr);
}

} // namespace
