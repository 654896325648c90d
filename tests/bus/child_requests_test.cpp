// A child's USB requests as its function driver sends them, straight to the
// child device: the child's own view of its function (descriptors,
// configuration, selection and pipes), the URBs it refuses, chains, the
// custom IOCTLs, and the MCPC ownership that per-mode children share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "usb_test_support.h"

namespace tq58::test {
namespace {

using devices::HandsetOptions;
using devices::HandsetShape;

// The two URB statuses these tests expect beside the IRP status. The first comes with
// STATUS_NOT_SUPPORTED for a refused chain and with STATUS_DEVICE_BUSY for a refused ownership
// request, the second with STATUS_INVALID_PARAMETER for a bad selection. The literals do not fit a
// signed 32-bit value, so the cast gives them the signed type of the URB's status field before
// they are compared.
constexpr USBD_STATUS kRefused = static_cast<USBD_STATUS>(0x80000500);
constexpr USBD_STATUS kBadParameter = static_cast<USBD_STATUS>(0x80000300);

// The index-th interface entry of a SELECT_CONFIGURATION URB.
PUSBD_INTERFACE_INFORMATION entryAt(PURB urb, size_t index)
{
    auto *cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    // Entries vary in size with their pipe count, so the walk adds up the Length fields in front
    // of the wanted one. If entry 0 has no pipes its Length is 24, and entry 1 starts 24 bytes
    // further on. There is no bounds check: the index must name an existing entry, and the lengths
    // before it must still be intact.
    for (size_t i = 0; i < index; ++i)
        cursor += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor)->Length;
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
}

// The tests here share one path: plug a device model, find a child's device object by a part of
// its device ID, build a URB, and hand it to submit(), which goes through send(). Results come
// back in two places, the IRP status as the return value and the URB's own fields, and many tests
// check both.
class ChildRequestTest : public BusPnpTest {
protected:
    // Only the bus driver's package: the children have no function driver,
    // and the test speaks for it.
    void plugHandset(HandsetOptions options = {})
    {
        // The fixture keeps a reference to the model it plugs in, so a test can later inject
        // faults into it or read the data and requests it received. The port number goes with it,
        // to filter the controller's transfer log and to unplug.
        handset_ = std::make_shared<devices::HandsetDevice>(options);
        port_ = plugModel(handset_);
    }

    PDEVICE_OBJECT child(const std::u16string &deviceIdPart)
    {
        // The parent path keeps other devices of the tree out of the search. The ID is compared by
        // case, so a caller writes "Mi_02" as the bus driver does and not "MI_02", and the first
        // device that contains the part is returned.
        for (const sim::PnpDeviceInfo &info : pnp().devices()) {
            if (info.parentInstancePath == kBusInstancePath && info.deviceId.find(deviceIdPart) != std::u16string::npos)
                return info.pdo;
        }
        // A non-fatal failure, because this method returns a value and a fatal assertion needs a
        // void function. The test goes on with a null device after it. The narrowing copy of the
        // ID part is enough for the ASCII text used here.
        ADD_FAILURE() << "no child " << std::string(deviceIdPart.begin(), deviceIdPart.end());
        return nullptr;
    }

    // Sends an internal IOCTL from a thread of its own, as a function
    // driver at PASSIVE_LEVEL would, and runs until it completed.
    std::unique_ptr<SentRequest> send(PDEVICE_OBJECT device, ULONG code,
                                      const std::function<void(PIO_STACK_LOCATION)> &setup)
    {
        std::unique_ptr<SentRequest> sent;
        machine().spawnThread("function driver", [&] { sent = SendInternalIoctl(device, code, setup); });
        // The pointer is tested first because the new thread fills it only when SendInternalIoctl
        // returns. A request that came back pending then has a pointer but is not done yet, so
        // both conditions are needed before the status means anything.
        EXPECT_TRUE(machine().runUntil([&] { return sent && sent->done; }, std::chrono::seconds(10)));
        return sent;
    }

    NTSTATUS submit(PDEVICE_OBJECT device, PURB urb)
    {
        // This IOCTL takes its URB through the first stack argument, not through a buffer. The
        // value returned is the IRP's status; the USB status stays in the URB's header, where the
        // caller reads it afterwards.
        auto sent = send(device, IOCTL_INTERNAL_USB_SUBMIT_URB,
                         [urb](PIO_STACK_LOCATION next) { next->Parameters.Others.Argument1 = urb; });
        return sent ? sent->status : STATUS_UNSUCCESSFUL;
    }

    std::vector<uint8_t> getDescriptor(PDEVICE_OBJECT device, UCHAR type, ULONG length, NTSTATUS *status)
    {
        UrbBuffer urb;
        std::vector<uint8_t> buffer(length);
        UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                     buffer.data(), nullptr, length, nullptr);
        *status = submit(device, urb.get());
        // The length field of the URB is both input and output: it goes in as the room available
        // and comes back as the bytes delivered. Trimming to it makes the vector's size the length
        // of the answer, so asking for 64 bytes of an 18-byte device descriptor returns 18.
        buffer.resize(urb->UrbControlDescriptorRequest.TransferBufferLength);
        return buffer;
    }

