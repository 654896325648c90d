// The bus tests with a function driver on the children: the framework's
// test driver installed for both functions of a vendor-class composite
// device, and tq58bus for the device itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace tq58::test {

class ChildDriverTest : public BusPnpTest {
protected:
    // The test driver's package with its install section Install matched
    // to the two children, and tq58bus's package, with driver-key values
    // (lines as installPackagesWithBusValues takes them) when given.
    void installTestDriverForChildren(const std::string &install = "Test_Install",
                                      const std::vector<std::string> &busValues = {})
    {
        std::ifstream in(std::filesystem::path(TQ58_FRAMEWORK_TEST_INF_DIR) / "fwtest.inf");
        std::stringstream text;
        text << in.rdbuf();
        std::string inf = text.str();
        const std::string models = "[Models.NTamd64]\n";
        size_t at = inf.find(models);
        ASSERT_NE(at, std::string::npos);
        inf.insert(at + models.size(), "%Usb.Desc% = " + install + ", USB\\Vid_1b3c&Pid_0a25&Mi_00\n" +
                                           "%Usb.Desc% = " + install + ", USB\\Vid_1b3c&Pid_0a25&Mi_01\n");
        std::filesystem::path folder = privateFolder("fwtest_children");
        std::ofstream(folder / "fwtest.inf") << inf;
        ASSERT_EQ(pnp().installInf(folder / "fwtest.inf"), STATUS_SUCCESS);
        if (busValues.empty()) {
            ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf"), STATUS_SUCCESS);
        } else {
            installPackagesWithBusValues(busValues, false);
        }
    }
};

} // namespace tq58::test
