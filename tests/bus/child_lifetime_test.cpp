// Children whose lifetime leaves the usual order: a child whose stack is
// held open across an unplug, so that the Plug and Play manager removes the
// bus device first and the child outlives it as an orphan; and the gap
// shape's children under INFs that match their interface numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_fixture.h"
#include "kernel/pool.h"

namespace tq58::test {
namespace {

using devices::HandsetOptions;
using devices::HandsetShape;
using sim::PnpDeviceInfo;
using sim::PnpDeviceState;

size_t positionOf(const std::vector<std::string> &log, const std::string &entry)
{
    return size_t(std::find(log.begin(), log.end(), entry) - log.begin());
}

// The modem child's stack is held by a handle when the handset goes: the
// bus device gets its REMOVE first, the child is orphaned and answers its
// own REMOVE when the handle closes, and only then does tq58bus unload.
TEST_F(BusPnpTest, OrphanedChildOutlivesItsBusDevice)
{
    pnp().setOrphanedChildren(true);
    ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf"), STATUS_SUCCESS);
    ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_BUS_TEST_DIR) / "held_function.inf"), STATUS_SUCCESS);
    uint32_t port = plug({});
    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    ASSERT_EQ(children[0].service, u"pnptestdrv");
    ASSERT_EQ(children[0].state, PnpDeviceState::Started) << pnp().describeDeviceTree();
    PDEVICE_OBJECT heldStack = children[0].pdo->AttachedDevice;
    ASSERT_NE(heldStack, nullptr);
    size_t handles = 1;
    pnp().setOpenHandleCounter([&](PDEVICE_OBJECT device) { return device == heldStack ? handles : size_t(0); });

    pnp().clearRequestLog();
    controller().disconnect(port);
    ASSERT_TRUE(pnp().waitUntilIdle());
    const std::string child = "USB\\Vid_1b3c&Pid_0a25&Mi_00\\358005800000001_00";
    const std::string busRemove = "USB\\VID_1B3C&PID_0A25\\358005800000001 REMOVE_DEVICE";
    std::vector<std::string> log = pnp().requestLog();
    EXPECT_LT(positionOf(log, child + " SURPRISE_REMOVAL"), log.size());
    EXPECT_LT(positionOf(log, busRemove), log.size()) << pnp().describeDeviceTree();
    EXPECT_EQ(positionOf(log, child + " REMOVE_DEVICE"), log.size());
    std::vector<PnpDeviceInfo> left = pnp().devices();
    ASSERT_EQ(left.size(), 1u) << pnp().describeDeviceTree();
    EXPECT_EQ(left[0].pdo, children[0].pdo);
    std::vector<std::u16string> loaded = pnp().loadedDrivers();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), u"tq58bus"), loaded.end())
        << "the orphan's device object keeps its driver";

    handles = 0;
    pnp().handlesChanged();
    ASSERT_TRUE(pnp().waitUntilIdle());
    log = pnp().requestLog();
    EXPECT_GT(positionOf(log, child + " REMOVE_DEVICE"), positionOf(log, busRemove));
    EXPECT_LT(positionOf(log, child + " REMOVE_DEVICE"), log.size());
    EXPECT_TRUE(pnp().devices().empty()) << pnp().describeDeviceTree();
    EXPECT_TRUE(pnp().loadedDrivers().empty());
    machine().checkNoPoolLeaks("tq58bus");

    // The driver loads again for the next handset.
    port = plug({});
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

// The bus device's record behind the handset's stack.
const BusExtension &busRecord(sim::PnpManager &pnp)
{
    return *static_cast<const BusExtension *>(
        GetDeviceContext(pnp.device(kBusInstancePath)->pdo->AttachedDevice)->DriverRecord);
}

// A child counts as started from its START to its STOP or REMOVE, also when
// its function driver failed the start after the child's own part of it.
TEST_F(BusPnpTest, StartedChildrenAreCountedWhileStarted)
{
    ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf"), STATUS_SUCCESS);
    ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_BUS_TEST_DIR) / "held_function.inf"), STATUS_SUCCESS);
    uint32_t port = plug({});
    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    ASSERT_EQ(children[0].state, PnpDeviceState::Started);
    EXPECT_EQ(busRecord(pnp()).StartedChildCount, 1);
    EXPECT_EQ(busRecord(pnp()).UnstartedChildCount, 2);

    pnp().requestStopAndRestart(children[0].instancePath);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(busRecord(pnp()).StartedChildCount, 1);
    pnp().requestRemoval(children[0].instancePath);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(busRecord(pnp()).StartedChildCount, 0);
    EXPECT_EQ(busRecord(pnp()).UnstartedChildCount, 3);
    unplugAndExpectNothingLeft(port);
}

