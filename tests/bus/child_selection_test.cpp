// A child's configuration and interface selections, carried out on the
// composite device: its own interfaces only, malformed entries refused,
// the interface's own number sent, concurrent selections one at a time.
#include <gtest/gtest.h>

#include "child_request_fixture.h"

namespace tq58::test {
namespace {

namespace desc = devices::descriptors;

// The child selects its own configuration through the bus driver and moves
// bulk data on the pipes it got back.
TEST_F(ChildRequestTest, ChildSelectsItsFunctionAndMovesBulkData)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    UrbBuffer get;
    // The start value 0xAA differs from the expected 0, so the first check passes only if the
    // request really wrote the byte. Before a selection the child reports configuration 0.
    UCHAR value = 0xAA;
    get->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    get->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    get->UrbControlGetConfigurationRequest.TransferBuffer = &value;
    get->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(submit(device, get.get()), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);

    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    // Clearing the log here ties the later count of two halt clears to this selection, not to
    // transfers made while the device was plugged in.
    controller().clearTransferLog();
    ASSERT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    EXPECT_EQ((*select)->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE((*select)->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // Entry 1 is the second interface of the selection. The asserts on its number and pipe count
    // come before the pipe reads because the code below indexes Pipes[0] and Pipes[1].
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    ASSERT_EQ(data->InterfaceNumber, 3);
    ASSERT_EQ(data->NumberOfPipes, 2u);
    // Each pipe's halt is cleared on the composite device.
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), 2u);

