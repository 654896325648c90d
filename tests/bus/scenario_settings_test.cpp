// The per-scenario settings under the bus device's driver key, preset
// through its package's AddReg lines: which interfaces become children,
// their templates, the functions' additional interfaces, MCPC links, modes
// and per-mode children, placeholders, descriptions, and the values that
// fail the start.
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

const std::u16string kMi = u"USB\\Vid_1b3c&Pid_0a25&Mi_";

struct ScenarioCase {
    const char *name;
    HandsetShape shape;
    std::vector<std::string> busValues;
    std::vector<std::u16string> deviceIds;
};

class ScenarioTest : public BusPnpTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(ScenarioTest, ScenarioShapesTheChildren)
{
    const ScenarioCase &c = GetParam();
    installPackagesWithBusValues(c.busValues);
    HandsetOptions options;
    options.shape = c.shape;
    uint32_t port = plug(options);
    ASSERT_EQ(pnp().device(kBusInstancePath)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
    EXPECT_EQ(childDeviceIds(kBusInstancePath), c.deviceIds) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioTest,
    ::testing::Values(
        // Without a scenario number the settings of scenario 0 apply.
        ScenarioCase{"no_scenario_number_uses_scenario_0",
                     HandsetShape::Default,
                     {"HKR,Scenarios\\scenario_0\\ifc_02,DisableIfc,0x00010001,1"},
                     {kMi + u"00", kMi + u"04"}},
        ScenarioCase{"scenario_number_chooses_the_subkey",
                     HandsetShape::Default,
                     {"HKR,Scenarios,Scenario,0x00010001,3",
                      "HKR,Scenarios\\scenario_3\\ifc_04,DisableIfc,0x00010001,1",
                      "HKR,Scenarios\\scenario_0\\ifc_00,DisableIfc,0x00010001,1"},
                     {kMi + u"00", kMi + u"02"}},
        ScenarioCase{"DisableIfc_2_changes_nothing",
                     HandsetShape::Default,
                     {"HKR,Scenarios\\scenario_0\\ifc_02,DisableIfc,0x00010001,2"},
                     {kMi + u"00", kMi + u"02", kMi + u"04"}},
        // The device-ID template of one function.
        ScenarioCase{"device_id_template",
                     HandsetShape::Default,
                     {"HKR,Scenarios\\Scenario_0\\ifc_02,HardwareId,,\"USB\\Vid_${VID}x&Pid_$PID&Mi_$IFC&Net$$$,\""},
                     {kMi + u"00", u"USB\\Vid_1b3cx&Pid_0a25&Mi_02&Net$", kMi + u"04"}},
        // An ID the Plug and Play manager would refuse (a space, or the
        // device ID of another child) refuses that child alone.
        ScenarioCase{"template_with_a_space_refuses_its_child",
                     HandsetShape::Default,
                     {"HKR,Scenarios\\Scenario_0\\ifc_02,HardwareIdList,,\"USB\\Vid_$VID Pid$,$,\""},
                     {kMi + u"00", kMi + u"04"}},
        ScenarioCase{"template_over_200_characters_refuses_its_child",
                     HandsetShape::Default,
                     {"HKR,Scenarios\\Scenario_0\\ifc_04,HardwareId,,\"USB\\" + std::string(200, 'x') + "$,\""},
                     {kMi + u"00", kMi + u"02"}},
        // Interfaces 3 and 4 of the gap shape join function 0: one child.
        ScenarioCase{"additional_interfaces_join_the_function",
                     HandsetShape::InterfaceGaps,
                     {"HKR,Scenarios\\Scenario_0\\ifc_00\\AdditionalIfcs,0000,0x00010001,3",
                      "HKR,Scenarios\\Scenario_0\\ifc_00\\AdditionalIfcs,0001,0x00010001,7"},
                     {kMi + u"00"}},
        ScenarioCase{"a_gap_in_the_list_ends_it",
                     HandsetShape::InterfaceGaps,
                     {"HKR,Scenarios\\Scenario_0\\ifc_00\\AdditionalIfcs,0000,0x00010001,3",
                      "HKR,Scenarios\\Scenario_0\\ifc_00\\AdditionalIfcs,0002,0x00010001,7"},
                     {kMi + u"00", kMi + u"07"}},
        // A function that names the first function as its additional
        // interface takes it out of the walk's place; the walk still ends,
        // and a function naming itself stays.
        ScenarioCase{"additional_interface_moving_the_first_function",
                     HandsetShape::InterfaceGaps,
                     {"HKR,Scenarios\\Scenario_0\\ifc_03\\AdditionalIfcs,0000,0x00010001,0",
                      "HKR,Scenarios\\Scenario_0\\ifc_03\\AdditionalIfcs,0001,0x00010001,3",
                      "HKR,Scenarios\\Scenario_0\\ifc_07\\AdditionalIfcs,0000,0x00010001,256"},
                     {kMi + u"03", kMi + u"07"}},
        // The MCPC interface with one child, in the scenario's link and mode.
        ScenarioCase{"mcpc_link_and_mode",
                     HandsetShape::Mcpc,
                     {"HKR,Scenarios\\Scenario_0\\ifc_00,link,0x00010001,1",
                      "HKR,Scenarios\\Scenario_0\\ifc_00,mode,0x00010001,5"},
                     {kMi + u"00&Link_01&Mode_05", kMi + u"02", kMi + u"04"}},
        ScenarioCase{"mcpc_mode_256_has_no_child",
                     HandsetShape::Mcpc,
                     {"HKR,Scenarios\\Scenario_0\\ifc_00,mode,0x00010001,256"},
                     {kMi + u"02", kMi + u"04"}},
        // The interface's EnableChildPerTAMode overrides the bus-wide value
        // either way.
        ScenarioCase{"mcpc_per_mode_children_from_the_scenario",
                     HandsetShape::Mcpc,
                     {"HKR,Scenarios\\scenario_0\\ifc_00,EnableChildPerTAMode,0x00010001,1"},
                     {kMi + u"00&Link_00&Mode_01", kMi + u"00&Link_00&Mode_02", kMi + u"00&Link_01&Mode_03",
                      kMi + u"02", kMi + u"04"}},
        ScenarioCase{"mcpc_one_child_from_the_scenario",
                     HandsetShape::Mcpc,
                     {"HKR,,EnableChildPerTAMode,0x00010001,1",
                      "HKR,Scenarios\\scenario_0\\ifc_00,EnableChildPerTAMode,0x00010001,0"},
                     {kMi + u"00&Link_00&Mode_01", kMi + u"02", kMi + u"04"}},
        // Per-mode children of a template without $LINK or $MODE would share
        // one instance path: only the first of them is a child.
        ScenarioCase{"per_mode_template_without_link_and_mode",
                     HandsetShape::Mcpc,
                     {"HKR,,EnableChildPerTAMode,0x00010001,1",
                      "HKR,Scenarios\\Scenario_0\\ifc_00,HardwareId,,\"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,\""},
                     {kMi + u"00", kMi + u"02", kMi + u"04"}},
        // With FakeMissingInterfaces the skipped interface numbers 2, 5 and
        // 6 get placeholders, which are children only where DisableIfc is 0.
        ScenarioCase{"placeholders_are_children_only_with_DisableIfc_0",
                     HandsetShape::InterfaceGaps,
                     {"HKR,Scenarios,Scenario,0x00010001,0",
                      "HKR,Scenarios\\scenario_0,FakeMissingInterfaces,0x00010001,1",
                      "HKR,Scenarios\\scenario_0\\ifc_05,DisableIfc,0x00010001,0"},
                     {kMi + u"00", kMi + u"03", kMi + u"05", kMi + u"07"}}),
    [](const ::testing::TestParamInfo<ScenarioCase> &info) { return std::string(info.param.name); });

// NoDisplayInUI hides its child alone.
TEST_F(BusPnpTest, NoDisplayInUiHidesItsChild)
{
    installPackagesWithBusValues({"HKR,Scenarios\\scenario_0\\ifc_02,NoDisplayInUI,0x00010001,1",
                                  "HKR,Scenarios\\scenario_0\\ifc_04,NoDisplayInUI,0x00010001,0"});
    uint32_t port = plug({});
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u) << pnp().describeDeviceTree();
    EXPECT_FALSE(children[0].hidden);
    EXPECT_TRUE(children[1].hidden);
    EXPECT_FALSE(children[2].hidden);
    unplugAndExpectNothingLeft(port);
}

