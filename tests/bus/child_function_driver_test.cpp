// A function driver on the bus driver's children: the framework's test
// driver starts on each child of a vendor-class composite device from the
// child's own descriptors and selects through the bus driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bus_fixture.h"

namespace tq58::test {
namespace {

namespace desc = devices::descriptors;

class ChildFunctionDriverTest : public BusPnpTest {
protected:
    // The test driver's package, matched to the two children.
    void installTestDriverForChildren()
    {
        std::ifstream in(std::filesystem::path(TQ58_FRAMEWORK_TEST_INF_DIR) / "fwtest.inf");
        std::stringstream text;
        text << in.rdbuf();
        std::string inf = text.str();
        const std::string models = "[Models.NTamd64]\n";
        size_t at = inf.find(models);
        ASSERT_NE(at, std::string::npos);
        inf.insert(at + models.size(), "%Usb.Desc% = Test_Install, USB\\Vid_1b3c&Pid_0a25&Mi_00\n"
                                       "%Usb.Desc% = Test_Install, USB\\Vid_1b3c&Pid_0a25&Mi_01\n");
        std::filesystem::path folder = privateFolder("fwtest_children");
        std::ofstream(folder / "fwtest.inf") << inf;
        ASSERT_EQ(pnp().installInf(folder / "fwtest.inf"), STATUS_SUCCESS);
        ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf"), STATUS_SUCCESS);
    }

    static std::shared_ptr<devices::ScriptableDevice> vendorCompositeDevice()
    {
        auto device = std::make_shared<devices::ScriptableDevice>(
            desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
            std::vector<std::vector<uint8_t>>{desc::configuration(
                1,
                {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                 desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64), desc::interface(1, 0, 2, 0xFF),
                 desc::endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64), desc::endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)})});
        device->setString(3, u"358005800000001");
        return device;
    }
};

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
