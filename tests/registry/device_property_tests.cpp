// Device properties with the two-call size protocol, the device's registry
// keys, and driver-object extensions.
#include "device_test_fixture.h"

#include "kernel/wide_text.h"
#include "registry_test_text.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tq58::sim;
using tq58::test::DeviceFixture;
using tq58::test::wideBytes;

namespace {

// Builds the byte image of a string list: the strings end to end, then one more zero character of
// two bytes that ends the list. An empty list gives just those two bytes.
std::vector<std::uint8_t> multi(std::initializer_list<std::u16string_view> strings)
{
    std::vector<std::uint8_t> out;
    for (auto s : strings) {
        auto b = wideBytes(s, true);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// One property and the exact bytes it must return. The size of expected is also the size the call
// must report. The what text becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
struct PropertyCase {
    const char *what;
    DEVICE_REGISTRY_PROPERTY property;
    std::vector<std::uint8_t> expected;
};

class DeviceProperty : public DeviceFixture, public ::testing::WithParamInterface<PropertyCase> {};

// Asks for the size first, then tries a buffer one byte too short, then one of exactly the right
// size. Each call must report the same size, whether or not it copies anything.
TEST_P(DeviceProperty, TwoCallSizeProtocol)
{
    const PropertyCase &c = GetParam();
    ULONG needed = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(needed, c.expected.size());

    // The eight spare bytes and the 0xCC fill make stray writes visible: the first byte must be
    // unchanged after the short call, and the byte just past the data after the successful one.
    std::vector<std::uint8_t> buffer(needed + 8, 0xCC);
    ULONG result = 0;
    // One byte short is the closest failing size. The data must not be copied in part, but the
    // needed size is still returned.
    EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, needed - 1, buffer.data(), &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, needed);
    EXPECT_EQ(buffer[0], 0xCC);
    ASSERT_EQ(IoGetDeviceProperty(pdo, c.property, needed, buffer.data(), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, needed);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + needed), c.expected);
    EXPECT_EQ(buffer[needed], 0xCC);
}

// The expected values repeat what the fixture's constructor stores in the device node, so a change
// there has to be made here too. The driver key name comes back with the GUID in the case in which
// it was stored.
INSTANTIATE_TEST_SUITE_P(
    Properties, DeviceProperty,
    ::testing::Values(
        PropertyCase{"driver_key_name", DevicePropertyDriverKeyName,
                     wideBytes(u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003", true)},
        PropertyCase{"hardware_id", DevicePropertyHardwareID,
                     multi({u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"})},
        PropertyCase{"compatible_ids", DevicePropertyCompatibleIDs,
                     multi({u"USB\\Class_02&SubClass_02", u"USB\\Class_02"})},
        PropertyCase{"pdo_name", DevicePropertyPhysicalDeviceObjectName, wideBytes(u"\\Device\\TestPdo-1", true)},
        PropertyCase{"description", DevicePropertyDeviceDescription, wideBytes(u"Test Modem", true)}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DeviceFixture, PropertyErrors)
{
    ULONG result = 0;
    UCHAR buffer[16];
    PDEVICE_OBJECT loner = makePdo(L"\\Device\\NoNode");
    EXPECT_EQ(IoGetDeviceProperty(loner, DevicePropertyDriverKeyName, sizeof buffer, buffer, &result),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof buffer, buffer, nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer is accepted only with a length of zero, as in the size query above; with 16
    // bytes claimed it is an invalid parameter.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 16, nullptr, &result), STATUS_INVALID_PARAMETER);
    // An unknown property has a status of its own, distinct from the one for bad pointers.
    EXPECT_EQ(IoGetDeviceProperty(pdo, static_cast<DEVICE_REGISTRY_PROPERTY>(0x99), sizeof buffer, buffer, &result),
              STATUS_INVALID_PARAMETER_2);
    // Clearing the field makes a valid property that this device does not have, which is reported
    // as not found with a size of zero instead of as an empty string.
    node->driverKeyName.clear();
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof buffer, buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(result, 0u);
}

// Values are written through the handles and read back by absolute path, which shows where each
// key really lies in the registry.
TEST_F(DeviceFixture, DriverAndDeviceKeysOpenWhereThePlatformKeepsThem)
{
    HANDLE driverKey = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"SavedInstanceNumber");
    ULONG v = 7;
    ASSERT_EQ(ZwSetValueKey(driverKey, &name, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
    RegistryValue value;
    // The driver key is under the class branch, at the path held in driverKeyName. The GUID is in
    // lower case here and in upper case in the node, so both spellings have to reach the same key.
    EXPECT_EQ(registry.readValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                 u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003",
                                 u"SavedInstanceNumber", value),
              STATUS_SUCCESS);

    HANDLE deviceKey = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &deviceKey), STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(deviceKey, &name, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    ZwClose(deviceKey);
    // The device key is found by instance path under Enum, in the Device Parameters subkey, so it
    // is separate from the driver key even though the same value name is used in both.
    EXPECT_EQ(registry.readValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\"
                                 u"6&1a2b3c&0&1\\Device Parameters",
                                 u"SavedInstanceNumber", value),
              STATUS_SUCCESS);
}

TEST_F(DeviceFixture, DeviceKeyHandlesHaveTheRequestedAccessOnly)
{
    HANDLE reader = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &reader), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"x");
    ULONG v = 1;
    // KEY_READ does not include the right to set values, so the handle opens but the write is
    // denied.
    EXPECT_EQ(ZwSetValueKey(reader, &name, 0, REG_DWORD, &v, sizeof v), STATUS_ACCESS_DENIED);
    ZwClose(reader);

    // Creating subkeys needs only KEY_CREATE_SUB_KEY on the driver key.
    HANDLE creator = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_CREATE_SUB_KEY, &creator), STATUS_SUCCESS);
    UNICODE_STRING subkey;
    RtlInitUnicodeString(&subkey, L"SystemUpdates_NewValues");
    OBJECT_ATTRIBUTES attributes;
    // The creator handle is the root of the object attributes, which makes the subkey name
    // relative to the driver key.
    InitializeObjectAttributes(&attributes, &subkey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, creator, nullptr);
    HANDLE created = nullptr;
    ULONG disposition = 0;
    // The new handle gets the access requested here, not that of its parent, which is why the
    // value can be set below although the creator handle only allows creating subkeys.
    ASSERT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(ZwSetValueKey(created, &name, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    ZwClose(created);
    ZwClose(creator);
}

TEST_F(DeviceFixture, DeviceKeyErrors)
{
    // The handle starts as a non-null dummy so that the null check after the first failure proves
    // that the call cleared it.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    PDEVICE_OBJECT loner = makePdo(L"\\Device\\NoNode");
    EXPECT_EQ(IoOpenDeviceRegistryKey(loner, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(key, nullptr);
    // The value 3 has the bits of both the device and the driver key set, and exactly one kind
    // must be chosen.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, 3, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    node->driverKeyName.clear(); // no driver installed
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceFixture, DriverObjectExtensionsAreKeyedByTheClientAddress)
{
    // The address of each array is the key, not its text, so the arrays are static and the same
    // one must be passed to allocate and to look up. The casts are needed because the calls take a
    // non-const pointer.
    static const char kTag[] = "ZURERU-Instance-Tag";
    static const char kOtherTag[] = "other";
    EXPECT_EQ(IoGetDriverObjectExtension(busDriver, const_cast<char *>(kTag)), nullptr);
    PVOID extension = nullptr;
    ASSERT_EQ(IoAllocateDriverObjectExtension(busDriver, const_cast<char *>(kTag), 40, &extension), STATUS_SUCCESS);
    ASSERT_NE(extension, nullptr);
    // A driver may place any structure in the extension, so the block must be aligned to 16 bytes
    // and start out zeroed.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(extension) % 16, 0u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(static_cast<UCHAR *>(extension)[i], 0);
    memset(extension, 0x5A, 40);
    EXPECT_EQ(IoGetDriverObjectExtension(busDriver, const_cast<char *>(kTag)), extension);

    // Starting from a non-null value shows that a collision clears the output pointer and does not
    // hand back the existing block.
    PVOID second = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(IoAllocateDriverObjectExtension(busDriver, const_cast<char *>(kTag), 40, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(IoAllocateDriverObjectExtension(busDriver, const_cast<char *>(kOtherTag), 8, &second), STATUS_SUCCESS);
    EXPECT_NE(second, extension);

    // Another driver object has extensions of its own.
    PDRIVER_OBJECT other = objects.createDriverObject(u"otherdrv", "otherdrv");
    EXPECT_EQ(IoGetDriverObjectExtension(other, const_cast<char *>(kTag)), nullptr);
    PVOID third = nullptr;
    // The same tag is free on another driver object, and a size of zero is accepted.
    ASSERT_EQ(IoAllocateDriverObjectExtension(other, const_cast<char *>(kTag), 0, &third), STATUS_SUCCESS);
    // Deleting one driver object must leave the extension of the other in place, even though both
    // used the same tag.
    objects.deleteDriverObject(other);
    EXPECT_EQ(IoGetDriverObjectExtension(busDriver, const_cast<char *>(kTag)), extension);

    EXPECT_EQ(IoAllocateDriverObjectExtension(nullptr, const_cast<char *>(kTag), 8, &third), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoAllocateDriverObjectExtension(busDriver, const_cast<char *>(kTag), 8, nullptr),
              STATUS_INVALID_PARAMETER);
}

// Uses a machine of its own and deletes the driver object while an extension is still attached,
// with no separate call to free it. The next driver object has the same name and is queried with
// the same tag address, so a leftover entry would be found.
TEST(DriverObjectExtensions, GoWithTheirDriverObject)
{
    Machine machine{tq58::test::testMachineOptions()};
    IoObjects &objects = machine.component<IoObjects>();
    static const char kTag[] = "tag";
    PDRIVER_OBJECT driver = objects.createDriverObject(u"gone", "gone");
    PVOID extension = nullptr;
    ASSERT_EQ(IoAllocateDriverObjectExtension(driver, const_cast<char *>(kTag), 16, &extension), STATUS_SUCCESS);
    objects.deleteDriverObject(driver);
    // A later driver object (even at the same address) starts with none.
    PDRIVER_OBJECT next = objects.createDriverObject(u"gone", "gone");
    EXPECT_EQ(IoGetDriverObjectExtension(next, const_cast<char *>(kTag)), nullptr);
    objects.deleteDriverObject(next);
}

} // namespace