// A device whose one function has no string of its own, so that its
// description comes from the scenario.
std::shared_ptr<devices::ScriptableDevice> deviceWithoutFunctionStrings()
{
    namespace d = devices::descriptors;
    std::vector<uint8_t> bulk = d::interface(0, 0, 2, 0xFF);
    for (const std::vector<uint8_t> &pipe : {d::endpoint(0x81, 0x02, 64), d::endpoint(0x01, 0x02, 64)}) {
        bulk.insert(bulk.end(), pipe.begin(), pipe.end());
    }
    return std::make_shared<devices::ScriptableDevice>(d::device(0x1B3C, 0x0A25, 0x0100),
                                                       std::vector<std::vector<uint8_t>>{d::configuration(1, {bulk})});
}

struct DescriptionCase {
    const char *name;
    ULONG locale;
    std::u16string description;
};

class ScenarioDescriptionTest : public BusPnpTest, public ::testing::WithParamInterface<DescriptionCase> {};

// The request's locale first, then the default.
TEST_P(ScenarioDescriptionTest, DescriptionInTheLocaleOrTheDefault)
{
    installPackagesWithBusValues({"HKR,Scenarios\\Scenario_0\\ifc_00\\Description,lang_0411,,\"Japanese text\"",
                                  "HKR,Scenarios\\Scenario_0\\ifc_00\\Description,default,,\"Default text\""});
    pnp().setLocale(GetParam().locale);
    uint32_t port = plugModel(deviceWithoutFunctionStrings());
    std::vector<sim::PnpDeviceInfo> children = childrenOf(busInstancePath());
    ASSERT_EQ(children.size(), 1u) << pnp().describeDeviceTree();
    EXPECT_EQ(children[0].description, GetParam().description);
    unplugAndExpectNothingLeft(port);
}

