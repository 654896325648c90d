// Configuration and interface selection after the start, and string
// descriptors with the choice of language.
#include "usb_stack_fixture.h"

namespace tq58::test {
namespace {

// The tests share one device with a single interface, whose three settings have different endpoint
// addresses. An address alone therefore tells which setting a pipe came from.
class SelectionTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before useDevice replaces its device. A test that
        // needs another device calls useDevice again before plug().
        UsbStackTest::SetUp();
        // Interface 0 with three settings; the plain class binds setting 0.
        useDevice(DeviceDescriptorBytes(1), {ConfigurationBuilder(1)
                                                 .interface(0, 0, 2)
                                                 .bulkIn(0x81)
                                                 .bulkOut(0x02)
                                                 .interface(0, 1, 2)
                                                 .endpoint(0x83, 0x02, 512)
                                                 .endpoint(0x04, 0x02, 512)
                                                 .interface(0, 2, 3)
                                                 .bulkIn(0x85)
                                                 .bulkOut(0x06)
                                                 .interruptIn(0x87, 4)
                                                 .build()});
    }
    // Looks the node up by position in the tree, so it is usable only after a successful start()
    // has built the tree.
    InterfaceNode *dataInterface() { return interfaceAt(configurationAt(0), 0); }
};

TEST_F(SelectionTest, SelectingTheHeldConfigurationSendsNothing)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The start has already selected the configuration once, so the test compares with this count
    // and not with zero.
    size_t before = transferCount(URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(SelectConfiguration(fdo_, context()->ActiveConfigurationDescriptor), STATUS_SUCCESS);
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), before);
}

TEST_F(SelectionTest, SelectionOfAnUnknownConfigurationFails)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Value 9 is not among the device's configurations, and the descriptor lives in this vector
    // rather than in the tree. Being well formed is not enough to be selected.
    std::vector<uint8_t> other = PlainDataConfiguration(9).build();
    EXPECT_EQ(SelectConfiguration(fdo_, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(other.data())),
              STATUS_UNSUCCESSFUL);
}

// A request that completes with success but carries a failed USB status
// selected nothing: it is reported as a failure and the tree stays as it was.
TEST_F(SelectionTest, FailedUsbStatusIsAFailedSelection)
{
    // Two configurations are needed: the start has to succeed with the first, so that there is a
    // held selection which the failed one could damage.
    useDevice(DeviceDescriptorBytes(2), {PlainDataConfiguration(1).build(), PlainDataConfiguration(2).build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    USBD_CONFIGURATION_HANDLE held = context()->ConfigurationHandle;
    // The match on wValue 2 lets the start's own selection of configuration 1 through. The fault
    // completes the request with STATUS_SUCCESS and puts the failure only in the USB status, so
    // code that checks just the request status would take it for a success.
    device().failControl(devices::ControlMatch{.bmRequestType = 0x00, .bRequest = 0x09, .wValue = 2},
                         devices::UsbFault::status(USBD_STATUS_REQUEST_FAILED, STATUS_SUCCESS));
    EXPECT_EQ(SelectConfiguration(fdo_, configurationAt(1)->Descriptor), STATUS_UNSUCCESSFUL);
    auto selections = transfers(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_FALSE(selections.empty());
    // These two checks make sure that the fault arrived in the intended form. Without them the
    // test could pass because of some other failure.
    ASSERT_EQ(selections.back().status, STATUS_SUCCESS);
    ASSERT_EQ(selections.back().usbdStatus, USBD_STATUS_REQUEST_FAILED);
    EXPECT_EQ(tree()->SelectedConfiguration, configurationAt(0));
    EXPECT_EQ(context()->ConfigurationHandle, held);
    // The refused configuration must not keep interface information from the failed attempt.
    EXPECT_EQ(settingAt(interfaceAt(configurationAt(1), 0), 0)->InterfaceInformation, nullptr);
}

TEST_F(SelectionTest, SelectingTheCurrentSettingSendsNothing)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(SelectInterfaceSetting(fdo_, 0, 0), STATUS_SUCCESS);
    // Zero can be expected here, without a count taken before, because binding setting 0 at the
    // start sends no interface selection either.
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_INTERFACE), 0u);
}

