// The URB builder for class and vendor requests and the two status mappers
// on their own, over a class object and a device of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "machine_fixture.h"
#include "serial_internal.h"

namespace tq58::test {
namespace {

// Builds class and vendor URBs from a class object whose pointers lead to the test's own device,
// device extension and interface, so the builder finds its inputs there. Counts of live pool
// blocks taken before and after a call show that a refused request leaves nothing allocated. The
// status mappers need no machine: they are called directly with an IRP and a URB on the stack, and
// both their answer and the USBD status left in the URB are compared with a table.
class InterfaceRequestUrbTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        device_.DeviceExtension = &context_;
        // Not zero, so a URB whose Index was never filled in fails the check.
        interface_.InterfaceNumber = 3;
        head_.DeviceObject = &device_;
        head_.Interface = &interface_;
    }

    // Counts the whole pool and not one tag, so a leaked block shows whatever it was allocated
    // for.
    size_t liveBlocks() { return machine().pool().total().liveBlocks; }

    DEVICE_OBJECT device_ = {};
    DeviceContext context_ = {};
    InterfaceNode interface_ = {};
    ClassObjectHead head_ = {};
};

struct TypeCase {
    const char *name;
    UCHAR requestType;
    NTSTATUS status;
    // Read only for rows that succeed; a refused row ends at the null check, so it holds 0 here.
    USHORT function;
};