// The MDLM functions' Header is below version 1.00, so tq58hsp and tq58diag
// refuse them; only the children that did start are counted.
TEST_F(BusPnpTest, ChildWhoseFunctionDriverFailsTheStartIsNotCounted)
{
    installPackages();
    devices::HandsetOptions options;
    options.mdlmVariant = devices::MdlmVariant::OldHeader;
    uint32_t port = plug(options);
    auto children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    EXPECT_NE(children[1].state, PnpDeviceState::Started);
    EXPECT_NE(children[2].state, PnpDeviceState::Started);
    LONG started = children[0].state == PnpDeviceState::Started ? 1 : 0;
    EXPECT_EQ(busRecord(pnp()).StartedChildCount, started);
    EXPECT_EQ(busRecord(pnp()).UnstartedChildCount, 3 - started);
    unplugAndExpectNothingLeft(port);
}

// A child whose creation fails (here its request history) while the others
// are made is made at the next relations query, which their creation asks
// for; the children already reported stay.
TEST_F(BusPnpTest, ChildThatCouldNotBeMadeIsMadeAtTheNextQuery)
{
    installPackages();
    sim::PoolFaultRule rule;
    rule.tag = FRAMEWORK_HISTORY_POOL_TAG;
    rule.owner = "tq58bus";
    rule.skip = 2; // the bus device's history and the first child's
    rule.maxFailures = 1;
    machine().pool().addFaultRule(rule);
    pnp().clearRequestLog();
    uint32_t port = plug({});
    EXPECT_EQ(childDeviceIds(kBusInstancePath),
              (std::vector<std::u16string>{u"USB\\Vid_1b3c&Pid_0a25&Mi_00", u"USB\\Vid_1b3c&Pid_0a25&Mi_02",
                                           u"USB\\Vid_1b3c&Pid_0a25&Mi_04"}))
        << pnp().describeDeviceTree();
    for (const std::string &entry : pnp().requestLog()) {
        EXPECT_EQ(entry.find("SURPRISE_REMOVAL"), std::string::npos) << entry;
    }
    unplugAndExpectNothingLeft(port);
}

// Installs a function driver's package with its interface number changed,
// as a package for the gap shape's interface numbering would name it.
void installWithInterface(sim::PnpManager &pnp, const char *name, const std::string &from, const std::string &to)
{
    std::ifstream in(std::filesystem::path(TQ58_INF_DIR) / name);
    std::stringstream text;
    text << in.rdbuf();
    std::string inf = text.str();
    for (size_t at = inf.find(from); at != std::string::npos; at = inf.find(from, at + to.size())) {
        inf.replace(at, from.size(), to);
    }
    std::filesystem::path folder = privateFolder("tq58bus_gaps");
    std::ofstream(folder / name) << inf;
    ASSERT_EQ(pnp.installInf(folder / name), STATUS_SUCCESS);
}

// The gap shape's children keep their interface numbers in their IDs, and
// packages that name those numbers match them.
TEST_F(BusPnpTest, GapShapeChildrenMatchPackagesOfTheirInterfaceNumbers)
{
    installPackages();
    installWithInterface(pnp(), "tq58hsp.inf", "&MI_02", "&MI_03");
    installWithInterface(pnp(), "tq58diag.inf", "&MI_04", "&MI_07");
    HandsetOptions options;
    options.shape = HandsetShape::InterfaceGaps;
    uint32_t port = plug(options);
    std::vector<PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"USB\\Vid_1b3c&Pid_0a25&Mi_00", u"tq58mdm"},
        {u"USB\\Vid_1b3c&Pid_0a25&Mi_03", u"tq58hsp"},
        {u"USB\\Vid_1b3c&Pid_0a25&Mi_07", u"tq58diag"},
    };
    for (size_t index = 0; index < children.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(children[index].deviceId, expected[index].first);
        EXPECT_EQ(children[index].service, expected[index].second);
    }
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
