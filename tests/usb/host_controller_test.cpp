// The simulated hub: its PDO's Plug and Play answers, URB execution against
// the scriptable device, refusals, completion timing, cancellation, port
// status and cycle port.
#include <cstring>
#include <string>

#include "usb_test_support.h"

namespace tq58::test {
namespace {

// Sends one Plug and Play query to the PDO and returns its answer as text. `type` is a
// BUS_QUERY_ID_TYPE for IRP_MN_QUERY_ID and a DEVICE_TEXT_TYPE for the other minor code used here.
// The text stays empty on failure, so callers look at *status as well.
std::u16string QueryString(PDEVICE_OBJECT pdo, UCHAR minor, int type, NTSTATUS *status)
{
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    // Plug and Play IRPs start out as not supported; a driver that does not handle the query
    // leaves that status, and it must not read as success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    SentRequest sent;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_ID)
        next->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
    else
        next->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
    // The three TRUEs ask for the routine on success, error and cancellation, so `sent` is filled
    // in however the query ends.
    IoSetCompletionRoutine(irp, RecordCompletion, &sent, TRUE, TRUE, TRUE);
    sent.irp = irp;
    IoCallDriver(pdo, irp);
    EXPECT_TRUE(sent.done);
    *status = sent.status;
    std::u16string text;
    // On success Information is a pointer to the string. It is followed only if the query
    // succeeded and the pointer is not null.
    if (NT_SUCCESS(sent.status) && irp->IoStatus.Information) {
        auto p = reinterpret_cast<const char16_t *>(irp->IoStatus.Information);
        // Multi-strings: keep the separators as '|'.
        for (size_t i = 0;; ++i) {
            if (p[i] == 0) {
                // Hardware and compatible IDs are lists: strings one after another, closed by an
                // extra null. "A\0B\0\0" becomes "A|B".
                bool multi = minor == IRP_MN_QUERY_ID && (type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
                // A single string ends at its first null. A list ends where the null is followed
                // by another one; otherwise the null separates two entries.
                if (!multi || p[i + 1] == 0)
                    break;
                text.push_back(u'|');
                continue;
            }
            text.push_back(p[i]);
        }
        // The string is pool memory that belongs to whoever sent the query.
        ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
    }
    return text;
}

// Cuts each UTF-16 unit to one char, which is enough for the ASCII IDs and texts compared here.
std::string Narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

TEST_F(UsbHostTest, ConnectCreatesPdoAndTellsListeners)
{
    std::vector<PDEVICE_OBJECT> arrived, left;
    // Registered before plug(), or the first arrival would go unnoticed.
    hc().onDeviceArrived([&](PDEVICE_OBJECT p) { arrived.push_back(p); });
    hc().onDeviceLeft([&](PDEVICE_OBJECT p) { left.push_back(p); });
    plug();
    EXPECT_EQ(port_, 1u);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0], pdo_);
    // The PDO belongs to the hub's driver. A finished PDO is marked as bus-enumerated and has its
    // initializing flag cleared.
    EXPECT_EQ(pdo_->DriverObject, hc().driverObject());
    EXPECT_TRUE(pdo_->Flags & DO_BUS_ENUMERATED_DEVICE);
    EXPECT_FALSE(pdo_->Flags & DO_DEVICE_INITIALIZING);
    hc().disconnect(port_);
    // The listener has run by the time disconnect() returns; the machine need not run in between.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], arrived[0]);
    EXPECT_FALSE(hc().isConnected(port_));
    EXPECT_EQ(hc().pdo(port_), nullptr);
}

TEST_F(UsbHostTest, HardwareAndCompatibleIdsComeFromTheDescriptors)
{
    plug();
    NTSTATUS status;
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryDeviceID, &status)), "USB\\VID_1B3C&PID_0A25");
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The most specific ID comes first, with the revision, then the same without it. Plug and Play
    // prefers matches nearer the front, so the order matters.
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryHardwareIDs, &status)),
              "USB\\VID_1B3C&PID_0A25&REV_0102|USB\\VID_1B3C&PID_0A25");
    // Two interfaces and class 0 in the device descriptor: a composite device.
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, &status)),
              "USB\\DevClass_00&SubClass_00&Prot_00|USB\\DevClass_00&SubClass_00|USB\\DevClass_00|USB\\COMPOSITE");
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryInstanceID, &status)), "SN0042");
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, &status)), "Test Handset");
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, &status)),
              "Port_#0001.Hub_#0001");
}

struct InstanceIdCase {
    const char *name;
    // Index of the serial string in the device descriptor; 0 means that the device names none.
    uint8_t serialIndex;
    std::u16string serial;
    std::string expected;
};

class InstanceIdTest : public UsbHostTest, public ::testing::WithParamInterface<InstanceIdCase> {};

