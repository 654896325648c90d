// The tq58wh and tq58cm stand-ins: each routine's settable result.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "machine_fixture.h"
#include "support/support_settings.h"

#include <gtest/gtest.h>

#include <string>

using namespace tq58::sim;

namespace {

class SupportDriverTest : public ::testing::Test {
protected:
    // Must stay ahead of support: members are initialized in order of declaration, and the
    // reference is taken from this machine.
    Machine machine{tq58::test::testMachineOptions()};
    SupportDrivers &support = machine.component<SupportDrivers>();
};

TEST_F(SupportDriverTest, SystemVersionIsSettableOrFails)
{
    // Starts at a value that is not the default, so that the 5 below can only come from the call.
    LONG code = -1;
    EXPECT_EQ(TQWH_QuerySystemVersion(&code), STATUS_SUCCESS);
    EXPECT_EQ(code, 5);
    for (LONG setting : {0, 2, 3, 4, 7, 12, 13}) {
        support.settings.osVersionCode = setting;
        ASSERT_EQ(TQWH_QuerySystemVersion(&code), STATUS_SUCCESS);
        EXPECT_EQ(code, setting);
    }
    support.settings.systemVersionStatus = STATUS_NOT_SUPPORTED;
    code = 99;
    EXPECT_EQ(TQWH_QuerySystemVersion(&code), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(code, 99); // left alone on failure
    // The failure status set above is still in force, so this also shows that the null check comes
    // before the settable result.
    EXPECT_EQ(TQWH_QuerySystemVersion(nullptr), STATUS_INVALID_PARAMETER);
}

// The answer is in the sign of the status: negative means no, zero or above means yes.
TEST_F(SupportDriverTest, OlderSystemQuery)
{
    EXPECT_LT(TQWH_QuerySystem98Gold(), 0);
    support.settings.system98Gold = true;
    EXPECT_GE(TQWH_QuerySystem98Gold(), 0);
}

// Each finder, its kernel routine and its setting.
struct FinderCase {
    const char *what;
    SupportRoutine routine;
    // One signature for all finders, whatever pointer type each of them stores; callFinder
    // provides it.
    NTSTATUS (*find)(void **slot);
    void *kernelRoutine;
};

// Adapts a typed finder to the common signature. The slot's value is copied in before the call and
// back out after it, so a finder that leaves its argument alone leaves the slot alone too: 0x1234
// goes in and comes back on failure.
template <class Pointer, NTSTATUS(NTAPI *Finder)(Pointer *)> NTSTATUS callFinder(void **slot)
{
    Pointer routine = reinterpret_cast<Pointer>(*slot);
    NTSTATUS status = Finder(&routine);
    *slot = reinterpret_cast<void *>(routine);
    return status;
}

class SupportFinder : public SupportDriverTest, public ::testing::WithParamInterface<FinderCase> {};

TEST_P(SupportFinder, StoresTheKernelRoutineOrReportsItMissing)
{
    const FinderCase &c = GetParam();
    void *slot = nullptr;
    ASSERT_EQ(c.find(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, c.kernelRoutine);
    ASSERT_NE(slot, nullptr);

    support.setRoutineMissing(c.routine);
    // A marker that is only compared and never called or dereferenced. A null would not tell an
    // untouched slot from one that was cleared.
    void *untouched = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(c.find(&untouched), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(untouched, reinterpret_cast<void *>(0x1234));

    // Only that finder is affected.
    for (std::size_t i = 0; i < kSupportFinderCount; ++i) {
        // Relies on the enumerators running from 0 to kSupportFinderCount - 1 without gaps.
        auto other = static_cast<SupportRoutine>(i);
        EXPECT_EQ(support.isRoutineMissing(other), other == c.routine);
    }
    // The routine is still marked missing here; only the status reported for it changes.
    support.settings.missingRoutineStatus = STATUS_NOT_FOUND;
    EXPECT_EQ(c.find(&untouched), STATUS_NOT_FOUND);
    support.setRoutineMissing(c.routine, false);
    EXPECT_EQ(c.find(&slot), STATUS_SUCCESS);

    // Four calls: found, missing, missing with the other status, found again. Failed calls are
    // recorded as well, while asking isRoutineMissing adds nothing.
    ASSERT_EQ(support.routineCalls().size(), 4u);
    for (SupportRoutine call : support.routineCalls())
        EXPECT_EQ(call, c.routine);
}

INSTANTIATE_TEST_SUITE_P(
    Finders, SupportFinder,
    ::testing::Values(
        FinderCase{"PoCallDriver", SupportRoutine::FindPoCallDriver,
                   callFinder<TQWH_PO_CALL_DRIVER, TQWH_FindPoCallDriver>, reinterpret_cast<void *>(&PoCallDriver)},
        FinderCase{"PoStartNextPowerIrp", SupportRoutine::FindPoStartNextPowerIrp,
                   callFinder<TQWH_PO_START_NEXT_POWER_IRP, TQWH_FindPoStartNextPowerIrp>,
                   reinterpret_cast<void *>(&PoStartNextPowerIrp)},
        FinderCase{"PoRequestPowerIrp", SupportRoutine::FindPoRequestPowerIrp,
                   callFinder<TQWH_PO_REQUEST_POWER_IRP, TQWH_FindPoRequestPowerIrp>,
                   reinterpret_cast<void *>(&PoRequestPowerIrp)},
        FinderCase{"PoSetPowerState", SupportRoutine::FindPoSetPowerState,
                   callFinder<TQWH_PO_SET_POWER_STATE, TQWH_FindPoSetPowerState>,
                   reinterpret_cast<void *>(&PoSetPowerState)},
        FinderCase{"IoOpenDeviceRegistryKey", SupportRoutine::FindIoOpenDeviceRegistryKey,
                   callFinder<TQWH_IO_OPEN_DEVICE_REGISTRY_KEY, TQWH_FindIoOpenDeviceRegistryKey>,
                   reinterpret_cast<void *>(&IoOpenDeviceRegistryKey)},
        FinderCase{"IoRegisterDeviceInterface", SupportRoutine::FindIoRegisterDeviceInterface,
                   callFinder<TQWH_IO_REGISTER_DEVICE_INTERFACE, TQWH_FindIoRegisterDeviceInterface>,
                   reinterpret_cast<void *>(&IoRegisterDeviceInterface)},
        FinderCase{"IoSetDeviceInterfaceState", SupportRoutine::FindIoSetDeviceInterfaceState,
                   callFinder<TQWH_IO_SET_DEVICE_INTERFACE_STATE, TQWH_FindIoSetDeviceInterfaceState>,
                   reinterpret_cast<void *>(&IoSetDeviceInterfaceState)},
        FinderCase{"IoGetAttachedDeviceReference", SupportRoutine::FindIoGetAttachedDeviceReference,
                   callFinder<TQWH_IO_GET_ATTACHED_DEVICE_REFERENCE, TQWH_FindIoGetAttachedDeviceReference>,
                   reinterpret_cast<void *>(&IoGetAttachedDeviceReference)}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(SupportDriverTest, MissingRoutinesAreIndependent)
{
    support.setRoutineMissing(SupportRoutine::FindPoSetPowerState);
    TQWH_PO_SET_POWER_STATE setState = nullptr;
    TQWH_PO_CALL_DRIVER callDriver = nullptr;
    EXPECT_EQ(TQWH_FindPoSetPowerState(&setState), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(TQWH_FindPoCallDriver(&callDriver), STATUS_SUCCESS);
    // Still the null it started with, since a failing finder stores nothing.
    EXPECT_EQ(setState, nullptr);
    EXPECT_EQ(callDriver, &PoCallDriver);
    EXPECT_EQ(TQWH_FindPoCallDriver(nullptr), STATUS_INVALID_PARAMETER);
    // Three entries: the call with a null pointer was refused but is recorded all the same.
    EXPECT_EQ(support.routineCalls(),
              (std::vector<SupportRoutine>{SupportRoutine::FindPoSetPowerState, SupportRoutine::FindPoCallDriver,
                                           SupportRoutine::FindPoCallDriver}));
}

TEST_F(SupportDriverTest, PortManagerRecordsCallsAndTracksHandles)
{
    auto port = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    auto pdo = reinterpret_cast<PDEVICE_OBJECT>(0x2000);
    PVOID first = TQCM_AddSerialDevice(port, pdo);
    PVOID second = TQCM_AddSerialDevice(port, pdo);
    ASSERT_NE(first, nullptr);
    // Registering the same pair twice gives two registrations, each with its own handle.
    EXPECT_NE(first, second);
    EXPECT_EQ(support.liveRegistrations(), 2u);

    EXPECT_EQ(TQCM_ReestablishSerialConnection(first), STATUS_SUCCESS);
    EXPECT_EQ(TQCM_RemoveSerialDevice(first), STATUS_SUCCESS);
    EXPECT_FALSE(support.isLiveHandle(first));
    EXPECT_EQ(TQCM_RemoveSerialDevice(first), STATUS_INVALID_HANDLE); // twice
    EXPECT_EQ(TQCM_ReestablishSerialConnection(first), STATUS_INVALID_HANDLE);
    EXPECT_EQ(TQCM_ReestablishSerialConnection(nullptr), STATUS_SUCCESS); // null is accepted

    const auto &calls = support.portManagerCalls();
    // In order: add, add, reestablish, remove, remove again, reestablish on the dead handle,
    // reestablish on null. Refused calls are recorded too, so a test can find a double removal.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].kind, PortManagerCall::Kind::Add);
    EXPECT_EQ(calls[0].portDevice, port);
    EXPECT_EQ(calls[0].pdo, pdo);
    EXPECT_EQ(calls[0].handle, first);
    EXPECT_EQ(calls[3].kind, PortManagerCall::Kind::Remove);
    // knownHandle tells whether the handle was good at the time of the call: true for the first
    // removal, false for the second. Null counts as known in the last call.
    EXPECT_TRUE(calls[3].knownHandle);
    EXPECT_FALSE(calls[4].knownHandle);
    EXPECT_TRUE(calls[6].knownHandle);
    EXPECT_EQ(support.portManagerCalls(PortManagerCall::Kind::Remove).size(), 2u);
    // Only the second registration is left; the repeated removal of the first did not touch it.
    EXPECT_EQ(support.liveRegistrations(), 1u);
}

TEST_F(SupportDriverTest, PortManagerResultsAreSettable)
{
    auto port = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    support.settings.addReturnsNull = true;
    EXPECT_EQ(TQCM_AddSerialDevice(port, port), nullptr);
    // A failed add leaves no registration behind, so there is nothing to remove.
    EXPECT_EQ(support.liveRegistrations(), 0u);
    support.settings.addReturnsNull = false;
    PVOID handle = TQCM_AddSerialDevice(port, port);

    support.settings.reestablishResult = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(TQCM_ReestablishSerialConnection(handle), STATUS_DEVICE_NOT_CONNECTED);
    // The set result also applies to null, which succeeds by default.
    EXPECT_EQ(TQCM_ReestablishSerialConnection(nullptr), STATUS_DEVICE_NOT_CONNECTED);
    support.settings.removeResult = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(TQCM_RemoveSerialDevice(handle), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(support.isLiveHandle(handle)); // the call still ends the registration
    // The record keeps the status that the caller was given, although the registration did end.
    EXPECT_EQ(support.portManagerCalls().back().result, STATUS_UNSUCCESSFUL);
}

// A plain TEST, because it needs two machines one after the other instead of the fixture's single
// one.
TEST(SupportDrivers, EachMachineStartsFresh)
{
    {
        // The inner scope destroys this machine before the next is made, so the two never exist
        // together.
        Machine machine{tq58::test::testMachineOptions()};
        machine.component<SupportDrivers>().settings.osVersionCode = 2;
        TQCM_AddSerialDevice(nullptr, nullptr);
    }
    Machine machine{tq58::test::testMachineOptions()};
    LONG code = 0;
    EXPECT_EQ(TQWH_QuerySystemVersion(&code), STATUS_SUCCESS);
    // The default again and not the 2 set on the first machine: settings and recorded calls belong
    // to a machine and end with it.
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(machine.component<SupportDrivers>().portManagerCalls().empty());
}

} // namespace
