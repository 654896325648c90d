// Bus devices that share one driver key form one instance group: with
// MultipleInstancePolicy 0 only a bus device alone in its group makes
// children, and the one left alone when the other goes enumerates them.
// Two handsets share a key as a device node of a bus device still being
// removed shares it with the one added after it: the second handset's Enum
// key names the first one's driver key before it is plugged in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "kernel/registry_store.h"

namespace tq58::test {
namespace {

using devices::HandsetOptions;

const std::u16string kSecondSerial = u"358005800000002";
const std::u16string kSecondBus = u"USB\\VID_1B3C&PID_0A25\\" + kSecondSerial;

class InstanceGroupTest : public BusPnpTest {
protected:
    // Plugs the first handset, then the second one on the first one's
    // driver key (in another letter case). Returns their ports.
    std::pair<uint32_t, uint32_t> plugTwoOnOneKey()
    {
        uint32_t first = plug({});
        std::optional<sim::PnpDeviceInfo> bus = pnp().device(kBusInstancePath);
        EXPECT_TRUE(bus.has_value());
        std::u16string driverKey = bus.has_value() ? bus->driverKey : u"";
        for (char16_t &c : driverKey) {
            if (c >= u'A' && c <= u'Z') {
                c = char16_t(c - u'A' + u'a');
            }
        }
        auto &registry = machine().component<sim::RegistryStore>();
        const std::u16string enumKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + kSecondBus;
        EXPECT_EQ(registry.writeString(enumKey, u"Service", u"tq58bus"), STATUS_SUCCESS);
        EXPECT_EQ(registry.writeString(enumKey, u"Driver", driverKey), STATUS_SUCCESS);
        HandsetOptions options;
        options.serialNumber = kSecondSerial;
        uint32_t second = plug(options);
        EXPECT_EQ(pnp().device(kSecondBus)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
        return {first, second};
    }
};

// Policy 0: the second bus device waits; once the first goes, it is alone,
// its relations are invalidated and its children appear.
TEST_F(InstanceGroupTest, SecondBusDeviceOfAKeyMakesChildrenOnlyWhenAlone)
{
    installPackages();
    auto [first, second] = plugTwoOnOneKey();
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << "children made earlier stay";
    EXPECT_TRUE(childrenOf(kSecondBus).empty()) << pnp().describeDeviceTree();

    controller().disconnect(first);
    ASSERT_TRUE(pnp().waitUntilIdle());
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kSecondBus);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    EXPECT_EQ(children[0].instanceId, kSecondSerial + u"_00");
    unplugAndExpectNothingLeft(second);
}

// Policy 1: both bus devices make children.
TEST_F(InstanceGroupTest, PolicyOneLetsEveryBusDeviceMakeChildren)
{
    installPackagesWithBusValues({"HKR,,MultipleInstancePolicy,0x00010001,1"});
    auto [first, second] = plugTwoOnOneKey();
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    EXPECT_EQ(childrenOf(kSecondBus).size(), 3u) << pnp().describeDeviceTree();
    controller().disconnect(first);
    ASSERT_TRUE(pnp().waitUntilIdle());
    unplugAndExpectNothingLeft(second);
}

// Handsets of their own driver keys are each alone; the last member of a
// group frees it, and the next bus device of that key makes a new one.
TEST_F(InstanceGroupTest, BusDevicesOfTheirOwnKeysAreEachAlone)
{
    installPackages();
    uint32_t first = plug({});
    HandsetOptions options;
    options.serialNumber = kSecondSerial;
    uint32_t second = plug(options);
    EXPECT_NE(pnp().device(kBusInstancePath)->driverKey, pnp().device(kSecondBus)->driverKey);
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    EXPECT_EQ(childrenOf(kSecondBus).size(), 3u) << pnp().describeDeviceTree();
    controller().disconnect(second);
    ASSERT_TRUE(pnp().waitUntilIdle());
    unplugAndExpectNothingLeft(first);

    first = plug({});
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(first);
}

} // namespace
} // namespace tq58::test