// Callers hold raw pointers into a setting's interface information, as the pipe report does. A
// reselection may therefore neither free nor move the information of the setting it leaves, and
// coming back has to refill the same block.
TEST_F(SelectionTest, ReselectionStoresTheNewPipesAndKeepsEarlierPointersValid)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    PipeReport before{};
    ASSERT_EQ(context()->BoundClass->Operations.ReportPipes(fdo_, &before), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION firstCopy = settingAt(dataInterface(), 0)->InterfaceInformation;
    // The report hands out the node's own block and not a copy, which is why its lifetime matters
    // below.
    ASSERT_EQ(before.InterfaceInformation, firstCopy);

    ASSERT_EQ(SelectInterfaceSetting(fdo_, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_INTERFACE), 1u);
    EXPECT_EQ(device().alternateSetting(0), 1);
    AltSettingNode *second = settingAt(dataInterface(), 1);
    EXPECT_EQ(dataInterface()->CurrentSetting, second);
    // Setting 1 is the one with endpoints 0x83 and 0x04 and a packet size of 512, so these values
    // cannot be left over from setting 0.
    EXPECT_EQ(pipeAt(second, 0)->PipeInformation->EndpointAddress, 0x83);
    EXPECT_EQ(pipeAt(second, 0)->PipeInformation->MaximumPacketSize, 512);
    EXPECT_NE(pipeAt(second, 1)->PipeInformation->PipeHandle, nullptr);
    ASSERT_NE(second->InterfaceInformation, nullptr);
    EXPECT_EQ(second->InterfaceInformation->AlternateSetting, 1);

    // What the class object and the pipe report point at is still live.
    EXPECT_TRUE(machine().pool().isLive(before.InterfaceInformation));
    EXPECT_EQ(before.InPipe->EndpointAddress, 0x81);

    // Back to setting 0: its copy is refreshed where it is.
    ASSERT_EQ(SelectInterfaceSetting(fdo_, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(settingAt(dataInterface(), 0)->InterfaceInformation, firstCopy);
    // The handle is read through the old report. It equals the node's handle only if the refresh
    // wrote into the block that the report points at.
    EXPECT_EQ(before.InPipe->PipeHandle, pipeAt(settingAt(dataInterface(), 0), 0)->PipeInformation->PipeHandle);
    EXPECT_EQ(device().alternateSetting(0), 0);
}

TEST_F(SelectionTest, BusyPipeKeepsTheSetting)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The busy pipe belongs to setting 0, the one in use, and not to the requested setting 2.
    // Leaving a setting would pull its pipes away from a running transfer, so the check has to
    // come before anything is sent.
    pipeAt(settingAt(dataInterface(), 0), 1)->Busy = 1;
    EXPECT_EQ(SelectInterfaceSetting(fdo_, 0, 2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_INTERFACE), 0u);
    pipeAt(settingAt(dataInterface(), 0), 1)->Busy = 0;
    // The same call works once the flag is cleared, so the flag was the only obstacle.
    EXPECT_EQ(SelectInterfaceSetting(fdo_, 0, 2), STATUS_SUCCESS);
    EXPECT_EQ(settingAt(dataInterface(), 2)->InterfaceInformation->NumberOfPipes, 3u);
}

TEST_F(SelectionTest, UnknownInterfaceOrSettingIsRefused)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The device has interface 0 with settings 0 to 2. Interface 1 and setting 3 are the first
    // values outside, and both have to be refused before a request goes out.
    EXPECT_EQ(SelectInterfaceSetting(fdo_, 1, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SelectInterfaceSetting(fdo_, 0, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_INTERFACE), 0u);
}

TEST_F(SelectionTest, FailedReselectionLeavesTheTreeAsItWas)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Request 0x0B is the standard SET_INTERFACE. No wValue is given in the match, so the stall
    // does not depend on the setting asked for.
    device().failControl(devices::ControlMatch{.bmRequestType = 0x01, .bRequest = 0x0B}, devices::UsbFault::stall());
    EXPECT_FALSE(NT_SUCCESS(SelectInterfaceSetting(fdo_, 0, 1)));
    // CurrentSetting may move only after the device has accepted the change. Otherwise the tree
    // would name pipes that the device does not have open.
    EXPECT_EQ(dataInterface()->CurrentSetting, settingAt(dataInterface(), 0));
    EXPECT_EQ(settingAt(dataInterface(), 1)->InterfaceInformation, nullptr);
}

