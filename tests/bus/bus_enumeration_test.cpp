// tq58bus on the handset model, through the Plug and Play manager with the
// four driver packages installed: the bus device starts, its children carry
// the IDs the function INFs match, and unplugging or removing the handset
// leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace tq58::test {
namespace {

using devices::HandsetOptions;
using devices::HandsetShape;
using sim::PnpDeviceInfo;
using sim::PnpDeviceState;

struct ExpectedChild {
    const char16_t *deviceId;
    const char16_t *instanceId;
    const char16_t *service; // empty: no INF matches the child
};

struct ShapeCase {
    const char *name;
    HandsetShape shape;
    std::vector<ExpectedChild> children;
};

class BusShapeTest : public BusPnpTest, public ::testing::WithParamInterface<ShapeCase> {};

// Each shape's children, in the order the bus device reports them, with the
// device ID, the instance ID and the function driver the INFs give them. The
// serial images may not be built: a driver-load problem on a child is
// expected then, the service it was matched to is not.
TEST_P(BusShapeTest, ChildrenCarryTheirIdsAndMatchTheirInfs)
{
    const ShapeCase &c = GetParam();
    installPackages();
    HandsetOptions options;
    options.shape = c.shape;
    uint32_t port = plug(options);

    std::optional<PnpDeviceInfo> bus = pnp().device(kBusInstancePath);
    ASSERT_TRUE(bus.has_value()) << pnp().describeDeviceTree();
    EXPECT_EQ(bus->service, u"tq58bus");
    EXPECT_EQ(bus->state, PnpDeviceState::Started) << pnp().describeDeviceTree();
    EXPECT_EQ(bus->problem, 0u);

    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), c.children.size()) << pnp().describeDeviceTree();
    for (size_t index = 0; index < children.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(children[index].deviceId, c.children[index].deviceId);
        EXPECT_EQ(children[index].instanceId, c.children[index].instanceId);
        EXPECT_EQ(children[index].service, c.children[index].service);
        EXPECT_NE(children[index].instancePath, u"");
    }
    unplugAndExpectNothingLeft(port);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BusShapeTest,
    ::testing::Values(ShapeCase{"default",
                                HandsetShape::Default,
                                {{u"USB\\Vid_1b3c&Pid_0a25&Mi_00", u"358005800000001_00", u"tq58mdm"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_02", u"358005800000001_02", u"tq58hsp"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_04", u"358005800000001_04", u"tq58diag"}}},
                      // One child for the MCPC interface in its default mode (per-mode
                      // children are off by default).
                      ShapeCase{"mcpc",
                                HandsetShape::Mcpc,
                                {{u"USB\\Vid_1b3c&Pid_0a25&Mi_00&Link_00&Mode_01", u"358005800000001_00", u"tq58mdm"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_02", u"358005800000001_02", u"tq58hsp"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_04", u"358005800000001_04", u"tq58diag"}}},
                      // The WHCM interface takes the modem's interfaces under it.
                      ShapeCase{"whcm",
                                HandsetShape::Whcm,
                                {{u"USB\\Vid_1b3c&Pid_0a25&Mi_02", u"358005800000001_02", u"tq58hsp"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_04", u"358005800000001_04", u"tq58diag"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_06", u"358005800000001_06", u""}}},
                      // The audio control interface takes its streaming interface.
                      ShapeCase{"audio",
                                HandsetShape::Audio,
                                {{u"USB\\Vid_1b3c&Pid_0a25&Mi_00", u"358005800000001_00", u"tq58mdm"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_02", u"358005800000001_02", u"tq58hsp"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_04", u"358005800000001_04", u"tq58diag"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_06", u"358005800000001_06", u""}}},
                      // Interface numbers with holes: each function keeps its own number.
                      ShapeCase{"gaps",
                                HandsetShape::InterfaceGaps,
                                {{u"USB\\Vid_1b3c&Pid_0a25&Mi_00", u"358005800000001_00", u"tq58mdm"},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_03", u"358005800000001_03", u""},
                                 {u"USB\\Vid_1b3c&Pid_0a25&Mi_07", u"358005800000001_07", u""}}}),
    [](const ::testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

TEST_F(BusPnpTest, ModemChildHasTheTenStandardHardwareIds)
{
    installPackages();
    uint32_t port = plug({});
    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_FALSE(children.empty()) << pnp().describeDeviceTree();
    const std::vector<std::u16string> hardware = {
        u"USB\\Vid_1b3c&Pid_0a25&Rev_0100&Mi_00&Os_NT",
        u"USB\\Vid_1b3c&Pid_0a25&Rev_0100&Mi_00",
        u"USB\\Vid_1b3c&Pid_0a25&Mi_00&Os_NT",
        u"USB\\Vid_1b3c&Pid_0a25&Mi_00",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02&SubClass_02&Prot_01&Os_NT",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02&SubClass_02&Prot_01",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02&SubClass_02&Os_NT",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02&SubClass_02",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02&Os_NT",
        u"USB\\Vid_1b3c&Pid_0a25&Class_02",
    };
    EXPECT_EQ(children[0].hardwareIds, hardware);
    const std::vector<std::u16string> compatible = {u"USB\\Class_02&SubClass_02&Prot_01", u"USB\\Class_02&SubClass_02",
                                                    u"USB\\Class_02"};
    EXPECT_EQ(children[0].compatibleIds, compatible);
    unplugAndExpectNothingLeft(port);
}

// The product ID of the second model gets its own children.
TEST_F(BusPnpTest, SecondProductIdIsEnumeratedToo)
{
    installPackages();
    HandsetOptions options;
    options.productId = 0xC4A9;
    uint32_t port = plug(options);
    std::vector<PnpDeviceInfo> children = childrenOf(u"USB\\VID_1B3C&PID_C4A9\\358005800000001");
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    EXPECT_EQ(children[0].deviceId, u"USB\\Vid_1b3c&Pid_c4a9&Mi_00");
    EXPECT_EQ(children[0].service, u"tq58mdm");
    unplugAndExpectNothingLeft(port);
}

// Removal through the manager: the children go first, then the bus device,
// and the driver unloads without leaking.
TEST_F(BusPnpTest, RemovalRemovesTheChildrenBeforeTheBusDevice)
{
    installPackages();
    uint32_t port = plug({});
    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    // A child whose function driver failed its start (the serial images
    // bind no protocol yet) has no stack left to remove.
    size_t started = std::count_if(children.begin(), children.end(),
                                   [](const PnpDeviceInfo &child) { return child.state == PnpDeviceState::Started; });
    pnp().clearRequestLog();
    pnp().requestRemoval(kBusInstancePath);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(pnp().lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    const std::vector<std::string> &log = pnp().requestLog();
    auto busRemove = std::find_if(log.begin(), log.end(), [](const std::string &entry) {
        return entry.find("358005800000001 REMOVE_DEVICE") != std::string::npos;
    });
    ASSERT_NE(busRemove, log.end());
    for (auto entry = busRemove; entry != log.end(); ++entry) {
        EXPECT_EQ(entry->find("358005800000001_"), std::string::npos)
            << "nothing of a child after the bus device's removal: " << *entry;
    }
    size_t childRemovals = std::count_if(log.begin(), busRemove, [](const std::string &entry) {
        return entry.find("358005800000001_") != std::string::npos && entry.find(" REMOVE_DEVICE") != std::string::npos;
    });
    EXPECT_EQ(childRemovals, started);
    EXPECT_TRUE(pnp().loadedDrivers().empty());
    machine().checkNoPoolLeaks("tq58bus");
    SCOPED_TRACE("unplugged after the removal");
    controller().disconnect(port);
    ASSERT_TRUE(pnp().waitUntilIdle());
}

// A stop and restart of the bus device keeps its function tree and its
// children: the same instance paths come back.
TEST_F(BusPnpTest, RestartKeepsTheChildren)
{
    installPackages();
    uint32_t port = plug({});
    std::vector<PnpDeviceInfo> before = childrenOf(kBusInstancePath);
    ASSERT_EQ(before.size(), 3u);
    pnp().requestStopAndRestart(kBusInstancePath);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(pnp().lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(pnp().device(kBusInstancePath)->state, PnpDeviceState::Started) << pnp().describeDeviceTree();
    std::vector<PnpDeviceInfo> after = childrenOf(kBusInstancePath);
    ASSERT_EQ(after.size(), before.size()) << pnp().describeDeviceTree();
    for (size_t index = 0; index < after.size(); ++index) {
        EXPECT_EQ(after[index].instancePath, before[index].instancePath);
        EXPECT_EQ(after[index].pdo, before[index].pdo);
    }
    unplugAndExpectNothingLeft(port);
}

// Unplugging under several seeds: the surprise removal reaches the children
// and the bus device, and nothing is left, whatever the interleaving.
class BusUnplugSeedTest : public BusPnpTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(BusUnplugSeedTest, SurpriseRemovalLeavesNothingBehind)
{
    installPackages();
    HandsetOptions options;
    options.shape = GetParam() % 2 == 0 ? HandsetShape::Default : HandsetShape::Mcpc;
    uint32_t port = plug(options);
    ASSERT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
    // And once more on the same machine: the driver loads again.
    port = plug(options);
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BusUnplugSeedTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

} // namespace
} // namespace tq58::test
