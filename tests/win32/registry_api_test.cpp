// The Win32 registry API over the store the kernel uses.
#include "kernel/machine.h"
#include "machine_fixture.h"
#include "kernel/registry_store.h"
#include "kernel/wide_text.h"
#include "win32/ansi_text.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include "user_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace tq58::sim;

// Each test builds a fresh fixture and so a fresh machine, which keeps keys written by one test
// out of the next. The tests work from two sides: the Reg* functions act as user mode does, while
// `store` is reached directly with kernel paths. What one side writes, the other checks, so
// HKEY_LOCAL_MACHINE\SOFTWARE must turn out to be \Registry\Machine\SOFTWARE.
class RegistryApi : public ::testing::Test {
protected:
    // Stays the first member: the references below are bound from it in declaration order.
    Machine machine{tq58::test::testMachineOptions()};
    RegistryStore &store = machine.component<RegistryStore>();
    win32::Win32Settings &settings = machine.component<win32::Win32Settings>();
    win32::Win32Process &process = machine.component<win32::Win32Process>();

    // Runs even when an ASSERT has left the test body early. A test that stops before its
    // RegCloseKey therefore reports this failure too, as a consequence of the first one.
    void TearDown() override { EXPECT_EQ(process.openHandleCount(), 0u) << "a key was left open"; }
};

TEST_F(RegistryApi, WhatUserModeWritesTheKernelReadsAsWideText)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // The A functions take text in the ANSI code page, so the UTF-8 literal is converted first.
    // The size passed on is in bytes, not characters, and counts the terminating zero.
    std::string japanese = win32::utf8ToAnsi("携帯電話");
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE *>(japanese.c_str()),
                             static_cast<DWORD>(japanese.size() + 1)),
              ERROR_SUCCESS);
    DWORD number = 0x12345678;
    ASSERT_EQ(RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    RegistryValue value;
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SOFTWARE\\TQ\\Test", u"Name", value), STATUS_SUCCESS);
    // Four characters and the terminator make five UTF-16 units, so the store must hold 10 bytes.
    // The size is asserted before the memcmp because that call reads as many bytes from `expected`
    // as the stored value has.
    std::u16string expected = wide::fromUtf8("携帯電話");
    expected.push_back(u'\0');
    ASSERT_EQ(value.data.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(value.data.data(), expected.data(), value.data.size()), 0);
    ASSERT_EQ(store.readValue(u"\\Registry\\Machine\\SOFTWARE\\TQ\\Test", u"Number", value), STATUS_SUCCESS);
    // Only text is converted on the way to the store; the four bytes of a REG_DWORD stay four.
    EXPECT_EQ(value.type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(value.data.size(), 4u);
}

TEST_F(RegistryApi, QueryReportsSizeAndMoreData)
{
    store.writeString(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Path", u"C:\\TQ");
    HKEY key = nullptr;
    // The key was written as SOFTWARE\TQ, so this lower-case path opens it only if names are
    // compared without regard to case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\tq", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null buffer with a size pointer asks for the size alone and counts as success. The size is
    // that of the ANSI text, 6 bytes, not the 12 the wide form takes.
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 6u) << "five characters and the terminating zero";
    char buffer[8] = "xxxxxxx";
    // The size goes in as the buffer's capacity and comes out as the bytes needed: 3 goes in, 6
    // comes out with ERROR_MORE_DATA. It has to be set again before the next call for that reason.
    size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    size = sizeof(buffer);
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "C:\\TQ");
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Starts as a non-null value so that the check below proves a failed open clears the handle.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryApi, EnumeratesKeysAndValuesUntilNoMoreItems)
{
    // B is written before a, and also sorts before it by character code (0x42 against 0x61).
    // Getting "a" at index 0 below shows that subkeys come in name order without regard to case.
    store.writeString(u"\\Registry\\Machine\\SOFTWARE\\TQ\\B", u"one", u"1");
    store.writeString(u"\\Registry\\Machine\\SOFTWARE\\TQ\\a", u"two", u"2");
    store.writeDword(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Value", 7);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ", 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[16];
    DWORD chars = sizeof(name);
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(chars, 1u);
    // The count goes in as the capacity including the terminator and comes out as the length
    // without it. "B" needs two characters, so a capacity of 1 is refused, and the same index can
    // be asked for again with more room.
    chars = 1;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = sizeof(name);
    ASSERT_EQ(RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "B");
    chars = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Values have an index of their own, starting at 0 again. "one" and "two" belong to the
    // subkeys, so "Value" is the single item here and index 1 is already past the end.
    DWORD type = 0, data = 0, size = sizeof(data);
    chars = sizeof(name);
    ASSERT_EQ(RegEnumValueA(key, 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Value");
    EXPECT_EQ(data, 7u);
    chars = sizeof(name);
    EXPECT_EQ(RegEnumValueA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(RegistryApi, DeletesValuesAndKeysWithoutSubkeys)
{
    store.writeString(u"\\Registry\\Machine\\SOFTWARE\\TQ\\Inner", u"v", u"x");
    // RegDeleteKeyA takes away one level only. The same call succeeds at the end of the test, once
    // Inner is gone.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ"), ERROR_ACCESS_DENIED) << "it has a subkey";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ\\Inner", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_FILE_NOT_FOUND);
    // The key is deleted while `key` is still open on it. The handle outlives the key: a query
    // through it reports ERROR_KEY_DELETED, although "v" was missing already, and it still has to
    // be closed or TearDown would count it.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ\\Inner"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ"), ERROR_SUCCESS);
    EXPECT_FALSE(store.keyExists(u"\\Registry\\Machine\\SOFTWARE\\TQ"));
}

TEST_F(RegistryApi, UsersMapsToTheUserHive)
{
    HKEY key = nullptr;
    // The kernel's name for this root is \Registry\User, in the singular. The null last argument
    // shows that a caller may leave the disposition out.
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, "S-1-5-21-1\\Software", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(store.keyExists(u"\\Registry\\User\\S-1-5-21-1\\Software"));
}

TEST_F(RegistryApi, OnlyAnElevatedAdministratorWritesMachineKeys)
{
    for (auto user : {win32::AdministratorKind::StandardUser, win32::AdministratorKind::FilteredAdministrator}) {
        settings.user = user;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
        // Only KEY_READ is asked for, and a read-only open of SOFTWARE succeeds below. What is
        // refused is making a new subkey, not the access wanted on it.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &key,
                                  nullptr),
                  ERROR_ACCESS_DENIED);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
        BYTE data = 0;
        EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_BINARY, &data, 1), ERROR_ACCESS_DENIED) << "opened for reading";
        RegCloseKey(key);
    }
    // Windows 9x checks nothing.
    settings.applyPreset(win32::windowsPresetForCode(4));
    HKEY key = nullptr;
    // The same open with KEY_ALL_ACCESS that both kinds of user were refused in the loop.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace
