// The driver-key readers the scenario settings go through, on the bus
// device's real driver key with values written as they may stand in the
// registry: of the wrong type or length, without a terminator, grown past
// the caller's buffer. And a template stored that way, end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_fixture.h"
#include "kernel/registry_store.h"

namespace tq58::test {
namespace {

class DriverKeyValuesTest : public BusPnpTest {
protected:
    void SetUp() override
    {
        BusPnpTest::SetUp();
        installPackages();
        port_ = plug({});
        std::optional<sim::PnpDeviceInfo> bus = pnp().device(kBusInstancePath);
        ASSERT_TRUE(bus.has_value());
        pdo_ = bus->pdo;
        driverKey_ = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + bus->driverKey;
    }

    void TearDown() override
    {
        unplugAndExpectNothingLeft(port_);
        BusPnpTest::TearDown();
    }

    void write(const std::u16string &subkey, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data)
    {
        std::u16string path = subkey.empty() ? driverKey_ : driverKey_ + u"\\" + subkey;
        ASSERT_EQ(registry().writeValue(path, name, type, data.data(), data.size()), STATUS_SUCCESS);
    }

    static std::vector<uint8_t> bytesOf(std::u16string_view text)
    {
        std::vector<uint8_t> bytes(text.size() * 2);
        std::memcpy(bytes.data(), text.data(), bytes.size());
        return bytes;
    }

    sim::RegistryStore &registry() { return machine().component<sim::RegistryStore>(); }

    uint32_t port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string driverKey_;
};

TEST_F(DriverKeyValuesTest, IntegersFromDwordsAndShortBinaries)
{
    write(u"Scenarios\\Sub", u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12, 0xFF});
    write(u"", u"Binary", REG_BINARY, {0x01, 0x02});
    write(u"", u"LongBinary", REG_BINARY, {1, 2, 3, 4, 5});
    write(u"", u"ShortDword", REG_DWORD, {1, 2});
    write(u"", u"Text", REG_SZ, bytesOf(u"7\0"));
    ULONG value = 99;
    EXPECT_EQ(QueryDriverKeyInteger(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Scenarios\\Sub\\Dword", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(QueryDriverKeyInteger(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Binary", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0201u);
    value = 99;
    for (PCWSTR name : {L"LongBinary", L"ShortDword", L"Text"}) {
        EXPECT_EQ(QueryDriverKeyInteger(pdo_, PLUGPLAY_REGKEY_DRIVER, name, &value), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(value, 99u) << "a failed read writes nothing";
    EXPECT_EQ(QueryDriverKeyInteger(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QueryDriverKeyInteger(pdo_, PLUGPLAY_REGKEY_DRIVER, L"No\\Such\\Dword", &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// The buffer is sized by a first call; a value that grew before the second
// is not copied past it.
TEST_F(DriverKeyValuesTest, BinaryIsCopiedOnlyWhenItFits)
{
    write(u"", u"Command", REG_BINARY, {1, 2, 3});
    ULONG length = 0;
    ASSERT_EQ(QueryDriverKeyBinary(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Command", nullptr, 0, &length), STATUS_SUCCESS);
    ASSERT_EQ(length, 3u);
    std::vector<UCHAR> buffer(length + 4, 0xEE);
    write(u"", u"Command", REG_BINARY, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(QueryDriverKeyBinary(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Command", buffer.data(), 3, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(QueryDriverKeyBinary(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Command", buffer.data(), 6, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(buffer[5], 6);
    EXPECT_EQ(buffer[6], 0xEE);
    write(u"", u"Empty", REG_BINARY, {});
    EXPECT_EQ(QueryDriverKeyBinary(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Empty", nullptr, 0, &length), STATUS_UNSUCCESSFUL);
}

struct StringCase {
    const char *name;
    std::vector<uint8_t> data;
    NTSTATUS status;
    std::u16string text;
};

class DriverKeyStringTest : public DriverKeyValuesTest, public ::testing::WithParamInterface<StringCase> {};

// Whatever the stored bytes, the copy ends in two NULs after whole
// characters.
TEST_P(DriverKeyStringTest, CopyEndsAsAStringAndAList)
{
    write(u"Scenarios", u"Value", REG_SZ, GetParam().data);
    PWSTR text = nullptr;
    EXPECT_EQ(QueryDriverKeyString(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Scenarios\\Value", &text), GetParam().status);
    if (!NT_SUCCESS(GetParam().status)) {
        EXPECT_EQ(text, nullptr);
        return;
    }
    ASSERT_NE(text, nullptr);
    const char16_t *characters = reinterpret_cast<const char16_t *>(text);
    size_t length = GetParam().text.size();
    EXPECT_EQ(std::u16string(characters, length), GetParam().text);
    EXPECT_EQ(characters[length], u'\0');
    EXPECT_EQ(characters[length + 1], u'\0');
    ExFreePool(text);
}

INSTANTIATE_TEST_SUITE_P(Values, DriverKeyStringTest,
                         ::testing::Values(StringCase{"terminated", {'a', 0, 'b', 0, 0, 0}, STATUS_SUCCESS, u"ab"},
                                           StringCase{"without_terminator", {'a', 0, 'b', 0}, STATUS_SUCCESS, u"ab"},
                                           StringCase{"odd_length", {'a', 0, 'b', 0, 'c'}, STATUS_SUCCESS, u"ab"},
                                           StringCase{"one_byte", {'a'}, STATUS_SUCCESS, u""},
                                           StringCase{"empty", {}, STATUS_INVALID_PARAMETER, u""}),
                         [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST_F(DriverKeyValuesTest, StringOfAnotherTypeFails)
{
    write(u"", u"Number", REG_DWORD, {1, 0, 0, 0});
    PWSTR text = nullptr;
    EXPECT_EQ(QueryDriverKeyString(pdo_, PLUGPLAY_REGKEY_DRIVER, L"Number", &text), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(text, nullptr);
}

// Templates stored without their terminator, one of odd length: the next
// bus device of the handset builds its IDs from them without reading past
// them.
TEST_F(DriverKeyValuesTest, TemplatesWithoutTerminatorsGiveTheirIds)
{
    controller().disconnect(port_);
    ASSERT_TRUE(pnp().waitUntilIdle());
    std::vector<uint8_t> deviceId = bytesOf(u"USB\\Vid_$VID&Raw$,");
    deviceId.push_back('x');
    write(u"Scenarios\\Scenario_0\\ifc_02", u"HardwareId", REG_SZ, deviceId);
    write(u"Scenarios\\Scenario_0\\ifc_02", u"HardwareIdList", REG_SZ, bytesOf(u"USB\\Vid_$VID&Raw$,$,"));
    write(u"Scenarios\\Scenario_0\\ifc_02", u"CompatibleIdList", REG_SZ, bytesOf(u"USB\\Raw$,$,"));
    port_ = plug({});
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    EXPECT_EQ(children[1].deviceId, u"USB\\Vid_1b3c&Raw");
    EXPECT_EQ(children[1].hardwareIds, std::vector<std::u16string>{u"USB\\Vid_1b3c&Raw"});
    EXPECT_EQ(children[1].compatibleIds, std::vector<std::u16string>{u"USB\\Raw"});
}

} // namespace
} // namespace tq58::test