    // A SELECT_CONFIGURATION of every interface (setting 0) of a
    // configuration descriptor, as the framework builds it.
    std::unique_ptr<UrbBuffer> selectionFor(std::vector<uint8_t> &configuration)
    {
        std::vector<std::pair<uint8_t, uint8_t>> interfaces; // number, endpoints
        // Every USB descriptor starts with its length and its type, so the length leads to the
        // next one. A length below 2 ends the walk; with a length of 0 it would stay in place
        // forever.
        for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
            // Byte 3 of an interface descriptor is its alternate setting, byte 2 its number and
            // byte 4 its endpoint count. Skipping the other settings leaves one entry for an
            // interface that has several.
            if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 3] == 0)
                interfaces.emplace_back(configuration[at + 2], configuration[at + 4]);
        }
        // The 64-bit layout: 40 bytes come before the first entry, an entry without pipes takes
        // 24, and a pipe adds 24 more. One interface without endpoints and one with two give 40 +
        // 24 + 72 = 136.
        size_t size = 40;
        for (auto &entry : interfaces)
            size += 24 + 24 * entry.second;
        // The buffer is 64 bytes larger than the Length the URB declares, so a reader must go by
        // Length and not by the allocation. The URB also stores a pointer into the caller's
        // vector, so that vector has to live, unresized, until the request has completed.
        auto urb = std::make_unique<UrbBuffer>(size + 64);
        (*urb)->UrbHeader.Length = static_cast<USHORT>(size);
        (*urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        (*urb)->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
        auto *cursor = reinterpret_cast<PUCHAR>(&(*urb)->UrbSelectConfiguration.Interface);
        for (auto &entry : interfaces) {
            auto *information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            // Length has to cover the entry's pipes as well as its head, because the cursor below
            // and entryAt() both step by it. Two pipes give 24 + 48 = 72.
            information->Length = static_cast<USHORT>(24 + 24 * entry.second);
            information->InterfaceNumber = entry.first;
            information->NumberOfPipes = entry.second;
            for (ULONG pipe = 0; pipe < entry.second; ++pipe)
                information->Pipes[pipe].MaximumTransferSize = 4096;
            cursor += information->Length;
        }
        return urb;
    }

    std::vector<uint8_t> childConfiguration(PDEVICE_OBJECT device)
    {
        NTSTATUS status;
        // A request of 1024 bytes stands for "the whole descriptor", since getDescriptor() trims
        // the answer. A test that needs to know nothing was cut off compares the size with
        // wTotalLength.
        std::vector<uint8_t> bytes = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return bytes;
    }

    NTSTATUS vendorRequest(PDEVICE_OBJECT device, UCHAR request, USHORT value, USBD_STATUS *usbd = nullptr)
    {
        // Sends a vendor request that carries no data. The URB lives only in this call, so a
        // caller who wants its USB status passes usbd and gets a copy taken after completion; the
        // return value is the IRP's status alone.
        UrbBuffer urb;
        urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        urb->UrbHeader.Function = URB_FUNCTION_VENDOR_INTERFACE;
        urb->UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
        urb->UrbControlVendorClassRequest.Request = request;
        urb->UrbControlVendorClassRequest.Value = value;
        urb->UrbControlVendorClassRequest.Index = 0;
        NTSTATUS status = submit(device, urb.get());
        if (usbd)
            *usbd = urb->UrbHeader.Status;
        return status;
    }

    // Set only by plugHandset(). Tests that plug a ScriptableDevice leave it null and must not use
    // it.
    std::shared_ptr<devices::HandsetDevice> handset_;
    uint32_t port_ = 0;
};

