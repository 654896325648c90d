// The bus device's driver-key settings, preset through its package's AddReg
// lines: per-mode MCPC children, TestMode, and the descriptor-hash policy of
// the children's instance IDs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "scriptable/scriptable_device.h"

namespace tq58::test {
namespace {

using devices::HandsetOptions;
using devices::HandsetShape;

std::vector<std::u16string> deviceIdsOf(const std::vector<sim::PnpDeviceInfo> &children)
{
    std::vector<std::u16string> ids;
    for (const sim::PnpDeviceInfo &child : children) {
        ids.push_back(child.deviceId);
    }
    return ids;
}

// A device of the handset's IDs whose only interface is an MCPC interface
// without modes: no function at all, but one bulk pair for the bus device's
// own start to bind.
std::shared_ptr<devices::ScriptableDevice> deviceWithoutFunctions()
{
    namespace d = devices::descriptors;
    std::vector<uint8_t> bulk = d::interface(0, 0, 2, 0x02, 0x88, 0x01);
    for (const std::vector<uint8_t> &pipe : {d::endpoint(0x81, 0x02, 64), d::endpoint(0x01, 0x02, 64)}) {
        bulk.insert(bulk.end(), pipe.begin(), pipe.end());
    }
    return std::make_shared<devices::ScriptableDevice>(d::device(0x1B3C, 0x0A25, 0x0100),
                                                       std::vector<std::vector<uint8_t>>{d::configuration(1, {bulk})});
}

// One child per link and mode of the MCPC interface: they share the
// interface's instance ID, and their device IDs keep their instance paths
// apart.
TEST_F(BusPnpTest, PerModeChildrenOfTheMcpcInterface)
{
    installPackagesWithBusValues({"HKR,,EnableChildPerTAMode,0x00010001,1"});
    HandsetOptions options;
    options.shape = HandsetShape::Mcpc;
    uint32_t port = plug(options);
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    const std::u16string mi = u"USB\\Vid_1b3c&Pid_0a25&Mi_";
    EXPECT_EQ(deviceIdsOf(children),
              (std::vector<std::u16string>{mi + u"00&Link_00&Mode_01", mi + u"00&Link_00&Mode_02",
                                           mi + u"00&Link_01&Mode_03", mi + u"02", mi + u"04"}))
        << pnp().describeDeviceTree();
    ASSERT_GE(children.size(), 3u);
    for (size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(children[index].instanceId, u"358005800000001_00");
    }
    EXPECT_EQ(children[0].service, u"tq58mdm");
    unplugAndExpectNothingLeft(port);
}

// TestMode 1: the bus device starts although discovery found nothing, and
// reports no children, also after a restart.
TEST_F(BusPnpTest, TestModeStartsWithoutFunctionsAlsoAfterARestart)
{
    installPackagesWithBusValues({"HKR,,TestMode,0x00010001,1"});
    uint32_t port = plugModel(deviceWithoutFunctions());
    std::u16string bus = busInstancePath();
    ASSERT_FALSE(bus.empty()) << pnp().describeDeviceTree();
    EXPECT_EQ(pnp().device(bus)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
    EXPECT_TRUE(childrenOf(bus).empty()) << pnp().describeDeviceTree();

    pnp().requestStopAndRestart(bus);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(pnp().device(bus)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
    EXPECT_TRUE(childrenOf(bus).empty()) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

// Without TestMode the same device fails its start and has no children.
TEST_F(BusPnpTest, DiscoveryFindingNothingFailsTheStart)
{
    installPackages();
    uint32_t port = plugModel(deviceWithoutFunctions());
    std::optional<sim::PnpDeviceInfo> bus;
    for (const sim::PnpDeviceInfo &info : pnp().devices()) {
        if (info.service == u"tq58bus") {
            bus = info;
        }
    }
    ASSERT_TRUE(bus.has_value()) << pnp().describeDeviceTree();
    EXPECT_EQ(bus->problem, sim::kCmProbFailedStart);
    EXPECT_EQ(bus->problemStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(childrenOf(bus->instancePath).empty());
    unplugAndExpectNothingLeft(port);
}

// IdDescriptorHashPolicy 1: the instance IDs carry the hash of the device and
// configuration descriptors, the same for every child of one handset.
TEST_F(BusPnpTest, HashPolicyPutsTheDescriptorHashIntoTheInstanceIds)
{
    installPackagesWithBusValues({"HKR,,IdDescriptorHashPolicy,0x00010001,1"});
    uint32_t port = plug({});
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    const std::u16string prefix = u"358005800000001&Hash_";
    std::u16string hash;
    for (size_t index = 0; index < children.size(); ++index) {
        const std::u16string &id = children[index].instanceId;
        ASSERT_EQ(id.rfind(prefix, 0), 0u) << std::string(id.begin(), id.end());
        ASSERT_EQ(id.size(), prefix.size() + 4 + 7);
        if (index == 0) {
            hash = id.substr(prefix.size(), 4);
        }
        EXPECT_EQ(id.substr(prefix.size(), 4), hash);
    }
    EXPECT_EQ(children[0].instanceId.substr(prefix.size() + 4), u"&Ifc_00");
    EXPECT_EQ(children[2].instanceId.substr(prefix.size() + 4), u"&Ifc_04");
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