TEST_F(SelectionTest, RequestedTransferSizeTravelsWithTheSelection)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The size is written to the pipe node before the selection, because the selection is what
    // carries it into the request. It comes back as the MaximumTransferSize of the same pipe.
    pipeAt(settingAt(dataInterface(), 1), 0)->RequestedMaximumTransferSize = 4096;
    ASSERT_EQ(SelectInterfaceSetting(fdo_, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(settingAt(dataInterface(), 1)->InterfaceInformation->Pipes[0].MaximumTransferSize, 4096u);
    EXPECT_EQ(pipeAt(settingAt(dataInterface(), 1), 0)->RequestedMaximumTransferSize, 4096u);

    // With EnableCR3329 a bulk pipe's request goes back to the default.
    context()->EnableCR3329 = 1;
    // The same 4096 is asked for on a bulk pipe of setting 2, so the flag is the reason for the
    // different outcome.
    pipeAt(settingAt(dataInterface(), 2), 0)->RequestedMaximumTransferSize = 4096;
    ASSERT_EQ(SelectInterfaceSetting(fdo_, 0, 2), STATUS_SUCCESS);
    EXPECT_EQ(pipeAt(settingAt(dataInterface(), 2), 0)->RequestedMaximumTransferSize, PIPE_TRANSFER_SIZE_DEFAULT);
}

class StringTest : public UsbStackTest {
protected:
    // Decodes a string descriptor: byte 0 is the length of the whole descriptor, byte 1 its type,
    // and UTF-16 units with the low byte first follow from offset 2. There is no need for a
    // terminator.
    std::u16string text(PUCHAR buffer)
    {
        std::u16string result;
        // A length of 6 gives two units, at offsets 2 and 4. The test on i + 1 keeps a lone last
        // byte of an odd length from being read as half a unit.
        for (int i = 2; i + 1 < buffer[0]; i += 2)
            result.push_back(char16_t(buffer[i] | (buffer[i + 1] << 8)));
        return result;
    }
    // Lists the languages in which one string was requested, in the order of the requests. wValue
    // holds type 3 in the high byte and the index in the low one, so string 2 is 0x0302, and
    // wIndex is the language.
    std::vector<uint16_t> languagesAsked(uint8_t index)
    {
        std::vector<uint16_t> languages;
        for (const auto &record : transfers(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE))
            if (record.setup.wValue == (0x0300 | index))
                languages.push_back(record.setup.wIndex);
        return languages;
    }
};

TEST_F(StringTest, WantedLanguageMissingFromTheListUsesTheFirstListed)
{
    device().setLanguages({0x0411});
    device().setString(2, u"K5", 0x0411);
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // STATUS_PENDING is a value that the call should not leave behind, so the check below proves
    // that the status was written.
    NTSTATUS status = STATUS_PENDING;
    PUCHAR buffer = GetStringDescriptor(&status, fdo_, 2, 0x0409);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(text(buffer), u"K5");
    // A single entry shows that the wanted 0x0409 was not tried first: the language is settled
    // from the list before the string is read.
    EXPECT_EQ(languagesAsked(2), (std::vector<uint16_t>{0x0411}));
    // The buffer belongs to the caller and comes from the pool, so it has to be released with
    // ExFreePool.
    ExFreePool(buffer);
}

TEST_F(StringTest, WantedLanguageInTheListIsUsed)
{
    // The wanted language is second in the list. Code that simply took the first entry would
    // return the other string.
    device().setLanguages({0x0411, 0x0409});
    device().setString(2, u"Phone", 0x0409);
    device().setString(2, u"Denwa", 0x0411);
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The status pointer is optional, and the result alone tells whether there is a string.
    PUCHAR buffer = GetStringDescriptor(nullptr, fdo_, 2, 0x0409);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(text(buffer), u"Phone");
    ExFreePool(buffer);
}

TEST_F(StringTest, LanguageZeroIsReadDirectly)
{
    device().setRawDescriptor(0x03, 3, 0, {0x06, 0x03, 'A', 0, 'B', 0});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    PUCHAR buffer = GetStringDescriptor(nullptr, fdo_, 3, 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(text(buffer), u"AB");
    // Language 0 has to reach the device as it is and not be replaced by an entry of the language
    // list.
    EXPECT_EQ(languagesAsked(3), (std::vector<uint16_t>{0}));
    ExFreePool(buffer);
}

TEST_F(StringTest, MalformedReplyGivesNoString)
{
    device().setLanguages({0x0409});
    // An odd length, and a length that disagrees with bLength.
    device().setRawDescriptor(0x03, 4, 0x0409, {0x05, 0x03, 'A', 0, 'B'});
    device().setRawDescriptor(0x03, 5, 0x0409, {0x08, 0x03, 'A', 0});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // It starts as success, so the first failing call has to overwrite it.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(GetStringDescriptor(&status, fdo_, 4, 0x0409), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GetStringDescriptor(&status, fdo_, 5, 0x0409), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(StringTest, MissingLanguageListFallsBackToLanguageZero)
{
    // Three bytes hold the two header bytes and half a language number, so the list has no
    // complete entry to choose from.
    device().setRawDescriptor(0x03, 0, 0, {0x03, 0x03, 0x09});
    device().setRawDescriptor(0x03, 2, 0, {0x04, 0x03, 'Z', 0});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    // The string exists only under language 0, so a successful result for a request in 0x0409
    // shows the fallback.
    PUCHAR buffer = GetStringDescriptor(&status, fdo_, 2, 0x0409);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(text(buffer), u"Z");
    ExFreePool(buffer);
}

} // namespace
} // namespace tq58::test