// Interfaces 2 and 3 of the default handset: the configuration header, both
// interfaces with their descriptors, no association, two interfaces.
TEST_F(ChildRequestTest, ChildSeesOnlyItsFunctionsInterfaces)
{
    installPackages();
    plugHandset();
    std::vector<uint8_t> bytes = childConfiguration(child(u"Mi_02"));
    // The configuration header is 9 bytes long, and the structure pointer below reads all of it,
    // so a shorter answer has to end the test here.
    ASSERT_GE(bytes.size(), 9u);
    auto *descriptor = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(bytes.data());
    EXPECT_EQ(descriptor->bNumInterfaces, 2);
    // The child's copy must be consistent in itself: its total length is that of the reduced
    // descriptor, not the one the composite device reports.
    EXPECT_EQ(descriptor->wTotalLength, bytes.size());
    EXPECT_EQ(descriptor->bConfigurationValue, 1);
    std::vector<uint8_t> interfaces;
    // The walk goes by the descriptors' own lengths. The fatal check on the length inside the loop
    // also keeps a zero length from looping forever.
    for (size_t at = 0; at + 2 <= bytes.size(); at += bytes[at]) {
        ASSERT_GE(bytes[at], 2);
        EXPECT_NE(bytes[at + 1], 0x0B) << "an interface association at " << at;
        if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            interfaces.push_back(bytes[at + 2]);
    }
    EXPECT_EQ(interfaces, (std::vector<uint8_t>{2, 3}));

    // The modem's function comes after an association that the child does
    // not see either.
    std::vector<uint8_t> modem = childConfiguration(child(u"Mi_00"));
    // Nine bytes of header and nine of an interface descriptor. Byte 10 is then the type of
    // whatever follows the header, and it has to be an interface, not the association that stands
    // there on the device.
    ASSERT_GE(modem.size(), 18u);
    EXPECT_EQ(modem[9 + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
    EXPECT_EQ(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(modem.data())->bNumInterfaces, 2);
}

// The same descriptor is read with too much room and with too little. With 64 bytes the answer is
// the full 18, whose last byte is the configuration count; with 8 bytes it succeeds too and holds
// the first 8 bytes of the same data.
TEST_F(ChildRequestTest, DeviceDescriptorHasOneConfigurationAndFitsTheBuffer)
{
    installPackages();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_04");
    NTSTATUS status;
    std::vector<uint8_t> whole = getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 64, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(whole.size(), 18u);
    EXPECT_EQ(whole[17], 1);
    std::vector<uint8_t> head = getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 8, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(head, std::vector<uint8_t>(whole.begin(), whole.begin() + 8));
}

// The transfer buffer described only by an MDL: the answer goes through the
// MDL's mapping and never past its byte count.
TEST_F(ChildRequestTest, DescriptorIntoAnMdlStopsAtItsByteCount)
{
    installPackages();
    plugHandset();
    std::vector<uint8_t> buffer(64, 0xEE);
    // The MDL describes only the first 8 bytes of the 64-byte buffer, while the URB below asks for
    // 64 and gives no plain pointer. The MDL's byte count is therefore the tighter limit, and the
    // 0xEE fill shows any write beyond it.
    PMDL mdl = IoAllocateMdl(buffer.data(), 8, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    UrbBuffer urb;
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, nullptr, mdl, 64, nullptr);
    EXPECT_EQ(submit(child(u"Mi_04"), urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 8u);
    // The first byte is the descriptor's own length, 18, which shows that real data arrived
    // through the mapping. Byte 8 is the first one outside the MDL and must still hold the fill.
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(buffer[8], 0xEE);
    IoFreeMdl(mdl);
}

// The child selects its own configuration through the bus driver and moves
// bulk data on the pipes it got back.
TEST_F(ChildRequestTest, ChildSelectsItsFunctionAndMovesBulkData)
{
    installPackages();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    UrbBuffer get;
    // A start value that is neither of the expected answers, so a request that succeeds without
    // writing the byte is noticed.
    UCHAR value = 0xAA;
    get->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    get->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    get->UrbControlGetConfigurationRequest.TransferBuffer = &value;
    get->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(submit(device, get.get()), STATUS_SUCCESS);
    // Before the child has selected anything its configuration reads as 0, the USB value for an
    // unconfigured device, whatever state the composite device is in.
    EXPECT_EQ(value, 0);

    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    // Cleared just before the selection, so that the count of cleared halts below belongs to this
    // selection: interface 3 has two pipes, which makes two requests.
    controller().clearTransferLog();
    ASSERT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    EXPECT_EQ((*select)->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE((*select)->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // Entry 0 is interface 2 and entry 1 is interface 3, the order of the child's descriptor. The
    // bus driver fills in the pipe handles in place, so the same URB is read again after it
    // completed.
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    ASSERT_EQ(data->InterfaceNumber, 3);
    ASSERT_EQ(data->NumberOfPipes, 2u);
    // Each pipe's halt is cleared on the composite device.
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), 2u);

    // The URB is used a second time. Its length is written back at completion and has to be set
    // again, and the byte is reset so that the 1 can only come from this request. It matches the
    // bConfigurationValue of the child's descriptor.
    value = 0;
    get->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(submit(device, get.get()), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    // The order of the two pipes is not relied on; the direction bit of the endpoint address
    // decides which is which.
    const USBD_PIPE_INFORMATION *in = &data->Pipes[0];
    const USBD_PIPE_INFORMATION *out = &data->Pipes[1];
    if (!USB_ENDPOINT_DIRECTION_IN(in->EndpointAddress))
        std::swap(in, out);
    std::vector<uint8_t> message = {'p', 'i', 'n', 'g'};
    UrbBuffer write;
    UsbBuildInterruptOrBulkTransferRequest(write.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out->PipeHandle,
                                           message.data(), nullptr, message.size(), 0, nullptr);
    EXPECT_EQ(submit(device, write.get()), STATUS_SUCCESS);
    // The read offers 64 bytes for a message of 4, which is a short transfer. The short-transfer
    // flag makes that a success, and the length written back then trims the buffer so it can be
    // compared with what was sent.
    std::vector<uint8_t> received(64);
    UrbBuffer read;
    UsbBuildInterruptOrBulkTransferRequest(read.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in->PipeHandle,
                                           received.data(), nullptr, received.size(),
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(submit(device, read.get()), STATUS_SUCCESS);
    received.resize(read->UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ(received, message);
    // The echo alone does not show which endpoint was used, so the model's own record is checked
    // for the same four bytes.
    EXPECT_EQ(handset_->received(handset_->layout().highSpeedOut), message);
    // The child's copy of its selection goes with the bus device.
    unplugAndExpectNothingLeft(port_);
}

struct BadSelection {
    const char *name;
    // Changes one thing in a selection that is otherwise valid, so that the refusal can be put
    // down to that change.
    std::function<void(PURB)> spoil;
    USBD_STATUS usbd;
};

class ChildBadSelectionTest : public ChildRequestTest, public ::testing::WithParamInterface<BadSelection> {};

// Each malformed selection gets its URB status and STATUS_INVALID_PARAMETER,
// and the composite device sees no selection.
TEST_P(ChildBadSelectionTest, IsRefused)
{
    installPackages();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    // Applied after the URB is complete, because entryAt() needs sound lengths to find an entry.
    // The URB's descriptor pointer leads into the local vector, so a case that changes the
    // descriptor changes that vector.
    GetParam().spoil(select->get());
    controller().clearTransferLog();
    EXPECT_EQ(submit(device, select->get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((*select)->UrbHeader.Status, GetParam().usbd);
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
}

// The child used here owns interfaces 2 and 3 in configuration 1. Configuration value 2 and
// interface 4 are therefore not its own, and no setting 5 exists. The last two cases break the
// entry lengths: 200 runs past the declared end of the URB, and 2 is less than the 24 bytes of an
// entry without pipes.
INSTANTIATE_TEST_SUITE_P(
    Selections, ChildBadSelectionTest,
    ::testing::Values(
        BadSelection{"OtherConfigurationValue",
                     [](PURB urb) { urb->UrbSelectConfiguration.ConfigurationDescriptor->bConfigurationValue = 2; },
                     kBadParameter},
        BadSelection{"AnotherFunctionsInterface", [](PURB urb) { entryAt(urb, 0)->InterfaceNumber = 4; },
                     kBadParameter},
        BadSelection{"MissingAlternateSetting", [](PURB urb) { entryAt(urb, 1)->AlternateSetting = 5; },
                     kBadParameter},
        BadSelection{"EntryBeyondTheUrb", [](PURB urb) { entryAt(urb, 1)->Length = 200; }, kBadParameter},
        BadSelection{"EntryShorterThanItsHeader", [](PURB urb) { entryAt(urb, 0)->Length = 2; }, kBadParameter}),
    [](const ::testing::TestParamInfo<BadSelection> &info) { return std::string(info.param.name); });

// An entry that claims more pipes than its Length holds: only the pipes
// inside the entry are read (the sanitizer build catches a read past it).
TEST_F(ChildRequestTest, PipesBeyondAnEntrysLengthAreNotRead)
{
    installPackages();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_04");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    // The entry claims two pipes but its Length is 24 + 24, room for one. The URB's Length is cut
    // to match, 40 + 24 + 48 = 112, so the entry ends exactly where the URB does and a second pipe
    // would lie outside both.
    data->NumberOfPipes = 2;
    data->Length = 24 + 24;
    (*select)->UrbHeader.Length = static_cast<USHORT>(40 + 24 + 48);
    EXPECT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    EXPECT_EQ(data->Length, 48);
    // One cleared halt means that one pipe was opened, although the entry named two. The transfer
    // log is not cleared in this test, so no other halt may have been cleared before either.
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT).size(), 1u);
}

// A case gets a valid descriptor request as the head of the chain and an unfilled second URB. The
// head alone would be answered, so what the case links behind it is the cause of the refusal.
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
    installPackages();
    plugHandset();
    std::vector<uint8_t> buffer(18);
    UrbBuffer top;
    UrbBuffer second;
    UsbBuildGetDescriptorRequest(top.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer.data(), nullptr, 18, nullptr);
    GetParam().link(top.get(), second.get());
    controller().clearTransferLog();
    EXPECT_EQ(submit(child(u"Mi_02"), top.get()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(top->UrbHeader.Status, kRefused);
    // The request went in with a length of 18. A caller that looks only at the length must not
    // take the untouched buffer for data.
    EXPECT_EQ(top->UrbControlDescriptorRequest.TransferBufferLength, 0u);
    EXPECT_TRUE(controller().transferLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ChildUrbChainTest,
    ::testing::Values(ChainCase{"SelectInterfaceMember",
                                [](PURB top, PURB second) {
                                    // 80 bytes is the full size of a SELECT_INTERFACE URB with one
                                    // pipe: 24 of header, 8 of configuration handle and 48 of
                                    // interface entry. The length is in order, so the function
                                    // itself is what the chain may not contain.
                                    second->UrbHeader.Length = 80;
                                    second->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"SelfLinked", [](PURB top, PURB) { top->UrbControlDescriptorRequest.UrbLink = top; }},
                      ChainCase{"ShortMember",
                                [](PURB top, PURB second) {
                                    // A bulk transfer may stand in a chain, but 24 bytes cover
                                    // just the common URB header. The link field of a bulk URB
                                    // lies behind that, so the walk cannot read it within the
                                    // declared length.
                                    second->UrbHeader.Length = 24;
                                    second->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"MemberWithoutLength",
                                [](PURB top, PURB second) {
                                    // The function is one that chains allow, but no Length is set,
                                    // so the member does not claim even its own header.
                                    second->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"ReservedFunctionMember",
                                [](PURB top, PURB second) {
                                    // The length fits this function, which has no link field. A
                                    // chain walk would have nowhere to go on from it.
                                    second->UrbHeader.Length = 24;
                                    second->UrbHeader.Function = URB_FUNCTION_RESERVED_0X0016;
                                    top->UrbControlDescriptorRequest.UrbLink = second;
                                }},
                      ChainCase{"LoopOfTwo",
                                [](PURB top, PURB second) {
                                    // Both members have a proper function and full length, so the
                                    // loop is the only thing wrong. The walk has to end although
                                    // it never meets a null link.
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
    installPackages();
    plugHandset();
    // UrbBuffer is avoided on purpose: three 64-bit words give 24 aligned bytes and nothing behind
    // them, so reading a link field would leave the allocation.
    std::vector<uint64_t> storage(3, 0); // exactly 24 bytes
    auto *urb = reinterpret_cast<PURB>(storage.data());
    urb->UrbHeader.Length = 24;
    urb->UrbHeader.Function = URB_FUNCTION_RESERVE_0X001D;
    NTSTATUS status = submit(child(u"Mi_02"), urb);
    // What the hub answers is left open. The test only rules out the pair of statuses that a
    // refused chain gets.
    EXPECT_NE(status, STATUS_NOT_SUPPORTED);
    EXPECT_NE(urb->UrbHeader.Status, kRefused);
}

// Function 0x2A is not in the table: the hub answers it, the child does not
// even preset its status.
TEST_F(ChildRequestTest, UnknownFunctionGoesToTheHubUntouched)
{
    installPackages();
    plugHandset();
    UrbBuffer urb;
    urb->UrbHeader.Length = sizeof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR;
    // A marker that neither a pending nor a successful request would have. A child that prepared
    // the URB as its own would overwrite it with the pending status, which the check below rules
    // out.
    urb->UrbHeader.Status = 0x1234;
    submit(child(u"Mi_02"), urb.get());
    EXPECT_NE(urb->UrbHeader.Status, USBD_STATUS_PENDING);
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR).size(), 1u);
}

// The same URB is sent twice with only the descriptor type changed. A configuration descriptor is
// refused before anything reaches the controller, since the child's view of it is made by the bus
// driver. For a string only the forwarding is checked; the device's own answer is ignored.
TEST_F(ChildRequestTest, SetDescriptorOfTheConfigurationIsRefusedAndOfAStringForwarded)
{
    installPackages();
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

// The custom code is METHOD_NEITHER: the buffer is the IRP's UserBuffer.
TEST_F(ChildRequestTest, FullConfigurationDescriptorFillsWhatFits)
{
    installPackages();
    plugHandset();
    std::vector<uint8_t> buffer(9, 0);
    // Without a buffer: STATUS_INVALID_PARAMETER.
    auto sent = send(child(u"Mi_02"), 0x22280B, [&](PIO_STACK_LOCATION next) {
        // The setup function sees only the stack location, which has room for the output length
        // but not for the user buffer. The request therefore offers 9 bytes and no place to put
        // them.
        next->Parameters.DeviceIoControl.OutputBufferLength = 9;
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, STATUS_INVALID_PARAMETER);
    // With one: the IRP is built by hand, for its UserBuffer.
    std::unique_ptr<SentRequest> again;
    machine().spawnThread("function driver", [&] {
        PDEVICE_OBJECT device = child(u"Mi_02");
        // The record has to exist before the IRP is sent, because the completion routine gets it
        // as its context and may run inside IoCallDriver.
        again = std::make_unique<SentRequest>();
        // StackSize gives the IRP one stack location for the child and for each driver below it.
        // The sender has none of its own and fills the next one directly.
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
    // The first 9 bytes are the configuration header as the device has it, with the total length
    // and interface count of the whole device. The ordinary descriptor request returns the child's
    // reduced header instead.
    std::vector<uint8_t> whole = handset_->configurations()[0];
    EXPECT_EQ(buffer, std::vector<uint8_t>(whole.begin(), whole.begin() + 9));
}

// Per-mode MCPC children share one interface, one owner at a time.
class McpcOwnershipTest : public ChildRequestTest {
protected:
    void SetUp() override
    {
        ChildRequestTest::SetUp();
        // The value has to be in the driver's package before the handset is plugged in below,
        // because the two children that share link 00 are looked up right after. 0x00010001 marks
        // a DWORD value in an INF.
        installPackagesWithBusValues({"HKR,,EnableChildPerTAMode,0x00010001,1"});
        HandsetOptions options;
        options.shape = HandsetShape::Mcpc;
        plugHandset(options);
        first_ = child(u"Link_00&Mode_01");
        second_ = child(u"Link_00&Mode_02");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // devices without checking them.
        ASSERT_NE(first_, nullptr);
        ASSERT_NE(second_, nullptr);
    }

    // A Plug and Play request to a child, as the manager sends it (the
    // test's children have no function driver of their own).
    NTSTATUS sendPnp(PDEVICE_OBJECT device, UCHAR minor)
    {
        std::unique_ptr<SentRequest> sent;
        machine().spawnThread("pnp", [&] {
            sent = std::make_unique<SentRequest>();
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            // Plug and Play requests start with this status, and a driver that does not handle one
            // leaves it unchanged. STATUS_SUCCESS at the end therefore means that the child itself
            // answered.
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = minor;
            IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
            sent->irp = irp;
            sent->returned = IoCallDriver(device, irp);
        });
        EXPECT_TRUE(machine().runUntil([&] { return sent && sent->done; }, std::chrono::seconds(5)));
        return sent ? sent->status : STATUS_UNSUCCESSFUL;
    }

    NTSTATUS selectOwnConfiguration(PDEVICE_OBJECT device)
    {
        // The configuration is kept in a local variable because the selection URB points into it
        // until submit() returns.
        std::vector<uint8_t> configuration = childConfiguration(device);
        auto select = selectionFor(configuration);
        return submit(device, select->get());
    }

    PDEVICE_OBJECT first_ = nullptr;
    PDEVICE_OBJECT second_ = nullptr;
};

// The activation a function driver sends during its start: its child is
// started by then, so after the child's selection the activation goes to the
// handset without an owner; an unstarted child's selection does not allow it.
TEST_F(McpcOwnershipTest, ActivationAfterAStartedChildsSelectionIsAllowed)
{
    // The second child selects without having been started, and its activation is refused as busy.
    // The first one is started, selects, and gets the same request through. The handset counts one
    // request, so the refused one was stopped in the bus driver.
    EXPECT_EQ(selectOwnConfiguration(second_), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x62, 0), STATUS_DEVICE_BUSY);
    ASSERT_EQ(sendPnp(first_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(selectOwnConfiguration(first_), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(first_, 0x62, 0), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);
    // Ends the start that the test made by hand, as the Plug and Play manager would.
    EXPECT_EQ(sendPnp(first_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

// The first child's mode request makes it the owner and is the handset's request number 1. Three
// requests and a selection from the second child are then refused and leave the count at 1. The
// first child's 0x63 frees the interface and the second child's mode request now succeeds, which
// makes 3.
TEST_F(McpcOwnershipTest, OwnerKeepsTheInterfaceUntilItDeactivates)
{
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);
    for (UCHAR request : {UCHAR{0x60}, UCHAR{0x62}, UCHAR{0x63}}) {
        USBD_STATUS usbd = 0;
        // The second child is refused whatever it asks for, even the 0x63 that would release the
        // interface: only the owner can give it up.
        EXPECT_EQ(vendorRequest(second_, request, 2, &usbd), STATUS_DEVICE_BUSY) << int(request);
        EXPECT_EQ(usbd, kRefused);
    }
    std::vector<uint8_t> configuration = childConfiguration(second_);
    auto select = selectionFor(configuration);
    EXPECT_EQ(submit(second_, select->get()), STATUS_DEVICE_BUSY);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);

    EXPECT_EQ(vendorRequest(first_, 0x63, 0), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 3u);
    unplugAndExpectNothingLeft(port_);
}

// With no owner, 0x63 has nothing to release, and 0x62 comes from a child that has neither started
// nor selected, so both are busy. Mode 0 passes without taking ownership, which the second child's
// success shows. The handset sees two requests, the two that were allowed.
TEST_F(McpcOwnershipTest, DeactivateWithoutOwnerIsRefusedAndActivateNeedsAStartedSelection)
{
    EXPECT_EQ(vendorRequest(first_, 0x63, 0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(vendorRequest(first_, 0x62, 0), STATUS_DEVICE_BUSY);
    // Dropping a mode claims nothing.
    EXPECT_EQ(vendorRequest(first_, 0x60, 0), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 2u);
}

// An owner that goes away (here: its unconfigure) frees the interface.
TEST_F(McpcOwnershipTest, OwnerThatUnconfiguresGivesTheInterfaceUp)
{
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    // A SELECT_CONFIGURATION that carries no configuration descriptor is the USB stack's way to
    // unconfigure. The first child sends no 0x63 here, so the second child's success shows that
    // the unconfigure alone released the interface.
    UrbBuffer unconfigure;
    unconfigure->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    unconfigure->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(submit(first_, unconfigure.get()), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// The serialised queue: one request of all children in flight, the others
// waiting in order; bulk transfers are not held.
class SerializedQueueTest : public ChildRequestTest {
protected:
    // Everything one request needs while it is under way. The IRP refers to the URB and the URB to
    // the buffer, so an object of this type has to stay in place until its request is done.
    struct StringRequest {
        UrbBuffer urb;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(255);
        std::unique_ptr<SentRequest> sent;
    };

    void startStringRequest(PDEVICE_OBJECT device, StringRequest &request)
    {
        UsbBuildGetDescriptorRequest(request.urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_STRING_DESCRIPTOR_TYPE, 0, 0, request.buffer.data(), nullptr, 255, nullptr);
        machine().spawnThread("function driver", [&, device] {
            request.sent = SendInternalIoctl(device, IOCTL_INTERNAL_USB_SUBMIT_URB, request.urb.get());
        });
        // Waits until the call has returned, not until the request has completed. The request is
        // then in flight or waiting in the queue, and a test that starts several one after another
        // knows their order.
        machine().runUntil([&] { return request.sent != nullptr; }, std::chrono::seconds(1));
    }

    void abortWithoutPipe(PDEVICE_OBJECT device)
    {
        // No pipe handle is set, which makes the abort one for the child as a whole. submit()
        // waits for it, so the caller goes on only after the abort itself has completed.
        UrbBuffer abort;
        abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        EXPECT_EQ(submit(device, abort.get()), STATUS_SUCCESS);
    }
};

TEST_F(SerializedQueueTest, SecondChildWaitsForTheFirstRequest)
{
    installPackages();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(10));
    StringRequest first;
    StringRequest second;
    startStringRequest(child(u"Mi_02"), first);
    startStringRequest(child(u"Mi_04"), second);
    // Waiting for the second request is enough, because the queue lets it start only when the
    // first has finished.
    ASSERT_TRUE(machine().runUntil([&] { return second.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(first.sent->status, STATUS_SUCCESS);
    EXPECT_EQ(second.sent->status, STATUS_SUCCESS);
    // With a latency of 10 ms, two requests sent side by side would end at nearly the same time. A
    // gap of at least one latency shows that the second was not sent until the first was done.
    EXPECT_GE(second.sent->completedAt - first.sent->completedAt, std::chrono::milliseconds(10));
}

// ABORT_PIPE without a pipe ends the sending child's waiting requests with
// STATUS_CANCELLED; another child's request behind them still runs.
TEST_F(SerializedQueueTest, AbortWithoutPipeCancelsOnlyTheChildsWaitingRequests)
{
    installPackages();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(10));
    PDEVICE_OBJECT a = child(u"Mi_02");
    PDEVICE_OBJECT b = child(u"Mi_04");
    StringRequest inFlight;
    StringRequest waitingOfB;
    StringRequest waitingOfA;
    // The queue now holds a request of A in flight, then one of B, then one of A. Aborting for B
    // must take out the middle one and leave its neighbours alone, so a cancellation by position
    // or of the whole queue would show.
    startStringRequest(a, inFlight);
    startStringRequest(b, waitingOfB);
    startStringRequest(a, waitingOfA);
    abortWithoutPipe(b);
    ASSERT_TRUE(machine().runUntil([&] { return inFlight.sent->done && waitingOfB.sent->done && waitingOfA.sent->done; },
                                   std::chrono::seconds(5)));
    EXPECT_EQ(waitingOfB.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(waitingOfA.sent->status, STATUS_SUCCESS);
    EXPECT_EQ(inFlight.sent->status, STATUS_SUCCESS);

    // A cancelled waiting request does not hold up the ones behind it.
    StringRequest current;
    StringRequest cancelled;
    StringRequest behind;
    startStringRequest(a, current);
    startStringRequest(b, cancelled);
    startStringRequest(a, behind);
    // Here the middle request is cancelled through its IRP and not by an abort. The queue has to
    // step over it to reach the last one, whose completion is what the test waits for.
    IoCancelIrp(cancelled.sent->irp);
    ASSERT_TRUE(machine().runUntil([&] { return behind.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(cancelled.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(behind.sent->status, STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

struct IoctlCase {
    const char *name;
    ULONG code;
    NTSTATUS status;      // what the child's function driver sees
    ULONG hubIoctl;       // what reaches the hub, 0 for nothing
};

class ChildIoctlTest : public ChildRequestTest, public ::testing::WithParamInterface<IoctlCase> {};

// The refused codes and the port reset never reach the hub; the hub
// queries and unknown codes go to it unchanged.
TEST_P(ChildIoctlTest, IsAnsweredOrPassedOn)
{
    installPackages();
    plugHandset();
    ULONG portStatus = 0;
    controller().clearTransferLog();
    // The hub queries write their answer through this pointer, so it has to lead to real storage
    // even though the value is not looked at. The other codes get the same argument and ignore it.
    auto sent = send(child(u"Mi_02"), GetParam().code,
                     [&](PIO_STACK_LOCATION next) { next->Parameters.Others.Argument1 = &portStatus; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, GetParam().status);
    std::vector<ULONG> ioctls;
    // Records without an IOCTL code are ordinary URB transfers and are left out. The whole list is
    // compared, so a code that reached the hub twice would fail as well.
    for (const usb::UsbTransferRecord &record : controller().transferLog())
        if (record.ioctl != 0)
            ioctls.push_back(record.ioctl);
    EXPECT_EQ(ioctls, GetParam().hubIoctl != 0 ? std::vector<ULONG>{GetParam().hubIoctl} : std::vector<ULONG>{});
}

// A last value of 0 means the child answers by itself; otherwise it repeats the case's own code,
// which must arrive unchanged. 0x4000 lies in the access bits of a control code, bits 14 and 15:
// the function number is still that of the port status query, but the code as a whole differs and
// the hub rejects it.
INSTANTIATE_TEST_SUITE_P(
    Codes, ChildIoctlTest,
    ::testing::Values(IoctlCase{"ResetPort", IOCTL_INTERNAL_USB_RESET_PORT, STATUS_SUCCESS, 0},
                      IoctlCase{"EnablePort", IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_INVALID_PARAMETER, 0},
                      IoctlCase{"CyclePort", IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_INVALID_PARAMETER, 0},
                      IoctlCase{"Reserved0F", 0x22280F, STATUS_INVALID_PARAMETER, 0},
                      IoctlCase{"Reserved13", 0x222813, STATUS_INVALID_PARAMETER, 0},
                      IoctlCase{"Reserved17", 0x222817, STATUS_INVALID_PARAMETER, 0},
                      IoctlCase{"PortStatus", IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_SUCCESS,
                                IOCTL_INTERNAL_USB_GET_PORT_STATUS},
                      IoctlCase{"HubCount", IOCTL_INTERNAL_USB_GET_HUB_COUNT, STATUS_SUCCESS,
                                IOCTL_INTERNAL_USB_GET_HUB_COUNT},
                      // With other access bits the code is not the table's.
                      IoctlCase{"PortStatusOtherAccess", IOCTL_INTERNAL_USB_GET_PORT_STATUS | 0x4000,
                                STATUS_NOT_SUPPORTED, IOCTL_INTERNAL_USB_GET_PORT_STATUS | 0x4000},
                      IoctlCase{"Unknown", 0x220FFF, STATUS_NOT_SUPPORTED, 0x220FFF}),
    [](const ::testing::TestParamInfo<IoctlCase> &info) { return std::string(info.param.name); });

// The child's own port cycle is the whole composite device's.
TEST_F(ChildRequestTest, CycleDevicePortCyclesTheCompositeDevice)
{
    installPackages();
    plugHandset();
    controller().clearTransferLog();
    // The plain port cycle code is refused when a child sends it, as the cases above show. This
    // custom code is the one that is accepted, and it reaches the hub as the plain one.
    auto sent = send(child(u"Mi_02"), 0x222807, [](PIO_STACK_LOCATION) {});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    ASSERT_FALSE(controller().transferLog().empty());
    EXPECT_EQ(controller().transferLog().front().ioctl, static_cast<uint32_t>(IOCTL_INTERNAL_USB_CYCLE_PORT));
    EXPECT_TRUE(pnp().waitUntilIdle());
    // The cycle takes the device away and brings it back, so the tree is looked at only when Plug
    // and Play has settled. The three children have to be there again.
    EXPECT_EQ(childrenOf(kBusInstancePath).size(), 3u) << pnp().describeDeviceTree();
}

// A bulk transfer is not held behind another child's serialised request.
TEST_F(SerializedQueueTest, BulkTransferIsNotHeld)
{
    installPackages();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    ASSERT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    // Takes the OUT pipe whichever of the two comes first.
    USBD_PIPE_HANDLE out = USB_ENDPOINT_DIRECTION_IN(data->Pipes[0].EndpointAddress) ? data->Pipes[1].PipeHandle
                                                                                     : data->Pipes[0].PipeHandle;
    // The modem's string request never completes: the queue stays busy.
    handset_->failControl(devices::ControlMatch{.bmRequestType = 0x80, .bRequest = 0x06},
                          devices::UsbFault::neverCompletes());
    // The fault matches a GET_DESCRIPTOR request and is set after the selection has succeeded, so
    // the string request is the one that meets it.
    StringRequest stuck;
    startStringRequest(child(u"Mi_00"), stuck);
    std::vector<uint8_t> message = {1, 2, 3};
    UrbBuffer write;
    UsbBuildInterruptOrBulkTransferRequest(write.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out,
                                           message.data(), nullptr, message.size(), 0, nullptr);
    EXPECT_EQ(submit(device, write.get()), STATUS_SUCCESS);
    // The write has completed while the string request is still holding the queue. That is the
    // point of the test, so it is checked before the cancel below frees the queue.
    EXPECT_FALSE(stuck.sent->done);
    // The request would never end by itself. It has to be finished before the test returns,
    // because its URB and buffer are local to the test.
    IoCancelIrp(stuck.sent->irp);
    ASSERT_TRUE(machine().runUntil([&] { return stuck.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(stuck.sent->status, STATUS_CANCELLED);
}

// The owner's stack stopped or removed: the child hears it as the Plug and
// Play manager sends it (the test's children have no function driver of
// their own, so the test sends the request), and the interface is free for
// the others.
class McpcOwnerGoneTest : public McpcOwnershipTest, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(McpcOwnerGoneTest, FreesTheInterface)
{
    // The second child's request is sent twice, before and after the Plug and Play request. It is
    // busy first and succeeds afterwards, and nothing but the owner's stop or removal lies between
    // the two.
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sendPnp(first_, GetParam()), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Minors, McpcOwnerGoneTest,
                         ::testing::Values(UCHAR{IRP_MN_STOP_DEVICE}, UCHAR{IRP_MN_REMOVE_DEVICE}),
                         [](const ::testing::TestParamInfo<UCHAR> &info) {
                             return std::string(info.param == IRP_MN_STOP_DEVICE ? "Stop" : "Remove");
                         });

// Children's serialised requests and their cancellation from several
// processors: each request completes once, with success or STATUS_CANCELLED,
// and the queue never stalls.
class SerializedQueueSweepTest : public SerializedQueueTest,
                                 public ::testing::WithParamInterface<std::tuple<unsigned, uint64_t>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        // The test parameter holds the processor count first and the seed second, while the helper
        // takes them the other way round.
        return testMachineOptions(std::get<1>(GetParam()), std::get<0>(GetParam()));
    }
};

TEST_P(SerializedQueueSweepTest, EveryRequestCompletesOnce)
{
    installPackages();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(1));
    PDEVICE_OBJECT devices[] = {child(u"Mi_00"), child(u"Mi_02"), child(u"Mi_04")};
    constexpr int kRequests = 9;
    StringRequest requests[kRequests];
    for (int index = 0; index < kRequests; ++index) {
        UsbBuildGetDescriptorRequest(requests[index].urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_STRING_DESCRIPTOR_TYPE, 0, 0, requests[index].buffer.data(), nullptr, 255,
                                     nullptr);
        // The index is captured by value because the loop goes on while the threads run. A
        // reference would let several threads use the same slot.
        machine().spawnThread("function driver", [&, index] {
            requests[index].sent =
                SendInternalIoctl(devices[index % 3], IOCTL_INTERNAL_USB_SUBMIT_URB, requests[index].urb.get());
        });
    }
    // Every request must have been sent before the cancelling thread starts, since that thread
    // reads the IRPs out of these records.
    ASSERT_TRUE(machine().runUntil(
        [&] { return std::all_of(std::begin(requests), std::end(requests), [](auto &r) { return r.sent != nullptr; }); },
        std::chrono::seconds(1)));
    machine().spawnThread("canceller", [&] {
        // Requests 4 and 7 both belong to the middle child, as 4 % 3 and 7 % 3 are both 1. They
        // may be waiting, in flight or already finished when the cancel arrives, depending on the
        // processors and the seed.
        IoCancelIrp(requests[4].sent->irp);
        IoCancelIrp(requests[7].sent->irp);
    });
    ASSERT_TRUE(machine().runUntil(
        [&] { return std::all_of(std::begin(requests), std::end(requests), [](auto &r) { return r.sent->done; }); },
        std::chrono::seconds(5)));
    for (int index = 0; index < kRequests; ++index) {
        SCOPED_TRACE(index);
        // A cancel that comes too late has no effect, so both outcomes are right for these two.
        // The other seven were not cancelled and have to succeed, which also shows that a cancel
        // does not hit a neighbour.
        if (index == 4 || index == 7)
            EXPECT_TRUE(requests[index].sent->status == STATUS_CANCELLED ||
                        requests[index].sent->status == STATUS_SUCCESS);
        else
            EXPECT_EQ(requests[index].sent->status, STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, SerializedQueueSweepTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u, 4u, 5u)));

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

namespace desc = devices::descriptors;

// An interface association that stands inside an interface block is left
// out of the child's copy; the block's other descriptors follow in order.
TEST_F(ChildRequestTest, AssociationInsideABlockIsLeftOut)
{
    installPackages();
    auto device = std::make_shared<devices::ScriptableDevice>(
        desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
        std::vector<std::vector<uint8_t>>{desc::configuration(
            1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                desc::association(1, 1, 0xFF), desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64),
                desc::interface(1, 0, 0, 0xFF)})});
    // The device descriptor names string 3 as the serial number. The bus device's instance path
    // ends in that serial, so it has to match for child() to find anything below this model.
    device->setString(3, u"358005800000001");
    plugModel(device);
    std::vector<uint8_t> bytes = childConfiguration(child(u"Mi_00"));
    // Two endpoints surround the association on the device. The expected copy keeps both in that
    // order, and interface 1 is missing because it is not part of this child's function. The
    // helper builds a fresh header, so the length and interface count are checked too.
    std::vector<uint8_t> expected = desc::configuration(
        1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
            desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64)});
    EXPECT_EQ(bytes, expected);
}

// SET_FEATURE to the device runs the descriptor-type test on the high byte
// of its feature selector: the standard selectors reach the handset.
TEST_F(ChildRequestTest, StandardDeviceFeatureIsForwarded)
{
    installPackages();
    plugHandset();
    UrbBuffer urb;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_SET_FEATURE_TO_DEVICE;
    // The remote wakeup selector is 0x0001, so its high byte is 0. That is not the configuration
    // descriptor type, 2, and the request goes on to the handset.
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_REMOTE_WAKEUP;
    EXPECT_EQ(submit(child(u"Mi_02"), urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(controller().transfers(port_, URB_FUNCTION_SET_FEATURE_TO_DEVICE).size(), 1u);
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// Two per-mode children select their shared interface at once, on several
// processors: the selections run one at a time, the interface in force is
// not selected again, and both children get the same open pipe.
class ConcurrentSelectionTest : public McpcOwnershipTest,
                                public ::testing::WithParamInterface<std::tuple<unsigned, uint64_t>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        return testMachineOptions(std::get<1>(GetParam()), std::get<0>(GetParam()));
    }
};

TEST_P(ConcurrentSelectionTest, BothChildrenShareTheOpenPipe)
{
    // Both descriptors are read and both URBs built before the threads start, so the two
    // selections are all that runs at the same time.
    std::vector<uint8_t> firstConfiguration = childConfiguration(first_);
    std::vector<uint8_t> secondConfiguration = childConfiguration(second_);
    auto firstSelect = selectionFor(firstConfiguration);
    auto secondSelect = selectionFor(secondConfiguration);
    controller().clearTransferLog();
    std::unique_ptr<SentRequest> sent[2];
    machine().spawnThread("first driver", [&] {
        sent[0] = SendInternalIoctl(first_, IOCTL_INTERNAL_USB_SUBMIT_URB, firstSelect->get());
    });
    machine().spawnThread("second driver", [&] {
        sent[1] = SendInternalIoctl(second_, IOCTL_INTERNAL_USB_SUBMIT_URB, secondSelect->get());
    });
    ASSERT_TRUE(machine().runUntil([&] { return sent[0] && sent[1] && sent[0]->done && sent[1]->done; },
                                   std::chrono::seconds(5)));
    EXPECT_EQ(sent[0]->status, STATUS_SUCCESS);
    EXPECT_EQ(sent[1]->status, STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION first = entryAt(firstSelect->get(), 0);
    PUSBD_INTERFACE_INFORMATION second = entryAt(secondSelect->get(), 0);
    ASSERT_EQ(first->NumberOfPipes, 1u);
    ASSERT_EQ(second->NumberOfPipes, 1u);
    EXPECT_NE(first->Pipes[0].PipeHandle, nullptr);
    // The same handle in both answers means that the second selection was given the pipe already
    // open. Opening it anew could leave the first child with a handle that no longer works.
    EXPECT_EQ(first->Pipes[0].PipeHandle, second->Pipes[0].PipeHandle);
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, ConcurrentSelectionTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u)));

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

namespace desc = devices::descriptors;

// A composite device that skips interface 1: the child's SELECT_INTERFACE
// reaches the device with the interface's own number, not its position.
class GappedDeviceSelectionTest : public ChildRequestTest {
protected:
    void SetUp() override
    {
        ChildRequestTest::SetUp();
        installPackages();
        // The device has interfaces 0 and 2, so interface 2 stands at position 1 and the two
        // numbers cannot be confused unnoticed. Its setting 0 has no endpoints and its setting 1
        // has one, which makes a change of setting visible.
        device_ = std::make_shared<devices::ScriptableDevice>(
            desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
            std::vector<std::vector<uint8_t>>{desc::configuration(
                1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                    desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64), desc::interface(2, 0, 0, 0xFF),
                    desc::interface(2, 1, 1, 0xFF), desc::endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 64)})});
        device_->setString(3, u"358005800000001");
        port_ = plugModel(device_);
    }

    NTSTATUS selectInterface(PDEVICE_OBJECT device, uint8_t number, uint8_t alternate, USBD_STATUS *usbd)
    {
        UrbBuffer urb(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        urb->UrbHeader.Length = GET_SELECT_INTERFACE_REQUEST_SIZE(1);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        // 24 bytes of entry and 24 for its one pipe, the same layout that selectionFor() uses.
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
    // Asked of the model itself, because a success status alone would not tell which interface
    // number went over the wire.
    EXPECT_EQ(device_->alternateSetting(2), 1);
}

// Interface 2 has the settings 0 and 1, so 4 does not exist, and interface 0 belongs to the other
// child. Both are found out from the descriptors: the empty log shows that the device was never
// asked.
TEST_F(GappedDeviceSelectionTest, MissingSettingOrAnotherFunctionsInterfaceIsRefused)
{
    PDEVICE_OBJECT device = child(u"Mi_02");
    USBD_STATUS usbd = 0;
    EXPECT_EQ(selectInterface(device, 2, 4, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, kBadParameter);
    EXPECT_EQ(selectInterface(device, 0, 0, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, kBadParameter);
    EXPECT_TRUE(controller().transfers(port_, URB_FUNCTION_SELECT_INTERFACE).empty());
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// The aborting child's request in flight is cancelled too, and the queue
// goes on with another child's waiting request.
TEST_F(SerializedQueueTest, AbortWithoutPipeCancelsTheChildsRequestInFlight)
{
    installPackages();
    plugHandset();
    // The request behind is a GET_DESCRIPTOR too and is expected to succeed, so this fault has to
    // be used up by the first match.
    handset_->failControl(devices::ControlMatch{.bmRequestType = 0x80, .bRequest = 0x06},
                          devices::UsbFault::neverCompletes());
    PDEVICE_OBJECT a = child(u"Mi_02");
    StringRequest stuck;
    StringRequest behind;
    startStringRequest(a, stuck);
    startStringRequest(child(u"Mi_04"), behind);
    // Makes sure the first request is still in flight when the abort is sent; otherwise the test
    // would say nothing about cancelling one.
    EXPECT_FALSE(stuck.sent->done);
    abortWithoutPipe(a);
    // The second request can finish only if the abort ended the first one and the queue then moved
    // on, so waiting for both covers both steps.
    ASSERT_TRUE(machine().runUntil([&] { return stuck.sent->done && behind.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(stuck.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(behind.sent->status, STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test
