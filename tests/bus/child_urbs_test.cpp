// What a child does with the URBs and internal IOCTLs it is sent: chains
// and malformed URBs refused, unknown functions passed on untouched, writes
// to the device's descriptors refused, the hub queries passed on and the
// children's custom codes.
#include <gtest/gtest.h>

#include "child_request_fixture.h"

namespace tq58::test {
namespace {

struct ChainCase {
    const char *name;
    // Links the second URB behind the first, or spoils the chain.
    std::function<void(PURB top, PURB second)> link;
};

class ChildUrbChainTest : public ChildRequestTest, public ::testing::WithParamInterface<ChainCase> {};

// A chain with a member that may not be chained, a chain that loops and
// one that runs long are refused at once: URB status 0x80000500, transfer
// length 0, STATUS_NOT_SUPPORTED, nothing sent.
TEST_P(ChildUrbChainTest, IsRefused)
{
    installBusPackage();
    plugHandset();
    std::vector<uint8_t> buffer(18);
    UrbBuffer top;
    UrbBuffer second;
    UsbBuildGetDescriptorRequest(top.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer.data(), nullptr, 18, nullptr);
    GetParam().link(top.get(), second.get());
    controller().clearTransferLog();
    EXPECT_EQ(submit(child(u"Mi_02"), top.get()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(top->UrbHeader.Status, USBD_STATUS_REQUEST_FAILED);
    EXPECT_EQ(top->UrbControlDescriptorRequest.TransferBufferLength, 0u);
    EXPECT_TRUE(controller().transferLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ChildUrbChainTest,
    ::testing::Values(ChainCase{"SelectInterfaceMember",
                                [](PURB top, PURB second) {
                                    second->UrbHeader.Length = 80;
                                    second->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"SelfLinked", [](PURB top, PURB) { top->UrbControlDescriptorRequest.UrbLink = top; }},
                      ChainCase{"ShortMember",
                                [](PURB top, PURB second) {
                                    second->UrbHeader.Length = 24;
                                    second->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"MemberWithoutLength",
                                [](PURB top, PURB second) {
                                    second->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"ReservedFunctionMember",
                                [](PURB top, PURB second) {
                                    second->UrbHeader.Length = 24;
                                    second->UrbHeader.Function = URB_FUNCTION_RESERVED_0X0016;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"LoopOfTwo",
                                [](PURB top, PURB second) {
                                    second->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
                                    second->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                                    second->UrbBulkOrInterruptTransfer.UrbLink = top;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }}),
    [](const ::testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.name); });

// The reserved 24-byte functions have no link field: a URB of exactly 24
// bytes goes to the hub without its chain being read.
TEST_F(ChildRequestTest, ReservedFunctionIsNotChainWalked)
{
    installBusPackage();
    plugHandset();
    std::vector<uint64_t> storage(3, 0); // exactly 24 bytes
    auto *urb = reinterpret_cast<PURB>(storage.data());
    urb->UrbHeader.Length = 24;
    urb->UrbHeader.Function = URB_FUNCTION_RESERVE_0X001D;
    NTSTATUS status = submit(child(u"Mi_02"), urb);
    EXPECT_NE(status, STATUS_NOT_SUPPORTED);
    EXPECT_NE(urb->UrbHeader.Status, USBD_STATUS_REQUEST_FAILED);
}

// Function 0x2A is not in the table: the hub answers it, the child does not
// even preset its status.
TEST_F(ChildRequestTest, UnknownFunctionGoesToTheHubUntouched)
{
    installBusPackage();
    plugHandset();
    UrbBuffer urb;
    urb->UrbHeader.Length = sizeof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR;
    urb->UrbHeader.Status = 0x1234;
    submit(child(u"Mi_02"), urb.get());
    EXPECT_NE(urb->UrbHeader.Status, USBD_STATUS_PENDING);
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR).size(), 1u);
}

TEST_F(ChildRequestTest, SetDescriptorOfTheConfigurationIsRefusedAndOfAStringForwarded)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    std::vector<uint8_t> bytes(4, 0);
    UrbBuffer urb;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE;
    urb->UrbControlDescriptorRequest.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    urb->UrbControlDescriptorRequest.TransferBuffer = bytes.data();
    urb->UrbControlDescriptorRequest.TransferBufferLength = 4;
    controller().clearTransferLog();
    EXPECT_EQ(submit(device, urb.get()), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(controller().transferLog().empty());
    urb->UrbControlDescriptorRequest.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
    submit(device, urb.get());
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE).size(), 1u);
}

// SET_FEATURE to the device runs the descriptor-type test on the high byte
// of its feature selector: the standard selectors reach the handset.
TEST_F(ChildRequestTest, StandardDeviceFeatureIsForwarded)
{
    installBusPackage();
    plugHandset();
    UrbBuffer urb;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_SET_FEATURE_TO_DEVICE;
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_REMOTE_WAKEUP;
    EXPECT_EQ(submit(child(u"Mi_02"), urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_SET_FEATURE_TO_DEVICE).size(), 1u);
}

struct IoctlCase {
    const char *name;
    ULONG code;
    NTSTATUS status; // what the child's function driver sees
    ULONG hubIoctl;  // what reaches the hub, 0 for nothing
};

class ChildIoctlTest : public ChildRequestTest, public ::testing::WithParamInterface<IoctlCase> {};

// The refused codes and the port reset never reach the hub; the hub
// queries and unknown codes go to it unchanged.
TEST_P(ChildIoctlTest, IsAnsweredOrPassedOn)
{
    installBusPackage();
    plugHandset();
    ULONG portStatus = 0;
    controller().clearTransferLog();
    auto sent = send(child(u"Mi_02"), GetParam().code,
                     [&](PIO_STACK_LOCATION next) { next->Parameters.Others.Argument1 = &portStatus; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, GetParam().status);
    std::vector<ULONG> ioctls;
    for (const usb::UsbTransferRecord &record : controller().transferLog())
        if (record.ioctl != 0)
            ioctls.push_back(record.ioctl);
    EXPECT_EQ(ioctls, GetParam().hubIoctl != 0 ? std::vector<ULONG>{GetParam().hubIoctl} : std::vector<ULONG>{});
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ChildIoctlTest,
    ::testing::Values(
        IoctlCase{"ResetPort", IOCTL_INTERNAL_USB_RESET_PORT, STATUS_SUCCESS, 0},
        IoctlCase{"EnablePort", IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"CyclePort", IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"Reserved0F", 0x22280F, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"Reserved13", 0x222813, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"Reserved17", 0x222817, STATUS_INVALID_PARAMETER, 0},
        IoctlCase{"PortStatus", IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_SUCCESS, IOCTL_INTERNAL_USB_GET_PORT_STATUS},
        IoctlCase{"HubCount", IOCTL_INTERNAL_USB_GET_HUB_COUNT, STATUS_SUCCESS, IOCTL_INTERNAL_USB_GET_HUB_COUNT},
        // With other access bits the code is not the table's.
        IoctlCase{"PortStatusOtherAccess", IOCTL_INTERNAL_USB_GET_PORT_STATUS | 0x4000, STATUS_NOT_SUPPORTED,
                  IOCTL_INTERNAL_USB_GET_PORT_STATUS | 0x4000},
        IoctlCase{"Unknown", 0x220FFF, STATUS_NOT_SUPPORTED, 0x220FFF}),
    [](const ::testing::TestParamInfo<IoctlCase> &info) { return std::string(info.param.name); });

// The child's own port cycle is the whole composite device's.
TEST_F(ChildRequestTest, CycleDevicePortCyclesTheCompositeDevice)
{
    installBusPackage();
    plugHandset();
    controller().clearTransferLog();
    auto sent = send(child(u"Mi_02"), 0x222807, [](PIO_STACK_LOCATION) {});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    ASSERT_FALSE(controller().transferLog().empty());
    EXPECT_EQ(controller().transferLog().front().ioctl, static_cast<uint32_t>(IOCTL_INTERNAL_USB_CYCLE_PORT));
    EXPECT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
}

// The custom code is METHOD_NEITHER: the buffer is the IRP's UserBuffer.
TEST_F(ChildRequestTest, FullConfigurationDescriptorFillsWhatFits)
{
    installBusPackage();
    plugHandset();
    std::vector<uint8_t> buffer(9, 0);
    // Without a buffer: STATUS_INVALID_PARAMETER.
    auto sent = send(child(u"Mi_02"), 0x22280B,
                     [&](PIO_STACK_LOCATION next) { next->Parameters.DeviceIoControl.OutputBufferLength = 9; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, STATUS_INVALID_PARAMETER);
    // With one: the IRP is built by hand, for its UserBuffer.
    std::unique_ptr<SentRequest> again;
    machine().spawnThread("function driver", [&] {
        PDEVICE_OBJECT device = child(u"Mi_02");
        again = std::make_unique<SentRequest>();
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        irp->UserBuffer = buffer.data();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = 0x22280B;
        next->Parameters.DeviceIoControl.OutputBufferLength = 9;
        IoSetCompletionRoutine(irp, RecordCompletion, again.get(), TRUE, TRUE, TRUE);
        again->irp = irp;
        again->returned = IoCallDriver(device, irp);
    });
    ASSERT_TRUE(machine().runUntil([&] { return again && again->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(again->status, STATUS_SUCCESS);
    EXPECT_EQ(again->irp->IoStatus.Information, 9u);
    std::vector<uint8_t> whole = handset_->configurations()[0];
    EXPECT_EQ(buffer, std::vector<uint8_t>(whole.begin(), whole.begin() + 9));
}

} // namespace
} // namespace tq58::test