TEST_P(InstanceIdTest, FromTheSerialNumberOrThePort)
{
    const auto &c = GetParam();
    // Replaces the device before plug() connects it. A single interface with class 2, subclass 2,
    // protocol 1 is what yields the Class_02 compatible IDs below.
    device_ = std::make_shared<ScriptableDevice>(TestDeviceDescriptor(c.serialIndex),
                                                 std::vector<std::vector<uint8_t>>{desc::configuration(1, {desc::interface(0, 0, 0, 2, 2, 1)})});
    // Leaving the string unset while the descriptor still names index 3 is what makes the serial
    // unreadable.
    if (!c.serial.empty())
        device_->setString(3, c.serial);
    plug();
    NTSTATUS status;
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryInstanceID, &status)), c.expected);
    // One interface: the compatible IDs are the interface's class.
    EXPECT_EQ(Narrow(QueryString(pdo_, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, &status)),
              "USB\\Class_02&SubClass_02&Prot_01|USB\\Class_02&SubClass_02|USB\\Class_02");
}

// A usable serial becomes the instance ID as it stands. The other three cases fall back to the
// same generated ID: no index, an index without a string, and a serial with a comma, which Plug
// and Play does not allow in an ID.
INSTANTIATE_TEST_SUITE_P(
    Hub, InstanceIdTest,
    ::testing::Values(InstanceIdCase{"serial", 3, u"ABC123", "ABC123"},
                      InstanceIdCase{"no_serial_index", 0, u"", "5&1f0c2a3&0&1"},
                      InstanceIdCase{"unreadable_serial", 3, u"", "5&1f0c2a3&0&1"},
                      InstanceIdCase{"serial_with_separator", 3, u"AB,12", "5&1f0c2a3&0&1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbHostTest, CapabilitiesOfARemovableDevice)
{
    plug();
    DEVICE_CAPABILITIES caps{};
    // The sender has to set Size and Version before the query goes out; the answer must leave Size
    // as it was.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    SentRequest sent;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    IoSetCompletionRoutine(irp, RecordCompletion, &sent, TRUE, TRUE, TRUE);
    sent.irp = irp;
    IoCallDriver(pdo_, irp);
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(caps.Size, sizeof(caps));
    EXPECT_EQ(caps.Removable, 1u);
    // UniqueID says that the instance ID is unique beyond this port, which fits a device with a
    // usable serial number. Address is the port number, 1 for the first port.
    EXPECT_EQ(caps.UniqueID, 1u);
    EXPECT_EQ(caps.Address, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    // The configuration's attributes (0xA0) include remote wake-up.
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
    // The deepest states from which the device can still wake the system: D2 for the device and S3
    // for the system.
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
}

TEST_F(UsbHostTest, DescriptorRequestsReadTheDevice)
{
    plug();
    UrbBuffer urb;
    uint8_t buffer[255] = {};
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, 18, nullptr);
    ASSERT_EQ(run(urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The length field goes in as the size of the buffer and comes back as the number of bytes
    // transferred.
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(0, memcmp(buffer, TestDeviceDescriptor().data(), 18));

    // A configuration read into 9 bytes gives the header only.
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, 9, nullptr);
    ASSERT_EQ(run(urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 9u);
    // The nine bytes already contain wTotalLength, the size of the full descriptor set. A driver
    // reads it this way first and then asks again with a buffer of that size.
    EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength, TestConfiguration().size());

    // A string in a language the device has, and one it has not.
    device().setString(2, u"Telefon", 0x0407);
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0407, buffer, nullptr, 255, nullptr);
    ASSERT_EQ(run(urb.get()), STATUS_SUCCESS);
    // Two header bytes and seven UTF-16 characters: 2 + 7 * 2 = 16. The text therefore starts at
    // buffer[2].
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 16u);
    EXPECT_EQ(buffer[2], 'T');
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0411, buffer, nullptr, 255, nullptr);
    // The device stalls a language it lacks. The caller sees a general failure in the IRP and the
    // stall itself in the URB.
    EXPECT_EQ(run(urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);

    auto log = hc().transfers(port_, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // Two descriptor reads and two string reads, the refused one included: a request that fails on
    // the device is still logged.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[2].control);
    // 0x80 is device-to-host, standard, device; 6 is GET_DESCRIPTOR. wValue 0x0302 holds type 3
    // (string) in the high byte and index 2 in the low one, and wIndex is the language.
    EXPECT_EQ(log[2].setup, (usb::UsbSetupPacket{0x80, 6, 0x0302, 0x0407, 255}));
    EXPECT_EQ(log[2].actualLength, 16u);
    EXPECT_EQ(log[3].usbdStatus, USBD_STATUS_STALL_PID);
}

TEST_F(UsbHostTest, SelectConfigurationFillsHandlesAndPipes)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(device().currentConfiguration(), 1);
    EXPECT_NE(configurationHandle_, nullptr);
    // The hub writes its results into the caller's own URB, so the handles and pipes are read from
    // the one the fixture sent.
    PURB urb = select_->get();
    auto *first = &urb->UrbSelectConfiguration.Interface;
    EXPECT_EQ(first->NumberOfPipes, 3u);
    EXPECT_EQ(first->Class, 0xFF);
    EXPECT_NE(first->InterfaceHandle, nullptr);
    EXPECT_EQ(first->Pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(first->Pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(first->Pipes[0].MaximumPacketSize, 64);
    EXPECT_EQ(first->Pipes[0].MaximumTransferSize, 4096u);
    EXPECT_EQ(first->Pipes[2].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(first->Pipes[2].Interval, 10);
    // Handles identify the pipes in later transfers, so two endpoints must not share one.
    EXPECT_NE(first->Pipes[0].PipeHandle, first->Pipes[1].PipeHandle);
    // The second entry is found through the first one's Length.
    auto *second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(first) + first->Length);
    EXPECT_EQ(second->Class, 0x0A);
    EXPECT_EQ(second->NumberOfPipes, 0u);
    auto log = hc().transfers(port_, URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(log.size(), 1u);
    // SET_CONFIGURATION (request 9) with the configuration's value 1 in wValue and no data stage.
    EXPECT_EQ(log[0].setup, (usb::UsbSetupPacket{0x00, 9, 1, 0, 0}));
}

TEST_F(UsbHostTest, UnconfigureClosesEveryPipe)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    uint8_t data[64];
    UrbBuffer read;
    BuildBulk(read.get(), pipe(0x81), data, sizeof data, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    // No data has been pushed, so this read stays pending on the pipe; it is the request that the
    // unconfiguring has to end.
    SentRequest &pending = submit(read.get());
    machine().runUntilIdle();
    EXPECT_FALSE(pending.done);

    UrbBuffer unconfigure;
    // A null descriptor in this request means unconfigure: the device goes to configuration 0.
    UsbBuildSelectConfigurationRequest(unconfigure.get(), sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    ASSERT_EQ(run(unconfigure.get()), STATUS_SUCCESS);
    EXPECT_EQ(device().currentConfiguration(), 0);
    // The pending read is already done when the unconfigure request returns. It ends as cancelled,
    // both in the IRP and in the URB.
    ASSERT_TRUE(pending.done);
    EXPECT_EQ(pending.status, STATUS_CANCELLED);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_CANCELED);

    // The old pipe handle means nothing any more.
    BuildBulk(read.get(), pipe(0x81), data, sizeof data, USBD_TRANSFER_DIRECTION_IN);
    // pipe(0x81) still gives the handle of the earlier selection, as nothing has recorded a new
    // one. The hub must turn it down rather than find an old pipe through it.
    EXPECT_EQ(run(read.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbHostTest, SelectInterfaceSwitchesTheSetting)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    USBD_PIPE_HANDLE oldIn = pipe(0x81);
    // Room for one pipe record, which is what setting 1 of interface 0 needs.
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(1);
    UrbBuffer urb(size);
    UsbBuildSelectInterfaceRequest(urb.get(), (USHORT)size, configurationHandle_, 0, 1);
    ASSERT_EQ(run(urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(device().alternateSetting(0), 1);
    auto &entry = urb->UrbSelectInterface.Interface;
    EXPECT_EQ(entry.NumberOfPipes, 1u);
    EXPECT_EQ(entry.Pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(entry.Pipes[0].MaximumPacketSize, 32);
    // Same endpoint address, new handle, and a packet size of 32 instead of 64. A driver has to
    // take up the handles of the new setting before it transfers again.
    EXPECT_NE(entry.Pipes[0].PipeHandle, oldIn);
    auto log = hc().transfers(port_, URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(log.size(), 1u);
    // SET_INTERFACE (request 11) addressed to an interface: wValue is the setting, 1, and wIndex
    // the interface, 0.
    EXPECT_EQ(log[0].setup, (usb::UsbSetupPacket{0x01, 11, 1, 0, 0}));
}

// Malformed URBs are refused at submission and never reach the device.
struct RefusalCase {
    const char *name;
    // Builds the bad URB in a 512-byte buffer. It is handed a valid pipe and a valid configuration
    // handle, so a case can spoil one thing and leave the rest in order.
    std::function<void(PURB, USBD_PIPE_HANDLE bulkIn, USBD_CONFIGURATION_HANDLE config)> build;
    USBD_STATUS usbd;
    NTSTATUS status;
};

class UrbRefusalTest : public UsbHostTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UrbRefusalTest, RefusedWithoutExecution)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    // Counted after the configuration was selected, so the requests of the setup do not disturb
    // the comparison at the end.
    size_t controlBefore = device().controlRequests().size();
    UrbBuffer urb(512);
    static uint8_t buffer[64];
    GetParam().build(urb.get(), pipe(0x81), configurationHandle_);
    // A bulk case that passes no buffer gets this one, so a missing buffer cannot be what the hub
    // refuses.
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !urb->UrbBulkOrInterruptTransfer.TransferBuffer &&
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength == 0)
        urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
    SentRequest &sent = submit(urb.get());
    // Refusals complete at once, in the caller's call.
    ASSERT_TRUE(sent.done);
    // The value returned by the call and the status seen by the completion routine must agree; a
    // refusal does not go through STATUS_PENDING.
    EXPECT_EQ(sent.returned, GetParam().status);
    EXPECT_EQ(sent.status, GetParam().status);
    EXPECT_EQ(urb->UrbHeader.Status, GetParam().usbd);
    EXPECT_EQ(device().controlRequests().size(), controlBefore);
    EXPECT_TRUE(device().received(0x02).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hub, UrbRefusalTest,
    ::testing::Values(
        RefusalCase{"header_too_short",
                    [](PURB u, auto, auto) {
                        // Sixteen bytes still cover the Status field, so the refusal can be
                        // written into the URB. UrbTooShortForItsStatusIsRefusedUntouched has the
                        // case where they do not.
                        u->UrbHeader.Length = 16;
                        u->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"control_urb_too_short",
                    [](PURB u, auto, auto) {
                        // Covers the common header but not the whole structure of a vendor
                        // request, so the length has to be checked against the function.
                        u->UrbHeader.Length = 128;
                        u->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"bulk_urb_too_short",
                    [](PURB u, USBD_PIPE_HANDLE in, auto) {
                        BuildBulk(u, in, nullptr, 0, USBD_TRANSFER_DIRECTION_IN);
                        // Shortened after BuildBulk, which fills in the URB; set earlier, the
                        // value would not last.
                        u->UrbHeader.Length = 120;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"unknown_function",
                    [](PURB u, auto, auto) {
                        // The length of the whole union is enough for any function, which leaves
                        // the function code as the reason for the refusal.
                        u->UrbHeader.Length = sizeof(URB);
                        u->UrbHeader.Function = 0x16;
                    },
                    USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        RefusalCase{"function_beyond_the_table",
                    [](PURB u, auto, auto) {
                        u->UrbHeader.Length = sizeof(URB);
                        u->UrbHeader.Function = 0x77;
                    },
                    USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        RefusalCase{"unknown_pipe_handle",
                    [](PURB u, auto, auto) {
                        // The address of a variable is not null and cannot equal a handle that the
                        // hub gave out, so a check for null alone would not catch it.
                        static int notAPipe;
                        BuildBulk(u, &notAPipe, nullptr, 0, USBD_TRANSFER_DIRECTION_IN);
                    },
                    USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        RefusalCase{"abort_of_unknown_pipe",
                    [](PURB u, auto, auto) {
                        u->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
                        u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
                        // The URB's own address serves as a pointer that is valid memory but no
                        // pipe.
                        u->UrbPipeRequest.PipeHandle = u;
                    },
                    USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        RefusalCase{"transfer_beyond_maximum_size",
                    [](PURB u, USBD_PIPE_HANDLE in, auto) {
                        // 8192 bytes against the pipe's MaximumTransferSize of 4096. The buffer is
                        // static because the URB is submitted after this lambda has returned.
                        static uint8_t big[8192];
                        BuildBulk(u, in, big, sizeof big, USBD_TRANSFER_DIRECTION_IN);
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_interface_entry_too_short",
                    [](PURB u, auto, USBD_CONFIGURATION_HANDLE config) {
                        UsbBuildSelectInterfaceRequest(u, GET_SELECT_INTERFACE_REQUEST_SIZE(1), config, 0, 0);
                        // Setting 0 has three pipes; the entry holds one.
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_interface_unknown_setting",
                    [](PURB u, auto, USBD_CONFIGURATION_HANDLE config) {
                        // Sized for three pipes, so that the missing setting 7 is refused and not
                        // the size of the entry.
                        UsbBuildSelectInterfaceRequest(u, GET_SELECT_INTERFACE_REQUEST_SIZE(3), config, 0, 7);
                    },
                    USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_configuration_not_a_configuration_descriptor",
                    [](PURB u, auto, auto) {
                        // A device descriptor where a configuration descriptor belongs: its type
                        // byte is 1 instead of 2. It is static since the URB keeps a pointer to it
                        // beyond this call.
                        static std::vector<uint8_t> bytes = TestDeviceDescriptor();
                        UsbBuildSelectConfigurationRequest(u, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3),
                                                           reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()));
                    },
                    USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_configuration_entries_beyond_the_urb",
                    [](PURB u, auto, auto) {
                        static std::vector<uint8_t> bytes = TestConfiguration();
                        // Room for the first interface's entry only; the second lies beyond Length.
                        UsbBuildSelectConfigurationRequest(u, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3),
                                                           reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()));
                        // The first entry is sound and fills the URB to its end, so the second one
                        // would start exactly at the URB's Length.
                        u->UrbSelectConfiguration.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(3);
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_configuration_entry_length_misaligned",
                    [](PURB u, auto, auto) {
                        static std::vector<uint8_t> bytes = TestConfiguration();
                        // The eight spare bytes keep the second entry inside the URB even after it
                        // is shifted by two, so its alignment is the one thing wrong.
                        UsbBuildSelectConfigurationRequest(u, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3) + 8,
                                                           reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()));
                        // Long enough for its three pipes, but the next entry would not be aligned.
                        u->UrbSelectConfiguration.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(3) + 2;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"select_interface_stale_configuration",
                    [](PURB u, auto, auto) {
                        // Stands for a handle that does not belong to the current configuration;
                        // the setting and the size are in order.
                        static int stale;
                        UsbBuildSelectInterfaceRequest(u, GET_SELECT_INTERFACE_REQUEST_SIZE(3), &stale, 0, 0);
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.name); });

// The caller's URB ends where its Length says: one too short for its status
// field is refused with nothing written past its end.
TEST_F(UsbHostTest, UrbTooShortForItsStatusIsRefusedUntouched)
{
    plug();
    UrbBuffer urb(sizeof(struct _URB_HEADER));
    // Four bytes hold Length and Function; Status begins right behind them and is no longer the
    // hub's to write.
    urb->UrbHeader.Length = 4;
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    // A marker value: if the hub wrote any status here, the last check would see it change. The
    // refusal shows in the IRP alone.
    urb->UrbHeader.Status = 0x5A5A5A5A;
    SentRequest &sent = submit(urb.get());
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(sent.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, 0x5A5A5A5A);
}

TEST_F(UsbHostTest, BulkInFollowsPacketRules)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    uint8_t data[256];
    UrbBuffer urb;
    // Sends one read on the bulk IN pipe. URB and data buffer are reused, so a result has to be
    // checked before the next call.
    auto read = [&](ULONG length, ULONG flags) {
        BuildBulk(urb.get(), pipe(0x81), data, length, USBD_TRANSFER_DIRECTION_IN | flags);
        return run(urb.get());
    };

    // A short packet ends the transfer.
    device().pushIn(0x81, std::vector<uint8_t>(10, 0x11));
    EXPECT_EQ(read(256, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);

    // Two messages of 64 bytes each ride in full packets: one transfer takes
    // both, up to the short packet of the third.
    device().pushIn(0x81, std::vector<uint8_t>(64, 0x22));
    device().pushIn(0x81, std::vector<uint8_t>(64, 0x33));
    device().pushIn(0x81, std::vector<uint8_t>(5, 0x44));
    EXPECT_EQ(read(256, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    // 64 + 64 + 5 = 133. The second message starts at offset 64 and the last byte of the third is
    // at 132, so both ends of the joined data are checked.
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 133u);
    EXPECT_EQ(data[64], 0x33);
    EXPECT_EQ(data[132], 0x44);

    // A full buffer ends the transfer; the rest waits for the next one.
    device().pushIn(0x81, std::vector<uint8_t>(192, 0x55));
    // 192 bytes are three full packets. The 128-byte buffer takes two of them and is full, so the
    // transfer ends without a short packet and 64 bytes remain.
    EXPECT_EQ(read(128, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 128u);
    // The last 64 bytes are a full packet: the transfer waits for more
    // until the device ends it with a zero-length packet.
    BuildBulk(urb.get(), pipe(0x81), data, 128, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    // Submitted without waiting, because this read is meant to stay open until the empty packet
    // below.
    SentRequest &rest = submit(urb.get());
    machine().runUntilIdle();
    EXPECT_FALSE(rest.done);
    device().pushIn(0x81, {});
    machine().runUntilIdle();
    ASSERT_TRUE(rest.done);
    EXPECT_EQ(rest.status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);

    // A zero-length packet ends a transfer that ended on a packet boundary.
    device().pushIn(0x81, std::vector<uint8_t>(64, 0x66));
    device().pushIn(0x81, {});
    EXPECT_EQ(read(256, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);

    // Without USBD_SHORT_TRANSFER_OK a short packet is an error.
    device().pushIn(0x81, std::vector<uint8_t>(3, 0x77));
    // The read fails, yet the three bytes were transferred and the URB still reports them.
    EXPECT_EQ(read(256, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(UsbHostTest, BulkOutReachesTheDeviceAndLoopsBack)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    // Set up before the first write, so that what arrives on 0x02 is there to be read on 0x81.
    device().loopBack(0x02, 0x81);
    uint8_t out[5] = {'h', 'e', 'l', 'l', 'o'};
    UrbBuffer write;
    BuildBulk(write.get(), pipe(0x02), out, sizeof out, USBD_TRANSFER_DIRECTION_OUT);
    ASSERT_EQ(run(write.get()), STATUS_SUCCESS);
    EXPECT_EQ(write->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(device().received(0x02), std::vector<uint8_t>(out, out + 5));

    // A zero-length write is a zero-length packet.
    BuildBulk(write.get(), pipe(0x02), nullptr, 0, USBD_TRANSFER_DIRECTION_OUT);
    ASSERT_EQ(run(write.get()), STATUS_SUCCESS);
    // The empty write is recorded as a transfer of its own, although it adds nothing to the bytes
    // in received().
    EXPECT_EQ(device().receivedTransfers(0x02).size(), 2u);
    EXPECT_TRUE(device().receivedTransfers(0x02)[1].empty());

    uint8_t in[64] = {};
    UrbBuffer read;
    BuildBulk(read.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(run(read.get()), STATUS_SUCCESS);
    // The five bytes make a short packet and end the read; the empty write behind them does not
    // add to it.
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(0, memcmp(in, out, 5));

    auto log = hc().transfers(port_, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    // Logged in the order of completion: the write of five bytes, the empty write, then the read
    // at index 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].endpoint, 0x02);
    EXPECT_FALSE(log[0].in);
    EXPECT_EQ(log[0].data, std::vector<uint8_t>(out, out + 5));
    EXPECT_TRUE(log[2].in);
    EXPECT_EQ(log[2].actualLength, 5u);
}

TEST_F(UsbHostTest, PendingReadCompletesWhenDataArrivesAtDispatchLevel)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    uint8_t in[16];
    UrbBuffer read;
    BuildBulk(read.get(), pipe(0x83), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SentRequest &sent = submit(read.get());
    EXPECT_EQ(sent.returned, STATUS_PENDING);
    // A read has no timeout of its own: five seconds of virtual time change nothing, and the
    // request still counts as pending.
    machine().advanceTime(std::chrono::seconds(5));
    EXPECT_FALSE(sent.done);
    EXPECT_EQ(hc().pendingRequests(port_), 1u);
    device().pushIn(0x83, {0xA1, 0x20});
    machine().runUntilIdle();
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    // Completion routines of USB requests run at DISPATCH_LEVEL, so a driver must not wait or
    // touch pageable memory in them. The simulation keeps to that so a driver's mistake can show.
    EXPECT_EQ(sent.completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(hc().pendingRequests(port_), 0u);
}

TEST_F(UsbHostTest, LatencyDelaysCompletionInVirtualTime)
{
    plug();
    hc().setLatency(std::chrono::milliseconds(30));
    UrbBuffer urb;
    uint8_t buffer[18];
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, 18, nullptr);
    Duration start = machine().now();
    SentRequest &sent = submit(urb.get());
    EXPECT_EQ(sent.returned, STATUS_PENDING);
    // One millisecond short of the latency the request must still be open, and the next
    // millisecond completes it. Virtual time makes such an exact border testable.
    machine().advanceTime(std::chrono::milliseconds(29));
    EXPECT_FALSE(sent.done);
    machine().advanceTime(std::chrono::milliseconds(1));
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(sent.completedAt - start, std::chrono::milliseconds(30));
    EXPECT_EQ(sent.completionIrql, DISPATCH_LEVEL);
}

TEST_F(UsbHostTest, CancelledRequestEndsWithCancelStatuses)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    uint8_t in[64];
    UrbBuffer first, second;
    BuildBulk(first.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    BuildBulk(second.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SentRequest &a = submit(first.get());
    SentRequest &b = submit(second.get());
    // Lets both reads reach the pipe, the first as the current one and the second queued behind
    // it.
    machine().runUntilIdle();
    // TRUE means that a cancel routine was there to be called. The request is complete when the
    // call returns, without running the machine.
    EXPECT_TRUE(IoCancelIrp(a.irp));
    ASSERT_TRUE(a.done);
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(first->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The next request of the pipe takes its place.
    EXPECT_FALSE(b.done);
    // Three bytes are a short packet. They have to go to the second read, and none may be lost to
    // the cancelled one.
    device().pushIn(0x81, {1, 2, 3});
    machine().runUntilIdle();
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(second->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(UsbHostTest, AbortPipeEndsItsQueuedTransfersOnly)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    uint8_t in[64], irq[16];
    UrbBuffer bulk, interrupt, abort;
    BuildBulk(bulk.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    BuildBulk(interrupt.get(), pipe(0x83), irq, sizeof irq, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SentRequest &a = submit(bulk.get());
    SentRequest &b = submit(interrupt.get());
    // The header is filled in by hand here; Length has to match the pipe request structure, as the
    // hub checks it against the function.
    abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbPipeRequest.PipeHandle = pipe(0x81);
    ASSERT_EQ(run(abort.get()), STATUS_SUCCESS);
    // The aborted read is complete by the time the abort itself is.
    ASSERT_TRUE(a.done);
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(bulk->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(b.done);
    // Ends the read on the interrupt pipe, whose URB and buffer are locals of this test. The TRUE
    // also shows that the abort had left it pending.
    EXPECT_TRUE(IoCancelIrp(b.irp));
}

TEST_F(UsbHostTest, StalledPipeStaysHaltedUntilReset)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    // The stall applies to the next transfer; what lasts is the halt it leaves on the endpoint.
    device().failEndpoint(0x81, UsbFault::stall());
    uint8_t in[64];
    UrbBuffer read;
    BuildBulk(read.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(run(read.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(device().endpointHalted(0x81));

    // Data is ready now, so the second failure comes from the halt and not from an empty pipe. The
    // status differs as well: STALL_PID for the transfer that met the stall, ENDPOINT_HALTED for
    // the one after it.
    device().pushIn(0x81, {9});
    BuildBulk(read.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(run(read.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

    UrbBuffer reset;
    reset->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset->UrbPipeRequest.PipeHandle = pipe(0x81);
    ASSERT_EQ(run(reset.get()), STATUS_SUCCESS);
    EXPECT_FALSE(device().endpointHalted(0x81));
    auto log = hc().transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_EQ(log.size(), 1u);
    // CLEAR_FEATURE (request 1) addressed to an endpoint: feature 0 is the endpoint halt, and
    // wIndex names endpoint 0x81. The reset thus reaches the device as well as the host's side of
    // the pipe.
    EXPECT_EQ(log[0].setup, (usb::UsbSetupPacket{0x02, 1, 0, 0x81, 0}));

    BuildBulk(read.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    // The byte pushed during the halt was kept and is delivered now.
    EXPECT_EQ(run(read.get()), STATUS_SUCCESS);
    EXPECT_EQ(in[0], 9);
}

// Faults on a control request, as the caller of the URB sees them.
struct ControlFaultCase {
    const char *name;
    UsbFault fault;
    NTSTATUS status;
    USBD_STATUS usbd;
    // TransferBufferLength after the faulty request: the bytes that count as transferred, which
    // can be more than 0 even when the request failed.
    ULONG length;
};

class ControlFaultTest : public UsbHostTest, public ::testing::WithParamInterface<ControlFaultCase> {};

TEST_P(ControlFaultTest, VendorRequest)
{
    plug();
    // The normal answer, eight bytes for a vendor request read from the device (0xC0).
    // failControl() then puts the fault in front of it for one request.
    device().onControl(devices::ControlMatch::request(0xC0, 0x42),
                       [](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
                           return usb::UsbDeviceReply::ok({1, 2, 3, 4, 5, 6, 7, 8});
                       });
    device().failControl(devices::ControlMatch::request(0xC0, 0x42), GetParam().fault);
    uint8_t buffer[8] = {};
    UrbBuffer urb;
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x42, 0, 0, buffer, nullptr,
                          sizeof buffer, nullptr);
    EXPECT_EQ(run(urb.get()), GetParam().status);
    EXPECT_EQ(urb->UrbHeader.Status, GetParam().usbd);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, GetParam().length);
    // The fault was for one request: the next one is answered.
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x42, 0, 0, buffer, nullptr,
                          sizeof buffer, nullptr);
    EXPECT_EQ(run(urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 8u);
}

// With an eight-byte buffer, shortReply(3) succeeds with length 3, since short transfers are
// allowed by the flag. dataUnderrun(2) reports 2 bytes but fails. oversizeReply(4) fails as an
// overrun with the length held at 8, the size of the buffer.
INSTANTIATE_TEST_SUITE_P(
    Hub, ControlFaultTest,
    ::testing::Values(
        ControlFaultCase{"stall", UsbFault::stall(), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        ControlFaultCase{"device_gone", UsbFault::gone(1), STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0},
        ControlFaultCase{"not_responding", UsbFault::notResponding(), STATUS_DEVICE_DATA_ERROR,
                         USBD_STATUS_DEV_NOT_RESPONDING, 0},
        ControlFaultCase{"short_reply", UsbFault::shortReply(3), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 3},
        ControlFaultCase{"oversize_reply", UsbFault::oversizeReply(4), STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN, 8},
        ControlFaultCase{"data_underrun", UsbFault::dataUnderrun(2), STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, 2},
        ControlFaultCase{"custom_status", UsbFault::status(USBD_STATUS_XACT_ERROR, STATUS_IO_DEVICE_ERROR),
                         STATUS_IO_DEVICE_ERROR, USBD_STATUS_XACT_ERROR, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbHostTest, RequestThatNeverCompletesHoldsTheDefaultPipeUntilCancelled)
{
    plug();
    // Matches a vendor request to the device without data (0x40, request 0x01), the one that
    // `stuck` sends.
    device().failControl(devices::ControlMatch::request(0x40, 0x01), UsbFault::neverCompletes());
    UrbBuffer stuck, next;
    UsbBuildVendorRequest(stuck.get(), URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                          0, 0x01, 0, 0, nullptr, nullptr, 0, nullptr);
    uint8_t buffer[18];
    UsbBuildGetDescriptorRequest(next.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, 18, nullptr);
    SentRequest &a = submit(stuck.get());
    SentRequest &b = submit(next.get());
    // The default pipe handles one request at a time, so the descriptor read waits behind the
    // stuck one. Even a minute does not release either, as there is no timeout.
    machine().advanceTime(std::chrono::minutes(1));
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);
    IoCancelIrp(a.irp);
    // Cancelling frees the pipe; the queued request then needs the machine to run before it can
    // complete.
    machine().runUntilIdle();
    ASSERT_TRUE(a.done);
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(stuck->UrbHeader.Status, USBD_STATUS_CANCELED);
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
}

TEST_F(UsbHostTest, PortStatusAndDisconnect)
{
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    ULONG portStatus = 0;
    // The IOCTL writes the port's flags through the pointer passed here.
    auto status = SendInternalIoctl(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    ASSERT_TRUE(status->done);
    EXPECT_EQ(status->status, STATUS_SUCCESS);
    EXPECT_EQ(portStatus, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    uint8_t in[64];
    UrbBuffer read;
    BuildBulk(read.get(), pipe(0x81), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SentRequest &pending = submit(read.get());
    // The hub no longer gives out the PDO once the port is empty, so the pointer is kept for the
    // requests sent after the disconnect.
    PDEVICE_OBJECT pdo = pdo_;
    hc().disconnect(port_);
    ASSERT_TRUE(pending.done);
    // A read ended by unplugging reports a missing device, not a cancellation, so a driver can
    // tell the two apart.
    EXPECT_EQ(pending.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    // The PDO lives on until its removal: it answers as a gone device.
    status = SendInternalIoctl(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    // Neither connected nor enabled. The variable held both flags from the first query, so the 0
    // must have been written by the second.
    EXPECT_EQ(portStatus, 0u);
    EXPECT_EQ(run(read.get()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    SentRequest removal;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    // The removal request is what ends the life of the PDO, not the disconnect before it.
    next->MinorFunction = IRP_MN_REMOVE_DEVICE;
    IoSetCompletionRoutine(irp, RecordCompletion, &removal, TRUE, TRUE, TRUE);
    removal.irp = irp;
    IoCallDriver(pdo, irp);
    ASSERT_TRUE(removal.done);
    EXPECT_EQ(removal.status, STATUS_SUCCESS);
    // The PDO was the one device object on the driver's list, so an empty list shows that it was
    // deleted.
    EXPECT_EQ(hc().driverObject()->DeviceObject, nullptr);
}

TEST_F(UsbHostTest, CyclePortReconnectsTheDevice)
{
    std::vector<PDEVICE_OBJECT> arrived, left;
    hc().onDeviceArrived([&](PDEVICE_OBJECT p) { arrived.push_back(p); });
    hc().onDeviceLeft([&](PDEVICE_OBJECT p) { left.push_back(p); });
    plug();
    ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
    auto cycle = SendInternalIoctl(pdo_, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    ASSERT_TRUE(cycle->done);
    EXPECT_EQ(cycle->status, STATUS_SUCCESS);
    // The IOCTL completes first; disconnecting and connecting again may take further work, which
    // runs here.
    machine().runUntilIdle();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], pdo_);
    // One arrival from plug() and one from the cycle, against a single departure.
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[1], hc().pdo(port_));
    // The reconnected device gets a new PDO on the same port. pdo_ still holds the old one, so the
    // current object has to be fetched from the hub.
    EXPECT_NE(arrived[1], pdo_);
    // The bus reset unconfigured the device.
    EXPECT_EQ(device().currentConfiguration(), 0);
    // A lower bound, so further resets during a connection would not break the test.
    EXPECT_GE(device().busResets(), 2);
}

}  // namespace
}  // namespace tq58::test

namespace tq58::test {
namespace {

// Shared by the idle tests below, which set it back to 0 before they start.
int g_idleCalls = 0;
// Starts at a level the callback is not expected to run at, so the check for PASSIVE_LEVEL cannot
// pass on an untouched value.
KIRQL g_idleIrql = HIGH_LEVEL;
// Counts twice: the global shows that the callback ran, the integer behind `context` that the hub
// passed on the pointer from the record.
VOID IdleCallback(PVOID context)
{
    ++g_idleCalls;
    g_idleIrql = KeGetCurrentIrql();
    *static_cast<int *>(context) += 1;
}

TEST_F(UsbHostTest, IdleNotificationCallsBackAndWaitsForItsCancel)
{
    plug();
    g_idleCalls = 0;
    int context = 0;
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    auto idle = SendIdleNotification(pdo_, &info);
    EXPECT_EQ(idle->returned, STATUS_PENDING);
    // Calling back does not complete the request. It stays with the hub, which is why it is still
    // pending after the callback has run.
    machine().runUntilIdle();
    EXPECT_EQ(g_idleCalls, 1);
    EXPECT_EQ(context, 1);
    EXPECT_EQ(g_idleIrql, PASSIVE_LEVEL);
    EXPECT_FALSE(idle->done);
    // One at a time.
    auto second = SendIdleNotification(pdo_, &info);
    // The hub holds one idle request per device. The second is refused at once and the first is
    // not disturbed, as its cancellation below shows.
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);
    IoCancelIrp(idle->irp);
    ASSERT_TRUE(idle->done);
    EXPECT_EQ(idle->status, STATUS_CANCELLED);
    // Sent after the first request is gone, so the missing record is what gets refused and not a
    // second request.
    auto missing = SendIdleNotification(pdo_, nullptr);
    EXPECT_EQ(missing->status, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbHostTest, IdleNotificationReadsItsRecordFromType3InputBufferOnly)
{
    plug();
    g_idleCalls = 0;
    int context = 0;
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    // Argument1 is not where the hub looks for the record.
    auto misplaced = SendInternalIoctl(pdo_, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info);
    // SendInternalIoctl() passes the record as Argument1, SendIdleNotification() as
    // Type3InputBuffer. The record itself is valid, so the refusal comes from its place alone.
    ASSERT_TRUE(misplaced->done);
    EXPECT_EQ(misplaced->status, STATUS_INVALID_PARAMETER);
    machine().runUntilIdle();
    EXPECT_EQ(g_idleCalls, 0);
    // Here the record is in the right place but has no function to call, which is refused just the
    // same.
    USB_IDLE_CALLBACK_INFO noCallback{nullptr, &context};
    auto empty = SendIdleNotification(pdo_, &noCallback);
    ASSERT_TRUE(empty->done);
    EXPECT_EQ(empty->status, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbHostTest, WaitWakeCompletesWhenTheDeviceWakes)
{
    plug();
    auto sendWaitWake = [&] {
        // The completion routine writes through this pointer whenever the IRP ends, possibly long
        // after the lambda has returned, so the record lives on the heap and its owner is handed
        // to the caller.
        auto sent = std::make_unique<SentRequest>();
        PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_WAIT_WAKE;
        next->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
        IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
        sent->irp = irp;
        sent->returned = IoCallDriver(pdo_, irp);
        return sent;
    };
    auto wake = sendWaitWake();
    EXPECT_EQ(wake->returned, STATUS_PENDING);
    EXPECT_FALSE(wake->done);
    // Returns true when a waiting request was there to complete, and completes it within the call.
    EXPECT_TRUE(hc().signalWake(port_));
    ASSERT_TRUE(wake->done);
    EXPECT_EQ(wake->status, STATUS_SUCCESS);
    // The first signal used up the request. One wait covers one wake-up, so a driver has to send
    // another to hear of the next.
    EXPECT_FALSE(hc().signalWake(port_));

    // A fresh request can be sent after the wake-up; this one ends by cancellation, again within
    // the call.
    auto cancelled = sendWaitWake();
    IoCancelIrp(cancelled->irp);
    ASSERT_TRUE(cancelled->done);
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace tq58::test
