// Network components through the network configuration objects, with a
// scripted component set and another program holding the write lock.
#include "uninstall_fixture.h"

#include "net_components.h"
#include "product_descriptor.h"
#include "removal_worker.h"
#include "win32/net_config.h"

namespace tq58::test {
namespace {

// Calls DeinstallNetComponent against a simulated network configuration whose one component, lock
// holder and result codes each test scripts beforehand. The outcome is read from the returned
// HRESULT, the reboot flag, the component's installed mark and the message boxes shown. The last
// test goes through PerformUninstall instead and looks at the recorded calls.
const GUID kNetServiceClass = {0x4D36E974, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const WCHAR kComponent[] = L"tq58_ir_service";

class NetComponents : public UninstallMachine {
protected:
    NetComponents() : net(machine.component<sim::win32::NetConfiguration>())
    {
        context.Product = &Tq58Product;
        // The simulated name is in capitals while kComponent is in small letters, so the component
        // is found only if case is ignored.
        net.components.push_back({u"TQ58_IR_SERVICE", kNetServiceClass, S_OK, S_OK, true});
    }
    // Everything the run took is given back.
    void expectBalanced()
    {
        EXPECT_EQ(net.liveObjects, 0);
        EXPECT_EQ(net.comInitializations, 0);
        EXPECT_FALSE(net.writeLocked);
        EXPECT_FALSE(net.initialized);
    }
    sim::win32::NetConfiguration &net;
    UninstallContext context{};
    // Kept across calls within a test, so a test that expects the flag twice must clear it in
    // between.
    LONG rebootNeeded = 0;
};

TEST_F(NetComponents, RemovesAnInstalledComponent)
{
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_OK);
    EXPECT_FALSE(net.components[0].installed);
    EXPECT_EQ(rebootNeeded, 0);
    expectBalanced();
}

TEST_F(NetComponents, AComponentNotInstalledStopsWithSFalse)
{
    net.components[0].installed = false;
    // S_FALSE is a success code to SUCCEEDED(), hence the comparison with the exact value.
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_FALSE);
    expectBalanced();
}

TEST_F(NetComponents, RebootFromDeinstallOrApplyIsNoted)
{
    net.components[0].deinstallResult = NETCFG_S_REBOOT;
    // The reboot status does not come back as the result: the call returns S_OK and sets the flag.
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_OK);
    EXPECT_EQ(rebootNeeded, 1);
    rebootNeeded = 0;
    // The first call removed the component; without this the second would end in S_FALSE before
    // reaching the apply step.
    net.components[0].installed = true;
    net.components[0].deinstallResult = S_OK;
    net.components[0].applyResult = NETCFG_S_REBOOT;
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_OK);
    EXPECT_EQ(rebootNeeded, 1);
    expectBalanced();
}

TEST_F(NetComponents, RetryWaitsForTheLockHolderAndCancelSkips)
{
    net.lockHolder = u"Network Setup";
    // The first attempt finds the lock taken and the one after Retry gets it, so exactly one box
    // appears.
    net.lockHeldForAttempts = 1;
    ui.messageBoxAnswers = {IDRETRY};
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_OK);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Could not uninstall network service\\protocol");
    EXPECT_NE(shown[0].text.find("click 'Cancel' to skip uninstallation:\nNetwork Setup"), std::string::npos);
    EXPECT_EQ(shown[0].type, static_cast<uint32_t>(MB_RETRYCANCEL));
    expectBalanced();

    net.components[0].installed = true;
    net.lockHeldForAttempts = 1;
    ui.messageBoxAnswers = {IDCANCEL};
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_FALSE);
    // Cancel gives S_FALSE like a missing component, so the installed mark is what shows that
    // nothing was removed.
    EXPECT_TRUE(net.components[0].installed);
    expectBalanced();
}

TEST_F(NetComponents, AQuietRunAsksNobodyAndALongHolderNameIsCut)
{
    net.lockHolder = std::u16string(3000, u'h');
    net.lockHeldForAttempts = 1;
    context.Quiet = 1;
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_FALSE);
    EXPECT_TRUE(boxes().empty());
    context.Quiet = 0;
    // The quiet call used up the one held attempt, so the lock is armed again.
    net.lockHeldForAttempts = 1;
    ui.messageBoxAnswers = {IDCANCEL};
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_FALSE);
    ASSERT_EQ(boxes().size(), 1u);
    // Cut to what the message buffer holds, the name still shown.
    EXPECT_LE(boxes()[0].text.size(), 1023u);
    EXPECT_NE(boxes()[0].text.find("hhhh"), std::string::npos);
    expectBalanced();
}

TEST_F(NetComponents, ComAlreadyInitialisedDeinstallsNothingAndStaysBalanced)
{
    net.comInitializedBefore = true;
    EXPECT_EQ(DeinstallNetComponent(kComponent, &context, &rebootNeeded), S_FALSE);
    EXPECT_TRUE(net.components[0].installed);
    expectBalanced();
}

TEST_F(NetComponents, NullListsMakeNoComCall)
{
    settings.user = sim::win32::AdministratorKind::Administrator;
    context.WindowsCode = 16;
    // The context carries nothing beyond the product and the Windows code.
    PerformUninstall(&context);
    EXPECT_TRUE(net.calls.empty());
}

} // namespace
} // namespace tq58::test
