// A function driver on the bus driver's children: the framework's test
// driver starts on each child of a vendor-class composite device from the
// child's own descriptors and selects through the bus driver.
#include <gtest/gtest.h>

#include "child_driver_fixture.h"

namespace tq58::test {
namespace {

using ChildFunctionDriverTest = ChildDriverTest;

TEST_F(ChildFunctionDriverTest, TestDriverStartsOnEachChild)
{
    installTestDriverForChildren();
    uint32_t port = plugModel(vendorCompositeDevice());
    std::vector<sim::PnpDeviceInfo> children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 2u) << pnp().describeDeviceTree();
    for (const sim::PnpDeviceInfo &info : children) {
        EXPECT_EQ(info.service, u"fwtestdrv");
        EXPECT_EQ(info.state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
    }
    // The children's descriptor reads are answered by the bus driver; the
    // composite device saw only the bus device's own, and the halts of the
    // children's four pipes cleared.
    EXPECT_EQ(controller().transfers(port, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), 4u);
    EXPECT_EQ(controller().transfers(port, URB_FUNCTION_SELECT_CONFIGURATION).size(), 1u);
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