INSTANTIATE_TEST_SUITE_P(Locales, ScenarioDescriptionTest,
                         ::testing::Values(DescriptionCase{"japanese", 0x0411, u"Japanese text"},
                                           DescriptionCase{"english", 0x0409, u"Default text"}),
                         [](const ::testing::TestParamInfo<DescriptionCase> &info) {
                             return std::string(info.param.name);
                         });

struct FailingCase {
    const char *name;
    std::vector<std::string> busValues;
    bool testMode;
};

class ScenarioFailureTest : public BusPnpTest, public ::testing::WithParamInterface<FailingCase> {};

// Values that fail the scenario or ID pass fail the start, and no child
// appears; with TestMode 1 the start succeeds with no children.
TEST_P(ScenarioFailureTest, FailsTheStartUnlessTestMode)
{
    std::vector<std::string> values = GetParam().busValues;
    if (GetParam().testMode) {
        values.push_back("HKR,,TestMode,0x00010001,1");
    }
    installPackagesWithBusValues(values);
    uint32_t port = plug({});
    std::optional<sim::PnpDeviceInfo> bus = pnp().device(kBusInstancePath);
    ASSERT_TRUE(bus.has_value()) << pnp().describeDeviceTree();
    if (GetParam().testMode) {
        EXPECT_EQ(bus->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
        // A restart keeps the tree whose pass failed, and its outcome.
        pnp().requestStopAndRestart(kBusInstancePath);
        ASSERT_TRUE(pnp().waitUntilIdle());
        EXPECT_EQ(pnp().device(kBusInstancePath)->state, sim::PnpDeviceState::Started);
    } else {
        EXPECT_EQ(bus->problem, sim::kCmProbFailedStart) << pnp().describeDeviceTree();
        EXPECT_EQ(bus->problemStatus, STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(childrenOf(kBusInstancePath).empty()) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

const std::string kNoDisplayOfAnotherType = "HKR,Scenarios\\scenario_0\\ifc_02,NoDisplayInUI,,\"1\"";
const std::string kUnknownVariable = "HKR,Scenarios\\Scenario_0\\ifc_02,HardwareId,,\"USB\\Vid_$VENDOR$,\"";

INSTANTIATE_TEST_SUITE_P(
    Values, ScenarioFailureTest,
    ::testing::Values(FailingCase{"NoDisplayInUI_of_another_type", {kNoDisplayOfAnotherType}, false},
                      FailingCase{"NoDisplayInUI_of_another_type_TestMode", {kNoDisplayOfAnotherType}, true},
                      FailingCase{"unknown_variable", {kUnknownVariable}, false},
                      FailingCase{"unknown_variable_TestMode", {kUnknownVariable}, true}),
    [](const ::testing::TestParamInfo<FailingCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
