// The configuration tree that a started device builds from its descriptors,
// and the configuration it chooses and binds.
#include "usb_stack_fixture.h"

namespace tq58::test {
namespace {

class ConfigurationTreeTest : public UsbStackTest {};

TEST_F(ConfigurationTreeTest, OneConfigurationGivesNodesForEveryInterfaceSettingAndPipe)
{
    useDevice(DeviceDescriptorBytes(1), {ConfigurationBuilder(1)
                                             .interface(0, 0, 1, 0x02, 0x02, 0x01)
                                             .raw({0x05, 0x24, 0x00, 0x10, 0x01})
                                             .interruptIn(0x83, 8)
                                             .interface(1, 0, 2)
                                             .bulkIn(0x81)
                                             .bulkOut(0x02)
                                             .build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);

    ConfigurationTree *configurations = tree();
    ASSERT_NE(configurations, nullptr);
    EXPECT_EQ(configurations->ConfigurationCount, 1u);
    // The tree refers to the context's device descriptor and has no copy of its own, so the two
    // must not be freed separately.
    EXPECT_EQ(configurations->DeviceDescriptor, context()->DeviceDescriptor);
    ConfigurationNode *node = configurationAt(0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ConfigurationValue, 1u);
    EXPECT_EQ(node->InterfaceCount, 2u);
    EXPECT_EQ(configurations->SelectedConfiguration, node);
    // The active descriptor is likewise the one that the node holds. It stays valid only as long
    // as the tree does.
    EXPECT_EQ(context()->ActiveConfigurationDescriptor, node->Descriptor);

    InterfaceNode *communication = interfaceAt(node, 0);
    InterfaceNode *data = interfaceAt(node, 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(communication->InterfaceNumber, 0u);
    EXPECT_EQ(data->InterfaceNumber, 1u);
    EXPECT_EQ(data->Position, 1u);
    // Interface 0 comes first but has only an interrupt pipe. The binding takes interface 1, which
    // has a bulk pipe in each direction.
    EXPECT_EQ(node->BoundInterface, data);
    AltSettingNode *dataSetting = settingAt(data, 0);
    ASSERT_EQ(dataSetting->NumberOfEndpoints, 2u);
    EXPECT_EQ(pipeAt(dataSetting, 0)->EndpointDescriptor->bEndpointAddress, 0x81);
    // Index is the position within the setting and not the endpoint number: endpoint 0x02 is the
    // second pipe and has index 1.
    EXPECT_EQ(pipeAt(dataSetting, 1)->Index, 1u);
    // The selection filled the pipe information of the current settings.
    EXPECT_EQ(data->CurrentSetting, dataSetting);
    EXPECT_NE(pipeAt(dataSetting, 0)->PipeInformation->PipeHandle, nullptr);
    EXPECT_EQ(pipeAt(dataSetting, 1)->PipeInformation->EndpointAddress, 0x02);
    AltSettingNode *communicationSetting = settingAt(communication, 0);
    // Selecting a configuration covers all its interfaces, so the pipes of the interface that was
    // not bound are filled too.
    EXPECT_EQ(pipeAt(communicationSetting, 0)->PipeInformation->PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(device().currentConfiguration(), 1);

    PipeReport report{};
    ASSERT_EQ(context()->BoundClass->Operations.ReportPipes(fdo_, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.Kind, 0xFFu);
    // The report points at the information stored in the node. SelectInterfaceSetting relies on
    // this when it refreshes a setting in place.
    EXPECT_EQ(report.InterfaceInformation, dataSetting->InterfaceInformation);
    EXPECT_EQ(report.InPipe->EndpointAddress, 0x81);
    EXPECT_EQ(report.OutPipe->EndpointAddress, 0x02);
}

TEST_F(ConfigurationTreeTest, ConfigurationArrivingInTwoReadsIsBuiltFromTheFullCopy)
{
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    std::vector<uint32_t> lengths;
    // The high byte of wValue is the descriptor type. The filter drops the reads of the device
    // descriptor and keeps the configuration reads in their order.
    for (const auto &record : transfers(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE))
        if (record.setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            lengths.push_back(record.requestedLength);
    // The first read takes only the 9-byte header, which tells the total length. The second takes
    // the whole 32 bytes: header, interface and two endpoints.
    EXPECT_EQ(lengths, (std::vector<uint32_t>{9, 9 + 9 + 7 + 7}));
    EXPECT_EQ(configurationAt(0)->Descriptor->wTotalLength, 32);
    // The endpoints lie beyond the first 9 bytes, so finding both shows that the tree was built
    // from the second read.
    EXPECT_EQ(settingAt(interfaceAt(configurationAt(0), 0), 0)->NumberOfEndpoints, 2u);
}

TEST_F(ConfigurationTreeTest, AlternateSettingsAreOrderedByNumber)
{
    // The settings arrive as 2, 0, 1, and both 2 and 1 have two bulk pipes. The test can therefore
    // tell a choice by arrival from a choice by number.
    useDevice(DeviceDescriptorBytes(1), {ConfigurationBuilder(1)
                                             .interface(0, 2, 2)
                                             .bulkIn(0x83)
                                             .bulkOut(0x04)
                                             .interface(0, 0, 0)
                                             .interface(0, 1, 2)
                                             .bulkIn(0x81)
                                             .bulkOut(0x02)
                                             .build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    InterfaceNode *interface = interfaceAt(configurationAt(0), 0);
    EXPECT_EQ(settingNumbers(interface), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(interface->AltSettingCount, 3u);
    // The first setting with two pipes binds: setting 1.
    EXPECT_EQ(interface->CurrentSetting, settingAt(interface, 1));
    // A freshly configured device uses setting 0, so binding setting 1 has to change the device as
    // well as the tree.
    EXPECT_EQ(device().alternateSetting(0), 1);
}

// expected keeps two kinds of failure apart: bytes that cannot be walked, and well-formed
// descriptors that contradict each other.
struct BrokenTreeCase {
    const char *name;
    std::vector<uint8_t> configuration;
    NTSTATUS expected;
};

class BrokenTreeTest : public UsbStackTest, public ::testing::WithParamInterface<BrokenTreeCase> {};

// The tree is built before any configuration is selected, so a broken one has to end the start
// with no partial tree and with the state of a device that was never started.
TEST_P(BrokenTreeTest, FailsTheStartAndLeavesTheDeviceNew)
{
    useDevice(DeviceDescriptorBytes(1), {GetParam().configuration});
    plug();
    EXPECT_EQ(start(), GetParam().expected);
    EXPECT_EQ(context()->Configuration, nullptr);
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_NEW));
    EXPECT_EQ(context()->IoState, ULONG(IO_STATE_HOLD));
    EXPECT_EQ(context()->NotStarted, 1);
    // Only the device and configuration descriptors were read; nothing selected.
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), 0u);
}

// DuplicateAlternateSetting has setting 1 twice, and NoFirstSetting has an interface with setting
// 1 but no 0. MoreInterfacesThanCounted holds two interfaces under a count of 1, and
// EndpointCountMismatch promises 2 endpoints and has 1. Each descriptor in these four is well
// formed, and they give STATUS_UNSUCCESSFUL. The zero length already stops the walk and gives the
// same STATUS_INVALID_PARAMETER as RewriteConfigurationDescriptor.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTreeTest,
    ::testing::Values(
        BrokenTreeCase{"DuplicateAlternateSetting",
                       ConfigurationBuilder(1).interface(0, 0, 0).interface(0, 1, 0).interface(0, 1, 0).build(),
                       STATUS_UNSUCCESSFUL},
        BrokenTreeCase{"NoFirstSetting",
                       ConfigurationBuilder(1).interface(0, 0, 0).interface(1, 1, 0).interfaceCount(2).build(),
                       STATUS_UNSUCCESSFUL},
        BrokenTreeCase{"MoreInterfacesThanCounted",
                       ConfigurationBuilder(1).interface(0, 0, 0).interface(1, 0, 0).interfaceCount(1).build(),
                       STATUS_UNSUCCESSFUL},
        BrokenTreeCase{"EndpointCountMismatch", ConfigurationBuilder(1).interface(0, 0, 2).bulkIn().build(),
                       STATUS_UNSUCCESSFUL},
        BrokenTreeCase{"ZeroLengthDescriptor",
                       ConfigurationBuilder(1).interface(0, 0, 0).raw({0x00, 0x24, 0x00}).build(),
                       STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<BrokenTreeCase> &info) { return std::string(info.param.name); });

TEST_F(ConfigurationTreeTest, PlaceholderModeGivesAFlaggedNodeForAMissingNumber)
{
    useDevice(DeviceDescriptorBytes(1),
              {ConfigurationBuilder(1).interface(0, 0, 2).bulkIn(0x81).bulkOut(0x02).interface(2, 0, 0, 0x0A).build()});
    plug();
    // The mode has to be set between plug() and start(): the tests reach the context once the
    // device is plugged in, and the start builds the tree with the mode it finds.
    context()->PlaceholderInterfaceMode = 1;
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ConfigurationNode *node = configurationAt(0);
    // The device has interfaces 0 and 2. The placeholder for 1 makes three nodes, so position and
    // interface number agree again for interface 2.
    ASSERT_EQ(node->InterfaceCount, 3u);
    InterfaceNode *placeholder = interfaceAt(node, 1);
    EXPECT_EQ(placeholder->InterfaceNumber, 1u);
    EXPECT_EQ(placeholder->Placeholder, 1);
    EXPECT_EQ(interfaceAt(node, 0)->Placeholder, 0);
    EXPECT_EQ(interfaceAt(node, 2)->InterfaceNumber, 2u);
    EXPECT_EQ(interfaceAt(node, 2)->Position, 2u);
}

// Interface 1 exists only with alternate setting 1, and the device counts it
// in bNumInterfaces (3). Its placeholder becomes its setting 0 without
// adding to the count, so the tree agrees with the device and START works.
TEST_F(ConfigurationTreeTest, PlaceholderForAnInterfaceWithOnlyALaterSettingKeepsTheDevicesCount)
{
    // Without the mode this shape fails like the NoFirstSetting case above, because interface 1
    // has no setting 0.
    useDevice(DeviceDescriptorBytes(1), {ConfigurationBuilder(1)
                                             .interface(0, 0, 2)
                                             .bulkIn(0x81)
                                             .bulkOut(0x02)
                                             .interface(1, 1, 0, 0x0A)
                                             .interface(2, 0, 0, 0x0A)
                                             .build()});
    plug();
    context()->PlaceholderInterfaceMode = 1;
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ConfigurationNode *node = configurationAt(0);
    EXPECT_EQ(node->Descriptor->bNumInterfaces, 3);
    ASSERT_EQ(node->InterfaceCount, 3u);
    InterfaceNode *onlyLater = interfaceAt(node, 1);
    EXPECT_EQ(onlyLater->InterfaceNumber, 1u);
    // The flag is on the whole interface node even though its setting 1 is a real one from the
    // device.
    EXPECT_EQ(onlyLater->Placeholder, 1);
    // The rewrite puts the placeholder behind setting 1 in the bytes. The node still lists 0
    // first, because settings are ordered by number.
    EXPECT_EQ(settingNumbers(onlyLater), (std::vector<ULONG>{0, 1}));
    EXPECT_EQ(interfaceAt(node, 2)->InterfaceNumber, 2u);
}

TEST_F(ConfigurationTreeTest, TwoConfigurationsBindTheFirstThatABindingAccepts)
{
    // Configuration 1 holds only a mass-storage interface, which no binding takes.
    useDevice(DeviceDescriptorBytes(2), {ConfigurationBuilder(1).interface(0, 0, 2, 0x08).bulkIn().bulkOut().build(),
                                         PlainDataConfiguration(2).build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Both configurations are read into the tree before one is chosen, so the rejected first one
    // still has its node.
    EXPECT_EQ(tree()->ConfigurationCount, 2u);
    EXPECT_EQ(configurationAt(1)->ConfigurationValue, 2u);
    EXPECT_EQ(tree()->SelectedConfiguration, configurationAt(1));
    EXPECT_EQ(context()->ActiveConfigurationDescriptor, configurationAt(1)->Descriptor);
    EXPECT_EQ(device().currentConfiguration(), 2);
    // The device sees only the selection of 2. Configuration 1 is ruled out from its descriptors
    // alone, without being selected for a trial.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{2}));
}

TEST_F(ConfigurationTreeTest, ConfigurationValueIsAPositionTriedFirst)
{
    // Both configurations bind; the value names the second by position even
    // though its bConfigurationValue is 7.
    useDevice(DeviceDescriptorBytes(2), {PlainDataConfiguration(3).build(), PlainDataConfiguration(7).build()});
    // The position counts from 1, so 2 means the node at index 1. A value of 2 matches neither
    // bConfigurationValue, 3 or 7, and so cannot be taken for one.
    setDriverDword(u"Configuration", 2);
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // What goes to the device is the bConfigurationValue of the chosen node, not the position.
    EXPECT_EQ(device().currentConfiguration(), 7);
    EXPECT_EQ(tree()->SelectedConfiguration, configurationAt(1));
}

TEST_F(ConfigurationTreeTest, NoBindingMatchesGivesTheLastStatus)
{
    useDevice(DeviceDescriptorBytes(1), {ConfigurationBuilder(1).interface(0, 0, 2, 0x08).bulkIn().bulkOut().build()});
    plug();
    EXPECT_EQ(start(), STATUS_UNSUCCESSFUL);
    // The descriptors are in order here and only the choice fails. Everything that describes a
    // selection therefore has to be empty, while the tree itself remains.
    EXPECT_EQ(context()->ActiveConfigurationDescriptor, nullptr);
    EXPECT_EQ(context()->BoundBinding, nullptr);
    EXPECT_EQ(context()->ConfigurationHandle, nullptr);
    // The tree is kept for the next start.
    EXPECT_NE(context()->Configuration, nullptr);
}

TEST_F(ConfigurationTreeTest, NoConfigurationsIsAConfigurationError)
{
    useDevice(DeviceDescriptorBytes(0), {});
    plug();
    // A device without configurations has its own status, distinct from the STATUS_UNSUCCESSFUL of
    // a device whose configurations no binding accepts.
    EXPECT_EQ(start(), STATUS_DEVICE_CONFIGURATION_ERROR);
}

// bLength is the only byte that differs between the cases. The device still sends 18 bytes.
struct DeviceDescriptorCase {
    const char *name;
    uint8_t bLength;
};

class DeviceDescriptorLengthTest : public UsbStackTest, public ::testing::WithParamInterface<DeviceDescriptorCase> {};

// Whatever bLength claims, the copy holds the 18 bytes that were read: the
// configuration count (byte 17) is always the device's.
TEST_P(DeviceDescriptorLengthTest, CopyHoldsTheEighteenBytesRead)
{
    useDevice(DeviceDescriptorBytes(2, GetParam().bLength),
              {PlainDataConfiguration(1).build(), PlainDataConfiguration(2).build()});
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    const auto &expected = device().deviceDescriptor();
    ASSERT_NE(context()->DeviceDescriptor, nullptr);
    // The comparison includes the bLength byte, so a wrong claim is kept as it was read and not
    // corrected.
    EXPECT_EQ(0, memcmp(context()->DeviceDescriptor, expected.data(), 18));
    // With a claimed length of 16, a copy made by that length would lose byte 17, which holds the
    // count of 2.
    EXPECT_EQ(tree()->ConfigurationCount, 2u);
    auto block = machine().pool().blockContaining(context()->DeviceDescriptor);
    ASSERT_TRUE(block.has_value());
    // The block size is checked as well, because a claim of 0x20 would otherwise lead to a block
    // of 32 bytes, 14 more than were read.
    EXPECT_EQ(block->size, 18u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceDescriptorLengthTest,
                         ::testing::Values(DeviceDescriptorCase{"Exact", 18}, DeviceDescriptorCase{"Short", 16},
                                           DeviceDescriptorCase{"Long", 0x20}),
                         [](const ::testing::TestParamInfo<DeviceDescriptorCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ConfigurationTreeTest, DeviceDescriptorWithZeroLengthOrShortReplyFailsTheStart)
{
    useDevice(DeviceDescriptorBytes(1, 0), {PlainDataConfiguration(1).build()});
    plug();
    // A length of 0 is refused, unlike the wrong but nonzero lengths 16 and 0x20, which are
    // accepted.
    EXPECT_EQ(start(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(context()->DeviceDescriptor, nullptr);
}

TEST_F(ConfigurationTreeTest, ShortDeviceDescriptorReplyFailsTheStart)
{
    plug();
    // The fault matches the standard read of the device descriptor, type 1 in the high byte of
    // wValue, and cuts the reply to 8 of the 18 bytes. It is set before start(), which makes that
    // read.
    device().failControl(devices::ControlMatch{.bmRequestType = 0x80, .bRequest = 0x06, .wValue = 0x0100},
                         devices::UsbFault::shortReply(8));
    EXPECT_EQ(start(), STATUS_UNSUCCESSFUL);
    // A partial reply must not be kept, since later code would read the configuration count from
    // bytes that never arrived.
    EXPECT_EQ(context()->DeviceDescriptor, nullptr);
}

TEST_F(ConfigurationTreeTest, RemoteWakeupFollowsTheLastConfiguration)
{
    // The attributes 0xA0 of the second configuration contain the remote wakeup bit, 0x20. It has
    // to count even though the first configuration can be bound and comes first in the order.
    useDevice(DeviceDescriptorBytes(2), {PlainDataConfiguration(1).build(),
                                         ConfigurationBuilder(2, 0xA0).interface(0, 0, 2).bulkIn().bulkOut().build()});
    // The registry value allows wakeup and the descriptor offers it. The test supplies both before
    // the start and then expects WakeEnabled to be set.
    setDriverDword(u"AllowRemoteWakeup", 1);
    plug();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(context()->WakeEnabled, 1u);
    EXPECT_EQ(context()->MapThroughCapabilities, 1);
}

} // namespace
} // namespace tq58::test
