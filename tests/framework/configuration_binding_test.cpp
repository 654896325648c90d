// Binding an interface class to a configuration: the order in which
// interfaces, settings and bindings are tried, the class match without a
// probe, and what a failed attach or start leaves behind.
#include "usb_stack_fixture.h"

namespace tq58::test {
namespace {

// The binding callbacks are plain functions with no access to the fixture, so they count in
// globals. SetUp resets them, because they would otherwise carry over from one test to the next in
// the same process.
int g_detachCalls = 0;
int g_attachCalls = 0;

NTSTATUS AcceptCommunicationData(DeviceContext *, const InterfaceBinding *, AltSettingNode *setting)
{
    // 0x0A is the USB class for CDC data interfaces.
    return setting->InterfaceDescriptor->bInterfaceClass == 0x0A ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS AcceptAny(DeviceContext *, const InterfaceBinding *, AltSettingNode *)
{
    return STATUS_SUCCESS;
}

// Refuses every setting of configuration 1.
NTSTATUS AttachOutsideFirstConfiguration(DeviceContext *, const InterfaceBinding *, AltSettingNode *setting)
{
    // Counted before the decision, so refused attaches are included in the total.
    ++g_attachCalls;
    // The two Owner steps lead from the setting to its interface and from there to the
    // configuration.
    return setting->Owner->Owner->ConfigurationValue == 1 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS CountAttach(DeviceContext *, const InterfaceBinding *, AltSettingNode *)
{
    ++g_attachCalls;
    return STATUS_SUCCESS;
}

VOID CountDetach(DeviceContext *)
{
    ++g_detachCalls;
}

NTSTATUS FailingStart(PDEVICE_OBJECT)
{
    return STATUS_DEVICE_DATA_ERROR;
}

// Matches vendor interfaces of whatever subclass and protocol, as -1 leaves those two open.
// Creating the class object works and only the start fails, so the framework is left with an
// object it has to destroy.
const InterfaceClassOps FailingStartClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    0xFF,
    -1,
    -1,
    {RejectClassOperation, PlainCreateClassObject, FailingStart, PlainDestroyClassObject, PlainReportPipes},
    {},
    INTERFACE_CLASS_OPS_END_WORD,
};

class BindingTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        UsbStackTest::SetUp();
        g_detachCalls = 0;
        g_attachCalls = 0;
    }
    // Replaces the list the driver searches. The entries are copied to the front and an empty one
    // is written after them to end the list, so bindings_ needs room for one more than is passed.
    // Older entries beyond the empty one may remain but are not reached.
    void setBindings(std::initializer_list<InterfaceBinding> entries)
    {
        size_t i = 0;
        for (const auto &entry : entries)
            bindings_[i++] = entry;
        bindings_[i] = InterfaceBinding{};
    }
};

// Interface 0 is CDC data and interface 1 is vendor specific, each with its own pair of bulk
// pipes, so probes can tell the two apart by class.
std::vector<uint8_t> TwoInterfaceConfiguration()
{
    return ConfigurationBuilder(1)
        .interface(0, 0, 2, 0x0A)
        .bulkIn(0x81)
        .bulkOut(0x02)
        .interface(1, 0, 2, 0xFF)
        .bulkIn(0x83)
        .bulkOut(0x04)
        .build();
}

TEST_F(BindingTest, InterfaceOrderComesBeforeBindingOrder)
{
    useDevice(DeviceDescriptorBytes(1), {TwoInterfaceConfiguration()});
    setBindings({{&VendorPlainClass, nullptr, AcceptVendorInterface, nullptr, nullptr, {}},
                 {&VendorPlainClass, nullptr, AcceptCommunicationData, nullptr, nullptr, {}}});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Interface 0 is offered to the whole list before interface 1 is looked at. It is bound
    // through the second binding, although another binding stands ahead of it in the list.
    EXPECT_EQ(context()->BoundBinding, &bindings_[1]);
    EXPECT_EQ(configurationAt(0)->BoundInterface, interfaceAt(configurationAt(0), 0));
}

TEST_F(BindingTest, FirstBindingInTheListWinsForOneSetting)
{
    useDevice(DeviceDescriptorBytes(1), {TwoInterfaceConfiguration()});
    // Both probes accept interface 0, so only the position in the list decides.
    setBindings({{&VendorPlainClass, nullptr, AcceptAny, nullptr, nullptr, {}},
                 {&VendorPlainClass, nullptr, AcceptCommunicationData, nullptr, nullptr, {}}});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(context()->BoundBinding, &bindings_[0]);
}

TEST_F(BindingTest, SettingThatTheClassRefusesGivesWayToTheNextSetting)
{
    // Setting 0 has no pipes, which the plain class refuses.
    useDevice(DeviceDescriptorBytes(1),
              {ConfigurationBuilder(1).interface(0, 0, 0).interface(0, 1, 2).bulkIn().bulkOut().build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    InterfaceNode *interface = interfaceAt(configurationAt(0), 0);
    EXPECT_EQ(interface->CurrentSetting, settingAt(interface, 1));
    // Selecting the configuration already makes setting 0 active, so a single SET_INTERFACE
    // request, for setting 1, is enough.
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_INTERFACE), 1u);
}

// The class values of a binding and whether they fit the test's fixed interface, which has class
// 0xFF, subclass 2 and protocol 7. Subclass and protocol are signed so that -1 can stand for "any
// value".
struct ClassMatchCase {
    const char *name;
    ULONG cls;
    SHORT subclass;
    SHORT protocol;
    bool matches;
};

class ClassMatchTest : public UsbStackTest, public ::testing::WithParamInterface<ClassMatchCase> {
protected:
    // The bound device keeps pointing at its class until the fixture tears
    // the stack down, so the class must outlive the test body.
    InterfaceClassOps ops = VendorPlainClass;
};

TEST_P(ClassMatchTest, WithoutAProbeTheClassValuesDecide)
{
    const ClassMatchCase &c = GetParam();
    ops.InterfaceClass = c.cls;
    ops.InterfaceSubClass = c.subclass;
    ops.InterfaceProtocol = c.protocol;
    // The probe is null, so the values in ops decide alone. The empty second entry ends the list
    // and keeps the fixture's other bindings from matching instead.
    bindings_[0] = InterfaceBinding{&ops, nullptr, nullptr, nullptr, nullptr, {}};
    bindings_[1] = InterfaceBinding{};
    useDevice(DeviceDescriptorBytes(1),
              {ConfigurationBuilder(1).interface(0, 0, 2, 0xFF, 0x02, 0x07).bulkIn().bulkOut().build()});
    plug();
    EXPECT_EQ(start(), c.matches ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    EXPECT_EQ(context()->BoundClass != nullptr, c.matches);
}

// Each refused row has one value that differs from the interface, such as protocol 6 against 7, so
// each comparison is tested by itself.
INSTANTIATE_TEST_SUITE_P(Cases, ClassMatchTest,
                         ::testing::Values(ClassMatchCase{"AnySubclassAndProtocol", 0xFF, -1, -1, true},
                                           ClassMatchCase{"ExactSubclassAnyProtocol", 0xFF, 2, -1, true},
                                           ClassMatchCase{"ExactBoth", 0xFF, 2, 7, true},
                                           ClassMatchCase{"WrongProtocol", 0xFF, 2, 6, false},
                                           ClassMatchCase{"WrongSubclass", 0xFF, 3, -1, false},
                                           ClassMatchCase{"WrongClass", 0x0A, -1, -1, false}),
                         [](const ::testing::TestParamInfo<ClassMatchCase> &info) {
                             return std::string(info.param.name);
                         });

// A refused attach must not leave the first configuration selected: the
// second one is really selected on the device and recorded in the tree.
TEST_F(BindingTest, FailedAttachDoesNotKeepTheEarlierConfigurationSelected)
{
    useDevice(DeviceDescriptorBytes(2), {PlainDataConfiguration(1).build(), PlainDataConfiguration(2).build()});
    setBindings({{&VendorPlainClass, nullptr, nullptr, AttachOutsideFirstConfiguration, CountDetach, {}}});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(g_attachCalls, 2);
    // The device sees a real selection of configuration 1, since attach is tried only after it,
    // and then one of configuration 2.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(device().currentConfiguration(), 2);
    EXPECT_EQ(tree()->SelectedConfiguration, configurationAt(1));
    EXPECT_EQ(context()->ActiveConfigurationDescriptor, configurationAt(1)->Descriptor);
    // The pipes handed to the class must also come from the second configuration. A report still
    // pointing into the first would give the class handles that are no longer valid.
    PipeReport report{};
    ASSERT_EQ(context()->BoundClass->Operations.ReportPipes(fdo_, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.InterfaceInformation, settingAt(interfaceAt(configurationAt(1), 0), 0)->InterfaceInformation);
}

// The two steps that can fail once a binding is made: the class's own start, and the personality's
// started hook, which runs after it.
enum class FailingStep { ClassStart, StartedHook };

class FailedStartTest : public BindingTest, public ::testing::WithParamInterface<FailingStep> {};

// A start that fails after the binding undoes it all: class object,
// attach, and the selection on the device.
TEST_P(FailedStartTest, UndoesTheBindingAndUnconfigures)
{
    if (GetParam() == FailingStep::ClassStart) {
        setBindings({{&FailingStartClass, nullptr, nullptr, CountAttach, CountDetach, {}}});
    } else {
        setBindings({{&VendorPlainClass, nullptr, nullptr, CountAttach, CountDetach, {}}});
        hooks().startedStatus = STATUS_DEVICE_NOT_CONNECTED;
    }
    plug();
    NTSTATUS status = start();
    // The failing step's status has to come back unchanged, not replaced by a general error.
    EXPECT_EQ(status, GetParam() == FailingStep::ClassStart ? STATUS_DEVICE_DATA_ERROR : STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(g_attachCalls, 1);
    EXPECT_EQ(g_detachCalls, 1);
    EXPECT_EQ(context()->ClassObject, nullptr);
    EXPECT_EQ(context()->BoundBinding, nullptr);
    EXPECT_EQ(context()->ConfigurationHandle, nullptr);
    // The trailing 0 is the request that puts the device back into its unconfigured state.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_NEW));

    // The next start binds afresh.
    hooks().startedStatus = STATUS_SUCCESS;
    // Replaces the failing class as well; in the ClassStart case the retry would otherwise fail in
    // the same way.
    setBindings({{&VendorPlainClass, nullptr, nullptr, CountAttach, CountDetach, {}}});
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // One attach from the failed start and one from the retry.
    EXPECT_EQ(g_attachCalls, 2);
    EXPECT_EQ(device().currentConfiguration(), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedStartTest, ::testing::Values(FailingStep::ClassStart, FailingStep::StartedHook),
                         [](const ::testing::TestParamInfo<FailingStep> &info) {
                             return std::string(info.param == FailingStep::ClassStart ? "ClassStart" : "StartedHook");
                         });

TEST_F(BindingTest, StopCallsDestroyAndDetachOnce)
{
    setBindings({{&VendorPlainClass, nullptr, nullptr, CountAttach, CountDetach, {}}});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(sendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(g_detachCalls, 1);
    // The stop has already cleared the class object, which is why the removal below finds nothing
    // left to undo.
    EXPECT_EQ(context()->ClassObject, nullptr);
    // Removal after the stop does not detach again.
    sendPnp(IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(g_detachCalls, 1);
}

} // namespace
} // namespace tq58::test
