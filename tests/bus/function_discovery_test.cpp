// Function discovery on configurations the handset model does not have:
// scripted composite devices of the handset's IDs, whose descriptors
// stretch the grouping rules and carry malformed lengths and counts. Each
// case lists the device IDs of the children that must appear.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "scriptable/scriptable_device.h"

namespace tq58::test {
namespace {

namespace d = devices::descriptors;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCsInterface = 0x24;

Bytes unionOf(uint8_t master, std::vector<uint8_t> slaves)
{
    Bytes bytes{static_cast<uint8_t>(4 + slaves.size()), kCsInterface, 0x06, master};
    bytes.insert(bytes.end(), slaves.begin(), slaves.end());
    return bytes;
}

Bytes modeList(uint8_t subtype, std::vector<uint8_t> modes)
{
    Bytes bytes{static_cast<uint8_t>(4 + modes.size()), kCsInterface, subtype, 0x00};
    bytes.insert(bytes.end(), modes.begin(), modes.end());
    return bytes;
}

// An interface with a bulk IN and a bulk OUT pipe, as the bus device's own
// start wants one to bind; its pipes are numbered after it.
Bytes pipedInterface(uint8_t number, uint8_t cls)
{
    Bytes bytes = d::interface(number, 0, 2, cls);
    for (const Bytes &pipe :
         {d::endpoint(uint8_t(0x81 + number), 0x02, 64), d::endpoint(uint8_t(0x01 + number), 0x02, 64)}) {
        bytes.insert(bytes.end(), pipe.begin(), pipe.end());
    }
    return bytes;
}

Bytes dataInterface(uint8_t number)
{
    return pipedInterface(number, 0x0A);
}
Bytes vendorInterface(uint8_t number)
{
    return pipedInterface(number, 0xFF);
}

// An MCPC communication interface with its union over one data interface.
std::vector<Bytes> mcpcFunction(uint8_t number, std::vector<Bytes> lists)
{
    std::vector<Bytes> body{d::interface(number, 0, 0, 0x02, 0x88, 0x01), unionOf(number, {uint8_t(number + 1)})};
    for (Bytes &list : lists) {
        body.push_back(std::move(list));
    }
    body.push_back(dataInterface(uint8_t(number + 1)));
    return body;
}

std::vector<Bytes> join(std::vector<std::vector<Bytes>> parts)
{
    std::vector<Bytes> body;
    for (auto &part : parts) {
        for (Bytes &descriptor : part) {
            body.push_back(std::move(descriptor));
        }
    }
    return body;
}

struct DiscoveryCase {
    const char *name;
    std::vector<Bytes> body;
    std::vector<std::u16string> deviceIds;
    std::vector<std::string> busValues = {}; // AddReg lines of the bus device's driver key
};

class FunctionDiscoveryTest : public BusPnpTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(FunctionDiscoveryTest, ChildrenAreTheFunctionsTheDescriptorsAllow)
{
    const DiscoveryCase &c = GetParam();
    if (c.busValues.empty()) {
        installPackages();
    } else {
        installPackagesWithBusValues(c.busValues);
    }
    auto model = std::make_shared<devices::ScriptableDevice>(d::device(0x1B3C, 0x0A25, 0x0100),
                                                             std::vector<Bytes>{d::configuration(1, c.body)});
    uint32_t port = plugModel(model);
    std::u16string bus = busInstancePath();
    ASSERT_FALSE(bus.empty()) << pnp().describeDeviceTree();
    ASSERT_EQ(pnp().device(bus)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
    EXPECT_EQ(childDeviceIds(bus), c.deviceIds) << pnp().describeDeviceTree();
    unplugAndExpectNothingLeft(port);
}

const std::u16string kMi = u"USB\\Vid_1b3c&Pid_0a25&Mi_";

INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionDiscoveryTest,
    ::testing::Values(
        // An association over interfaces 0 and 1, and interface 2 alone.
        DiscoveryCase{"association_groups_its_interfaces",
                      {d::association(0, 2, 0x02, 0x02, 0x01), d::interface(0, 0, 0, 0x02, 0x02, 0x01),
                       dataInterface(1), vendorInterface(2)},
                      {kMi + u"00", kMi + u"02"}},
        // bFirstInterface + bInterfaceCount above 255: the association is
        // ignored and every interface is a function of its own.
        DiscoveryCase{"association_past_interface_255_is_ignored",
                      {d::association(1, 0xFF, 0xFF), vendorInterface(1), vendorInterface(2)},
                      {kMi + u"01", kMi + u"02"}},
        // A union naming interfaces the configuration lacks groups the one
        // that exists and reads nothing past its own bytes.
        DiscoveryCase{"union_naming_missing_interfaces",
                      {d::interface(0, 0, 0, 0x02, 0x02, 0x01), unionOf(0, {1, 9, 200}), dataInterface(1)},
                      {kMi + u"00"}},
        // A union slave that is not a data interface stays a function.
        DiscoveryCase{"union_slave_of_another_class_stays_alone",
                      {d::interface(0, 0, 0, 0x02, 0x02, 0x01), unionOf(0, {1}), vendorInterface(1)},
                      {kMi + u"00", kMi + u"01"}},
        // An audio header whose bInCollection promises more interfaces than
        // its bLength holds: only the listed one is taken.
        DiscoveryCase{"audio_collection_longer_than_its_descriptor",
                      {d::interface(0, 0, 0, 0x01, 0x01),
                       Bytes{0x09, kCsInterface, 0x01, 0x00, 0x01, 0x09, 0x00, 0x05, 1},
                       d::interface(1, 0, 0, 0x01, 0x02), d::interface(2, 0, 0, 0x01, 0x02), vendorInterface(3)},
                      {kMi + u"00", kMi + u"02", kMi + u"03"}},
        // An audio control interface with bInCollection 2 takes both
        // streaming interfaces.
        DiscoveryCase{"audio_collection_of_two",
                      {d::interface(0, 0, 0, 0x01, 0x01),
                       Bytes{0x0A, kCsInterface, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x02, 1, 2},
                       d::interface(1, 0, 0, 0x01, 0x02), d::interface(2, 0, 0, 0x01, 0x02), vendorInterface(3)},
                      {kMi + u"00", kMi + u"03"}},
        // A WHCM interface without endpoints groups nothing, and is a child
        // only when EnableWHCM asks for it.
        DiscoveryCase{"whcm_without_endpoints_groups_nothing",
                      {d::interface(0, 0, 0, 0x02, 0x08), unionOf(1, {2}), d::interface(1, 0, 0, 0x02, 0x02, 0x01),
                       dataInterface(2)},
                      {kMi + u"01", kMi + u"02"}},
        DiscoveryCase{"whcm_without_endpoints_with_EnableWHCM",
                      {d::interface(0, 0, 0, 0x02, 0x08), unionOf(1, {2}), d::interface(1, 0, 0, 0x02, 0x02, 0x01),
                       dataInterface(2)},
                      {kMi + u"00", kMi + u"01", kMi + u"02"},
                      {"HKR,,EnableWHCM,0x00010001,1"}},
        // Mode lists too short to hold their header (bLength 3) or holding
        // no mode (bLength 4): no mode, so the MCPC interface has no
        // function, and no list is read past its end.
        DiscoveryCase{"mcpc_mode_list_of_length_3",
                      join({mcpcFunction(0, {Bytes{0x03, kCsInterface, 0x11}}), {vendorInterface(2)}}),
                      {kMi + u"01", kMi + u"02"}},
        DiscoveryCase{"mcpc_mode_list_of_length_4",
                      join({mcpcFunction(0, {modeList(0x11, {})}), {vendorInterface(2)}}),
                      {kMi + u"01", kMi + u"02"}},
        // Two MCPC interfaces listing the same first mode: the second takes
        // the next mode of its own lists.
        DiscoveryCase{"second_mcpc_interface_takes_its_next_mode",
                      join({mcpcFunction(0, {modeList(0x11, {0x01, 0x02})}),
                            mcpcFunction(2, {modeList(0x11, {0x01}), modeList(0x12, {0x05})})}),
                      {kMi + u"00&Link_00&Mode_01", kMi + u"02&Link_00&Mode_01"}},
        // An MCPC interface whose union names an interface the
        // configuration lacks gets no function.
        DiscoveryCase{
            "mcpc_union_naming_a_missing_interface",
            {d::interface(0, 0, 0, 0x02, 0x88, 0x01), unionOf(0, {7}), modeList(0x11, {0x01}), vendorInterface(1)},
            {kMi + u"01"}},
        // The MCPC subclass given by an interface association: the same
        // test makes the per-mode records and picks the MCPC templates.
        DiscoveryCase{"mcpc_subclass_from_an_association",
                      {d::association(0, 2, 0x02, 0x88, 0x01), d::interface(0, 0, 0, 0x02, 0x02, 0x01),
                       modeList(0x11, {0x03}), dataInterface(1)},
                      {kMi + u"00&Link_00&Mode_03"}},
        // A mode listed twice would give two per-mode children one instance
        // path: the second is refused.
        DiscoveryCase{"mcpc_repeated_mode_with_per_mode_children",
                      join({mcpcFunction(0, {modeList(0x11, {0x01, 0x01})}), {vendorInterface(2)}}),
                      {kMi + u"00&Link_00&Mode_01", kMi + u"02"},
                      {"HKR,,EnableChildPerTAMode,0x00010001,1"}}),
    [](const ::testing::TestParamInfo<DiscoveryCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