    // The URB is used a second time. TransferBufferLength is both input and output, so it is set
    // back to 1, and value goes back to 0 so that the 1 expected below must come from this
    // request.
    value = 0;
    get->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(submit(device, get.get()), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    // The two pipes may come in either order. Bit 7 of the endpoint address gives the direction,
    // so the pointers are swapped when the first pipe turns out to be the OUT one.
    const USBD_PIPE_INFORMATION *in = &data->Pipes[0];
    const USBD_PIPE_INFORMATION *out = &data->Pipes[1];
    if (!USB_ENDPOINT_DIRECTION_IN(in->EndpointAddress))
        std::swap(in, out);
    std::vector<uint8_t> message = {'p', 'i', 'n', 'g'};
    UrbBuffer write;
    UsbBuildInterruptOrBulkTransferRequest(write.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out->PipeHandle,
                                           message.data(), nullptr, message.size(), 0, nullptr);
    EXPECT_EQ(submit(device, write.get()), STATUS_SUCCESS);
    std::vector<uint8_t> received(64);
    UrbBuffer read;
    // The reply is 4 bytes in a 64-byte buffer. USBD_SHORT_TRANSFER_OK lets such a short read
    // complete as a success.
    UsbBuildInterruptOrBulkTransferRequest(read.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in->PipeHandle,
                                           received.data(), nullptr, received.size(),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(submit(device, read.get()), STATUS_SUCCESS);
    // After completion TransferBufferLength holds the count actually moved, here 4. The vector is
    // cut from 64 to that size, or the unused tail would make the comparison fail.
    received.resize(read->UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ(received, message);
    EXPECT_EQ(handset_->received(handset_->layout().highSpeedOut), message);
    // The child's copy of its selection goes with the bus device.
    unplugAndExpectNothingLeft(port_);
}

// One way to damage a selection. The test builds a valid selection first and then applies spoil,
// so a refusal can be put down to that one change.
struct BadSelection {
    // Becomes part of the generated test name, so it must be unique and made of letters and
    // digits.
    const char *name;
    std::function<void(PURB)> spoil;
    // The status expected in the URB header. The IRP status is STATUS_INVALID_PARAMETER for each
    // case and is checked separately.
    USBD_STATUS usbd;
};

class ChildBadSelectionTest : public ChildRequestTest, public ::testing::WithParamInterface<BadSelection> {};

// Each malformed selection gets its URB status and STATUS_INVALID_PARAMETER,
// and the composite device sees no selection.
TEST_P(ChildBadSelectionTest, IsRefused)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    GetParam().spoil(select->get());
    controller().clearTransferLog();
    EXPECT_EQ(submit(device, select->get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((*select)->UrbHeader.Status, GetParam().usbd);
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ChildBadSelectionTest,
    ::testing::Values(BadSelection{"OtherConfigurationValue",
                                   [](PURB urb) {
                                       // The device's configuration value is 1, so 2 names a
                                       // configuration it does not have. This case edits the
                                       // configuration descriptor, while the others edit an
                                       // interface entry.
                                       urb->UrbSelectConfiguration.ConfigurationDescriptor->bConfigurationValue = 2;
                                   },
                                   USBD_STATUS_INVALID_PARAMETER},
                      BadSelection{"AnotherFunctionsInterface", [](PURB urb) { entryAt(urb, 0)->InterfaceNumber = 4; },
                                   USBD_STATUS_INVALID_PARAMETER},
                      BadSelection{"MissingAlternateSetting", [](PURB urb) { entryAt(urb, 1)->AlternateSetting = 5; },
                                   USBD_STATUS_INVALID_PARAMETER},
                      BadSelection{"EntryBeyondTheUrb", [](PURB urb) { entryAt(urb, 1)->Length = 200; },
                                   USBD_STATUS_INVALID_PARAMETER},
                      BadSelection{"EntryShorterThanItsHeader", [](PURB urb) { entryAt(urb, 0)->Length = 2; },
                                   USBD_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<BadSelection> &info) { return std::string(info.param.name); });

// An entry that claims more pipes than its Length holds: only the pipes
// inside the entry are read (the sanitizer build catches a read past it).
TEST_F(ChildRequestTest, PipesBeyondAnEntrysLengthAreNotRead)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_04");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    data->NumberOfPipes = 2;
    // An entry has a 24-byte fixed part and 24 bytes for each pipe, so 48 leaves room for one pipe
    // and the claimed second would start just past the end. The URB length set next is 40 + 24 +
    // 48 = 112, which ends the URB exactly where this entry ends.
    data->Length = 24 + 24;
    (*select)->UrbHeader.Length = static_cast<USHORT>(40 + 24 + 48);
    EXPECT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    // The entry keeps its 48 bytes and is not grown to the 72 that two pipes would take.
    EXPECT_EQ(data->Length, 48);
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), 1u);
}

// A composite device that skips interface 1: the child's SELECT_INTERFACE
// reaches the device with the interface's own number, not its position.
class GappedDeviceSelectionTest : public ChildRequestTest {
protected:
    void SetUp() override
    {
        ChildRequestTest::SetUp();
        installBusPackage();
        // The interfaces are numbered 0 and 2, so interface 2 sits at position 1 and a mix-up of
        // number and position shows. Its setting 0 has no endpoints and its setting 1 has one,
        // 0x83.
        device_ = std::make_shared<devices::ScriptableDevice>(
            desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
            std::vector<std::vector<uint8_t>>{desc::configuration(
                1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                    desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64), desc::interface(2, 0, 0, 0xFF),
                    desc::interface(2, 1, 1, 0xFF), desc::endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 64)})});
        device_->setString(3, u"358005800000001");
        port_ = plugModel(device_);
    }

