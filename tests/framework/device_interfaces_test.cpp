// The device-interface classes of the personality: registered and enabled
// in order, nothing left enabled or allocated after a partial failure, and
// a missing routine skipping the work.
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// Exercises registering, enabling and disabling the device interfaces that a personality lists.
// Each test first calls load, which builds a driver around an interface list and sets pdo and
// device, and then calls the framework routines on that device. Results are checked from three
// sides: the simulated system's records for the PDO, the list kept in the device context, and the
// live pool blocks under the link string tag.
constexpr ULONG kInterfaceLinkTag = 0x49446F49;

class InterfaceTest : public StubBusTest {
public:
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // The personality carries the address of info, and the tests register interfaces after load
    // has returned, so info is a member and not a local.
    void load(const PersonalityInterfaceList *list)
    {
        info = {DRIVER_INFO_BEGIN_WORD, list, DRIVER_INFO_END_WORD};
        DriverPersonality p = RecordingPersonality();
        p.Information = &info;
        ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
        pdo = createPdo();
        ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
        device = deviceOn(pdo);
    }
    size_t enabledCount()
    {
        size_t n = 0;
        for (const auto &record : interfacesOf(pdo))
            n += record.enabled;
        return n;
    }
    DriverInfo info{};
};

TEST_F(InterfaceTest, RegistersAndEnablesEveryClassInOrder)
{
    load(&TestInterfaceList);
    ASSERT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(device));
    auto records = interfacesOf(pdo);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0, memcmp(&records[0].classGuid, &TestInterfaceClassA, sizeof(GUID)));
    EXPECT_EQ(0, memcmp(&records[1].classGuid, &TestInterfaceClassB, sizeof(GUID)));
    EXPECT_EQ(2u, enabledCount());
    DeviceInterfaceList *list = GetDeviceContext(device)->Interfaces;
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, list->Count);
    // Compares addresses, not contents: the entry refers to the personality's own GUID and holds
    // no copy.
    EXPECT_EQ(&TestInterfaceClassA, list->Entries[0].Class);

    EXPECT_EQ(STATUS_SUCCESS, DisableDeviceInterfaces(device));
    EXPECT_EQ(0u, enabledCount());
    EXPECT_EQ(nullptr, GetDeviceContext(device)->Interfaces);
    EXPECT_EQ(0u, machine.pool().usageByTag(kInterfaceLinkTag).liveBlocks);
    // With the list already gone, a repeated disable has nothing to do and still succeeds.
    EXPECT_EQ(STATUS_SUCCESS, DisableDeviceInterfaces(device));
}

// The second link string cannot be allocated: the first interface, enabled
// already, is disabled again and nothing of the partial registration stays.
TEST_F(InterfaceTest, APartialFailureUndoesWhatItEnabled)
{
    load(&TestInterfaceList);
    sim::PoolFaultRule rule;
    rule.tag = kInterfaceLinkTag;
    // The first link string allocation passes and the second fails. With maxFailures at 1, later
    // allocations under the tag succeed again.
    rule.skip = 1;
    rule.maxFailures = 1;
    machine.pool().addFaultRule(rule);
    // Taken after load, so the comparison at the end covers just what the registration allocated.
    size_t blocks = frameworkPoolBlocks();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, RegisterPersonalityInterfaces(device));
    EXPECT_EQ(0u, enabledCount());
    EXPECT_EQ(nullptr, GetDeviceContext(device)->Interfaces);
    EXPECT_EQ(0u, machine.pool().usageByTag(kInterfaceLinkTag).liveBlocks);
    EXPECT_EQ(blocks, frameworkPoolBlocks());
}

struct MissingCase {
    const char *name;
    sim::SupportRoutine routine;
};

class MissingInterfaceRoutineTest : public InterfaceTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInterfaceRoutineTest, RegistersNothingAndReportsSuccess)
{
    load(&TestInterfaceList);
    // Set after load, so the driver and device are set up normally and only the registration meets
    // the missing routine.
    support.setRoutineMissing(GetParam().routine);
    EXPECT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(device));
    EXPECT_TRUE(interfacesOf(pdo).empty());
    EXPECT_EQ(nullptr, GetDeviceContext(device)->Interfaces);
}

INSTANTIATE_TEST_SUITE_P(
    Finders, MissingInterfaceRoutineTest,
    ::testing::Values(MissingCase{"register", sim::SupportRoutine::FindIoRegisterDeviceInterface},
                      MissingCase{"set_state", sim::SupportRoutine::FindIoSetDeviceInterfaceState}),
    [](const ::testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

TEST_F(InterfaceTest, WithoutTheStateRoutineDisablingKeepsTheList)
{
    load(&TestInterfaceList);
    ASSERT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(device));
    support.setRoutineMissing(sim::SupportRoutine::FindIoSetDeviceInterfaceState);
    EXPECT_EQ(STATUS_SUCCESS, DisableDeviceInterfaces(device));
    // The list must survive a disable that could not act, since it is what the later call works
    // from once the routine is back.
    EXPECT_NE(nullptr, GetDeviceContext(device)->Interfaces);
    EXPECT_EQ(2u, enabledCount());
    support.setRoutineMissing(sim::SupportRoutine::FindIoSetDeviceInterfaceState, false);
    EXPECT_EQ(STATUS_SUCCESS, DisableDeviceInterfaces(device));
    EXPECT_EQ(0u, enabledCount());
}

// An interface that cannot be disabled stops the walk; the list goes, and
// with it every link string.
TEST_F(InterfaceTest, AFailedDisableStillFreesTheListAndItsStrings)
{
    load(&TestInterfaceList);
    ASSERT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(device));
    auto &interfaces = machine.component<sim::DeviceInterfaces>();
    // Disables the first interface directly in the simulated system, without the framework
    // knowing, so that the framework's own attempt to disable it fails.
    ASSERT_EQ(STATUS_SUCCESS, interfaces.setState(interfacesOf(pdo)[0].kernelLink, false));
    EXPECT_FALSE(NT_SUCCESS(DisableDeviceInterfaces(device)));
    EXPECT_EQ(nullptr, GetDeviceContext(device)->Interfaces);
    EXPECT_EQ(0u, machine.pool().usageByTag(kInterfaceLinkTag).liveBlocks);
}

TEST_F(InterfaceTest, AnEmptyListRegistersNothing)
{
    // A count of zero goes with a null entry pointer. Registration succeeds and leaves the context
    // without a list.
    static const PersonalityInterfaceList empty = {0, nullptr};
    load(&empty);
    EXPECT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(device));
    EXPECT_EQ(nullptr, GetDeviceContext(device)->Interfaces);
}

} // namespace
} // namespace tq58::test
