// The patch of the older USB stack's interface record after a configuration
// selection: only on the legacy system, only for a configuration whose first
// interface has no endpoints, and only when both records carry their tags.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "configuration.h"
#include "configuration_descriptor_builder.h"

namespace {

using tq58::test::ConfigurationBuilder;

// One combination of the conditions for the patch. The first row meets them all, and each later
// row breaks exactly one, so a failing row names the condition that went wrong.
struct LegacyRecordCase {
    const char *name;
    LONG osVersion;
    uint8_t firstInterfaceEndpoints;
    bool secondInterface;
    bool configurationTagged;
    bool interfaceTagged;
    uint8_t interfaceFlag; // byte 12 of the interface record
    bool patched;
};

class LegacyRecordTest : public ::testing::TestWithParam<LegacyRecordCase> {};

TEST_P(LegacyRecordTest, PatchesOnlyWhenEverythingFits)
{
    const LegacyRecordCase &c = GetParam();
    // The function reaches the system version through the device extension and the driver context,
    // so these three linked objects are all it needs of a driver.
    DriverContext driver{};
    driver.OsVersion = c.osVersion;
    auto context = std::make_unique<DeviceContext>();
    context->Driver = &driver;
    DEVICE_OBJECT device{};
    device.DeviceExtension = context.get();

    ConfigurationBuilder builder(1);
    builder.interface(0, 0, c.firstInterfaceEndpoints, 0x02);
    for (int i = 0; i < c.firstInterfaceEndpoints; ++i)
        builder.bulkIn(uint8_t(0x81 + i));
    if (c.secondInterface)
        builder.interface(1, 0, 0, 0x0A);
    std::vector<uint8_t> configuration = builder.build();

    std::array<uint8_t, 32> interfaceRecord{};
    if (c.interfaceTagged)
        memcpy(interfaceRecord.data(), "XFAC\0\0\0\0", 8);
    // The record is copied to offset 8, so byte 12 lines up with offset 4 of an interface
    // descriptor, its bNumEndpoints field. A patch therefore overwrites this flag, here from 1 to
    // 0.
    interfaceRecord[12] = c.interfaceFlag;
    // Taken after the flag is set, so it holds bytes 8 to 23 exactly as the function receives
    // them.
    std::array<uint8_t, 16> untouched{};
    memcpy(untouched.data(), interfaceRecord.data() + 8, 16);

    // Mirrors the layout the function reads: an 8-byte tag, then two pointers, the second of which
    // leads to the interface record.
    struct {
        char tag[8];
        void *first;
        void *interfaceRecord;
    } configurationRecord{};
    if (c.configurationTagged)
        memcpy(configurationRecord.tag, "CONF\0\0\0\0", 8);
    configurationRecord.interfaceRecord = interfaceRecord.data();

    FixLegacyInterfaceRecord(&device, &configurationRecord,
                             reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()));
    if (c.patched) {
        // Offset 9 skips the configuration header, so the 9 bytes compared are the first interface
        // descriptor.
        EXPECT_EQ(0, memcmp(interfaceRecord.data() + 8, configuration.data() + 9, 9));
    } else {
        // Compares 16 bytes, more than the patch would write, so a partial or misplaced write
        // shows up too.
        EXPECT_EQ(0, memcmp(interfaceRecord.data() + 8, untouched.data(), 16));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyRecordTest,
    ::testing::Values(LegacyRecordCase{"Patched", 1, 0, true, true, true, 1, true},
                      LegacyRecordCase{"OtherSystem", 2, 0, true, true, true, 1, false},
                      LegacyRecordCase{"FirstInterfaceHasEndpoints", 1, 1, true, true, true, 1, false},
                      LegacyRecordCase{"SingleInterface", 1, 0, false, true, true, 1, false},
                      LegacyRecordCase{"UntaggedConfiguration", 1, 0, true, false, true, 1, false},
                      LegacyRecordCase{"UntaggedInterface", 1, 0, true, true, false, 1, false},
                      LegacyRecordCase{"FlagClear", 1, 0, true, true, true, 0, false}),
    [](const ::testing::TestParamInfo<LegacyRecordCase> &info) { return std::string(info.param.name); });

} // namespace