    // Sends one SELECT_INTERFACE, returns the IRP status and passes the URB status back through
    // usbd, since the tests check both.
    NTSTATUS selectInterface(PDEVICE_OBJECT device, uint8_t number, uint8_t alternate, USBD_STATUS *usbd)
    {
        UrbBuffer urb(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        urb->UrbHeader.Length = GET_SELECT_INTERFACE_REQUEST_SIZE(1);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        // 48 is the 24-byte fixed part plus one 24-byte pipe, which matches the one pipe of
        // interface 2, setting 1.
        urb->UrbSelectInterface.Interface.Length = 48;
        urb->UrbSelectInterface.Interface.InterfaceNumber = number;
        urb->UrbSelectInterface.Interface.AlternateSetting = alternate;
        urb->UrbSelectInterface.Interface.NumberOfPipes = 1;
        urb->UrbSelectInterface.Interface.Pipes[0].MaximumTransferSize = 4096;
        NTSTATUS status = submit(device, urb.get());
        *usbd = urb->UrbHeader.Status;
        return status;
    }

    std::shared_ptr<devices::ScriptableDevice> device_;
};

TEST_F(GappedDeviceSelectionTest, InterfaceTravelsWithItsOwnNumber)
{
    PDEVICE_OBJECT device = child(u"Mi_02");
    USBD_STATUS usbd = 0;
    EXPECT_EQ(selectInterface(device, 2, 1, &usbd), STATUS_SUCCESS);
    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    // Asking the device model shows that the setting arrived. Had position 1 been sent instead,
    // interface 2 would still be at setting 0.
    EXPECT_EQ(device_->alternateSetting(2), 1);
}

TEST_F(GappedDeviceSelectionTest, MissingSettingOrAnotherFunctionsInterfaceIsRefused)
{
    PDEVICE_OBJECT device = child(u"Mi_02");
    USBD_STATUS usbd = 0;
    // Interface 2 has settings 0 and 1, so 4 does not exist.
    EXPECT_EQ(selectInterface(device, 2, 4, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PARAMETER);
    // Interface 0 with setting 0 does exist on the device, so this refusal rests on the interface
    // belonging to another function.
    EXPECT_EQ(selectInterface(device, 0, 0, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
}

// Two per-mode children select their shared interface at once, on several
// processors: the selections run one at a time, the interface in force is
// not selected again, and both children get the same open pipe.
class ConcurrentSelectionTest : public McpcOwnershipTest,
                                public ::testing::WithParamInterface<std::tuple<unsigned, uint64_t>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        // The tuple holds the processor count first and the seed second, while testMachineOptions
        // takes them the other way round.
        return testMachineOptions(std::get<1>(GetParam()), std::get<0>(GetParam()));
    }
};

TEST_P(ConcurrentSelectionTest, BothChildrenShareTheOpenPipe)
{
    std::vector<uint8_t> firstConfiguration = childConfiguration(first_);
    std::vector<uint8_t> secondConfiguration = childConfiguration(second_);
    auto firstSelect = selectionFor(firstConfiguration);
    auto secondSelect = selectionFor(secondConfiguration);
    controller().clearTransferLog();
    // Each slot stays null until its thread has stored the request. The threads capture these
    // locals by reference, so the test has to wait for both before it leaves this scope.
    std::unique_ptr<SentRequest> sent[2];
    machine().spawnThread("first driver", [&] {
        sent[0] = SendInternalIoctl(first_, IOCTL_INTERNAL_USB_SUBMIT_URB, firstSelect->get());
    });
    machine().spawnThread("second driver", [&] {
        sent[1] = SendInternalIoctl(second_, IOCTL_INTERNAL_USB_SUBMIT_URB, secondSelect->get());
    });
    // The pointers are tested before done, because the condition may run before either thread has
    // stored its request.
    ASSERT_TRUE(machine().runUntil([&] { return sent[0] && sent[1] && sent[0]->done && sent[1]->done; },
                                   std::chrono::seconds(5)));
    EXPECT_EQ(sent[0]->status, STATUS_SUCCESS);
    EXPECT_EQ(sent[1]->status, STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION first = entryAt(firstSelect->get(), 0);
    PUSBD_INTERFACE_INFORMATION second = entryAt(secondSelect->get(), 0);
    ASSERT_EQ(first->NumberOfPipes, 1u);
    ASSERT_EQ(second->NumberOfPipes, 1u);
    // Two null handles would also compare equal, so the first is checked against null before the
    // comparison.
    EXPECT_NE(first->Pipes[0].PipeHandle, nullptr);
    EXPECT_EQ(first->Pipes[0].PipeHandle, second->Pipes[0].PipeHandle);
    // The log was cleared just before the threads started, so an empty result means that neither
    // selection sent a SELECT_INTERFACE.
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
    unplugAndExpectNothingLeft(port_);
}

// Combine pairs each processor count with each of the three seeds, so two counts would give six
// runs.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, ConcurrentSelectionTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u)));

} // namespace
} // namespace tq58::test