// Bits 5 and 6 of the request type decide: 0xA1 & 0x60 is 0x20, class, and 0xC0 & 0x60 is 0x40,
// vendor, while 0x00 and 0x60 are refused. The recipient bits have no effect: 0x20 names the
// device and 0xA1 an interface, yet both expect the interface function.
const TypeCase kTypeCases[] = {
    {"Class", 0x20, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
    {"ClassInDirectionIgnored", 0xA1, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
    {"Vendor", 0x40, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE},
    {"VendorInDirectionIgnored", 0xC0, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE},
    {"Standard", 0x00, STATUS_INVALID_PARAMETER, 0},
    {"Reserved", 0x60, STATUS_INVALID_PARAMETER, 0},
    {"StandardIn", 0x80, STATUS_INVALID_PARAMETER, 0},
};

class RequestTypeTest : public InterfaceRequestUrbTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RequestTypeTest, ChoosesTheUrbFunctionOrRefusesTheType)
{
    const TypeCase &c = GetParam();
    size_t before = liveBlocks();
    UCHAR data[2] = {1, 2};
    // No row expects STATUS_PENDING, so a match proves that the builder wrote the status.
    NTSTATUS status = STATUS_PENDING;
    PURB urb = BuildInterfaceRequestUrb(&head_, &status, c.requestType, 0x22, 0x0003, data, sizeof(data));
    EXPECT_EQ(status, c.status);
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(urb, nullptr);
        EXPECT_EQ(liveBlocks(), before);
        return;
    }
    ASSERT_NE(urb, nullptr);
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &request = urb->UrbControlVendorClassRequest;
    EXPECT_EQ(urb->UrbHeader.Function, c.function);
    EXPECT_EQ(urb->UrbHeader.Length, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    // Zero even for 0xA1 and 0xC0: the direction bit of the request type does not become a
    // direction flag in the URB.
    EXPECT_EQ(request.TransferFlags, 0u);
    EXPECT_EQ(request.Request, 0x22);
    EXPECT_EQ(request.Value, 0x0003);
    EXPECT_EQ(request.Index, 3);
    // The URB points at the caller's array and not at a copy, so the array must outlive the URB,
    // and only the URB is freed below.
    EXPECT_EQ(request.TransferBuffer, data);
    EXPECT_EQ(request.TransferBufferLength, 2u);
    ExFreePool(urb);
    EXPECT_EQ(liveBlocks(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InterfaceRequestUrbTest, NullBufferWithALengthGetsAZeroFilledBufferOfItsOwn)
{
    NTSTATUS status = STATUS_PENDING;
    PURB urb = BuildInterfaceRequestUrb(&head_, &status, 0x21, 0x22, 0, NULL, 16);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(urb, nullptr);
    auto *buffer = static_cast<PUCHAR>(urb->UrbControlVendorClassRequest.TransferBuffer);
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
    // The zero-filled buffer is a pool block of its own; freeing the URB alone would leave it
    // allocated.
    ExFreePool(buffer);
    ExFreePool(urb);

    // With a length of 0 there is nothing to send, so no buffer is made and the URB is the only
    // block to free.
    urb = BuildInterfaceRequestUrb(&head_, &status, 0x21, 0x22, 0, NULL, 0);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBuffer, nullptr);
    ExFreePool(urb);
}

TEST_F(InterfaceRequestUrbTest, RefusedRequestsAndMissingClassObjectsBuildNothing)
{
    size_t before = liveBlocks();
    NTSTATUS status = STATUS_PENDING;
    // The flag sits in the device extension, reached through the class object. All other arguments
    // are valid, so STATUS_CANCELLED can come only from the flag.
    context_.UsbRequestsRefused = 1;
    EXPECT_EQ(BuildInterfaceRequestUrb(&head_, &status, 0x21, 0x22, 0, NULL, 8), nullptr);
    EXPECT_EQ(status, STATUS_CANCELLED);
    // Cleared so that the next refusal has the missing class object as its only cause.
    context_.UsbRequestsRefused = 0;
    EXPECT_EQ(BuildInterfaceRequestUrb(NULL, &status, 0x21, 0x22, 0, NULL, 8), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(liveBlocks(), before);
}

// The mappers' answer for an IRP status and a URB's USBD status, and the
// USBD status they leave in the URB.
struct MapperCase {
    const char *name;
    NTSTATUS irpStatus;
    // When false the mapper gets a null URB; the local URB is still compared afterwards, so both
    // USBD columns are 0 in that row.
    bool withUrb;
    USBD_STATUS usbdStatus;
    NTSTATUS mapped;
    NTSTATUS ignored;
    USBD_STATUS usbdAfter;
};

// A status is halted when its top two bits are set. USBD_STATUS_DEV_NOT_RESPONDING, 0xC0000005,
// is, so it becomes the stall status; USBD_STATUS_REQUEST_FAILED, 0x80000500, is not and stays.
// The answer follows the status before the rewrite: the rewritten row gives STATUS_DELETE_PENDING
// and not the stall's STATUS_INVALID_PARAMETER.
const MapperCase kMapperCases[] = {
    {"Success", STATUS_SUCCESS, true, USBD_STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    {"NoUrb", STATUS_UNSUCCESSFUL, false, 0, STATUS_DELETE_PENDING, STATUS_SUCCESS, 0},
    {"Stall", STATUS_UNSUCCESSFUL, true, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER, STATUS_SUCCESS,
     USBD_STATUS_STALL_PID},
    // The stall code without the halted state bits is still a stall.
    {"StallCodeOnly", STATUS_UNSUCCESSFUL, true, USBD_STATUS(0x00000004), STATUS_INVALID_PARAMETER, STATUS_SUCCESS,
     USBD_STATUS(0x00000004)},
    {"HaltedRewritten", STATUS_DEVICE_DATA_ERROR, true, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DELETE_PENDING,
     STATUS_SUCCESS, USBD_STATUS_STALL_PID},
    {"NotHaltedKept", STATUS_UNSUCCESSFUL, true, USBD_STATUS_REQUEST_FAILED, STATUS_DELETE_PENDING, STATUS_SUCCESS,
     USBD_STATUS_REQUEST_FAILED},
};

class StatusMapperTest : public ::testing::TestWithParam<MapperCase> {};

TEST_P(StatusMapperTest, MapsTheFailureAndRewritesAHaltedStatus)
{
    const MapperCase &c = GetParam();
    for (bool ignore : {false, true}) {
        // The IRP and URB are new for each mapper, because the first one may rewrite the URB's
        // status and the second must start from the row's value.
        IRP irp = {};
        irp.IoStatus.Status = c.irpStatus;
        URB urb = {};
        urb.UrbHeader.Status = c.usbdStatus;
        PURB urbArgument = c.withUrb ? &urb : NULL;
        NTSTATUS result = ignore ? IgnoreControlRequestFailure(NULL, &irp, urbArgument, NULL, NULL, 0)
                                 : MapControlRequestStatus(NULL, &irp, urbArgument, NULL, NULL, 0);
        EXPECT_EQ(result, ignore ? c.ignored : c.mapped) << (ignore ? "ignore" : "map");
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdAfter) << (ignore ? "ignore" : "map");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusMapperTest, ::testing::ValuesIn(kMapperCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
