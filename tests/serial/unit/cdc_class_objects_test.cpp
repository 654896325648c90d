// The CDC class objects and the MDLM class on a framework device of their
// own: each communication function of a scripted device is bound (or
// refused) at start, its Union and selection are looked at in the tree, and
// the configuration copy and the MAC address string on their own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "usb_stack_fixture.h"

#include "cdc_class_object.h"
#include "mdlm_protocol.h"

// This executable binds the high-speed build's MDLM function.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                                  0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

namespace tq58::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Must stay equal to MdlmFunctionGuid above, since the OwnGuid case binds through it. Its last
// byte, 0xA9, also serves as the length of the filler that follows the truncated descriptor.
constexpr std::array<uint8_t, 16> kHighSpeedGuid = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                                    0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
// A well-formed GUID that differs from the one this executable binds, for the case where the
// function belongs to another build.
constexpr std::array<uint8_t, 16> kDiagnosticGuid = {0x9C, 0x63, 0x31, 0x98, 0xF8, 0x60, 0x46, 0xD7,
                                                     0x97, 0x1E, 0xD7, 0x30, 0xEB, 0xDB, 0x02, 0xC3};

// The version is stored low byte first, so 0x0110 becomes 0x10, 0x01 at offsets 3 and 4.
Bytes header(uint16_t bcd = 0x0110)
{
    return {0x05, 0x24, 0x00, uint8_t(bcd & 0xFF), uint8_t(bcd >> 8)};
}
// The last byte holds the capabilities, which the class object is expected to hand back as 0x06.
Bytes acm()
{
    return {0x04, 0x24, 0x02, 0x06};
}
// The length is four fixed bytes plus one for each subordinate: an empty Union is 4 bytes long and
// one with ten subordinates 14. Nothing checks that the interfaces exist, so a case can name a
// missing one.
Bytes unionOf(uint8_t master, const Bytes &subordinates)
{
    Bytes bytes{uint8_t(4 + subordinates.size()), 0x24, 0x06, master};
    bytes.insert(bytes.end(), subordinates.begin(), subordinates.end());
    return bytes;
}
// Five fixed bytes come before the 16 of the GUID, hence the length of 21.
Bytes mdlm(const std::array<uint8_t, 16> &guid)
{
    Bytes bytes{21, 0x24, 0x12, 0x00, 0x01};
    bytes.insert(bytes.end(), guid.begin(), guid.end());
    return bytes;
}
// Ethernet Networking: iMACAddress 4, statistics 0x11223344, segment 1514,
// 8 multicast filters, 2 power filters.
Bytes ethernet(uint8_t macIndex = 4)
{
    // Multi-byte fields are little-endian: 0xEA, 0x05 is the segment size 0x05EA, or 1514. A
    // macIndex of 0 means that there is no string.
    return {13, 0x24, 0x0F, macIndex, 0x44, 0x33, 0x22, 0x11, 0xEA, 0x05, 0x08, 0x00, 0x02};
}

// A communication interface 0 of the subclass with the given class-specific
// descriptors, and data interfaces from 1 on (the first with bulk pipes, the
// others empty).
Bytes cdcFunction(uint8_t subClass, const std::vector<Bytes> &functional, uint8_t dataInterfaces = 1)
{
    ConfigurationBuilder builder(1);
    builder.interface(0, 0, 1, 0x02, subClass, 0x01);
    // Class-specific descriptors belong to the interface they follow, so they go in before the
    // next interface begins. Their order is kept, because some cases depend on what comes right
    // after a descriptor.
    for (const Bytes &descriptor : functional)
        builder.raw(descriptor);
    builder.interruptIn(0x83, 16);
    builder.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
    // Interface 1 exists whatever the count, so the loop adds just the ones from 2 on. A count of
    // 10 gives interfaces 2 to 10 without endpoints, enough for a Union of ten to name real
    // interfaces.
    for (uint8_t number = 2; number <= dataInterfaces; ++number)
        builder.interface(number, 0, 0, 0x0A);
    return builder.build();
}

// Sets up the class binding before the device starts, since starting it is what creates the class
// object. The tests then look at the start's status and at the object left in the device context.
class CdcClassTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        UsbStackTest::SetUp();
        bindings_[0] = InterfaceBinding{&CdcInterfaceClass, nullptr, nullptr, nullptr, nullptr, {}};
    }

    // Has to be called before startWith; a binding changed after the start would not affect the
    // object already created.
    void bindMdlm() { bindings_[0] = InterfaceBinding{&MdlmInterfaceClass, nullptr, nullptr, nullptr, nullptr, {}}; }

    // Returns the status of the start instead of asserting it, so that the same helper serves the
    // cases where binding must fail.
    NTSTATUS startWith(Bytes configuration)
    {
        useDevice(DeviceDescriptorBytes(1), {std::move(configuration)});
        plug();
        return start();
    }

    // Null when the function was refused. The cast holds for tests that leave the CDC class bound.
    CdcClassObject *object() { return static_cast<CdcClassObject *>(context()->ClassObject); }
};

// ---------------------------------------------------------------------------
// Which functions bind, and the Union they keep.

struct BindCase {
    const char *name;
    uint8_t subClass;
    std::vector<Bytes> functional;
    uint8_t dataInterfaces;
    bool binds;
    // Compared just when binds is true, as a refused function has no object to count in.
    ULONG subordinates;
};

// Lets the test framework print the row's name in place of its raw bytes.
void PrintTo(const BindCase &c, std::ostream *os)
{
    *os << c.name;
}

// Subclass 0x02 is strict: it needs a header with a high enough version, its own descriptor and a
// Union whose interfaces all exist. Subclass 0x09 also binds with an empty or absent Union, and a
// missing interface costs it the Union but not the binding. The other subclasses are placed
// between these two by the same means.
const BindCase kBindCases[] = {
    {"AcmWithVersion0110", 0x02, {header(0x0110), acm(), unionOf(0, {1})}, 1, true, 1},
    {"AcmWithVersion00FFIsRefused", 0x02, {header(0x00FF), acm(), unionOf(0, {1})}, 1, false, 0},
    // bcdCDC's high byte would be the next descriptor's bLength (4).
    {"AcmWithHeaderCutBeforeVersionIsRefused",
     0x02,
     {Bytes{0x04, 0x24, 0x00, 0x10}, acm(), unionOf(0, {1})},
     1,
     false,
     0},
    {"AcmWithoutHeaderIsRefused", 0x02, {acm(), unionOf(0, {1})}, 1, false, 0},
    {"AcmWithoutAcmDescriptorIsRefused", 0x02, {header(), unionOf(0, {1})}, 1, false, 0},
    {"AcmWithEmptyUnionIsRefused", 0x02, {header(), acm(), unionOf(0, {})}, 1, false, 0},
    {"AcmWithoutUnionIsRefused", 0x02, {header(), acm()}, 1, false, 0},
    {"AcmNamingAMissingInterfaceIsRefused", 0x02, {header(), acm(), unionOf(0, {1, 7})}, 1, false, 0},
    {"DmmWithEmptyUnion", 0x09, {header(), Bytes{0x05, 0x24, 0x14, 0x00, 0x01}, unionOf(0, {})}, 1, true, 0},
    {"DmmWithoutUnion", 0x09, {header(), Bytes{0x05, 0x24, 0x14, 0x00, 0x01}}, 1, true, 0},
    // The lenient rule gives up the whole Union at the first missing interface.
    {"DmmNamingAMissingInterfaceKeepsNone",
     0x09,
     {header(), Bytes{0x05, 0x24, 0x14, 0x00, 0x01}, unionOf(0, {1, 7})},
     1,
     true,
     0},
    {"UnionOfTenKeepsTheFirstEight", 0x02, {header(), acm(), unionOf(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, 10, true, 8},
    {"McpcWithEmptyUnion", 0x88, {header(), acm(), unionOf(0, {}), Bytes{0x05, 0x24, 0x11, 0x00, 0x01}}, 1, true, 0},
    {"McpcWithoutModeListIsRefused", 0x88, {header(), acm(), unionOf(0, {1})}, 1, false, 0},
    {"ObexNeedsItsUnion", 0x0B, {header(), Bytes{0x05, 0x24, 0x15, 0x00, 0x01}}, 1, false, 0},
    {"WhcmWithUnion", 0x08, {header(), Bytes{0x05, 0x24, 0x11, 0x00, 0x01}, unionOf(0, {1})}, 1, true, 1},
    {"UnknownSubclassIsRefused", 0x03, {header(), unionOf(0, {1})}, 1, false, 0},
};

// Runs the table through a full device start, so the descriptor checks are seen by their effect on
// the tree and the context.
class CdcBindTest : public CdcClassTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(CdcBindTest, BindsOrRefusesLeavingNothingBehind)
{
    const BindCase &c = GetParam();
    NTSTATUS status = startWith(cdcFunction(c.subClass, c.functional, c.dataInterfaces));
    if (!c.binds) {
        EXPECT_FALSE(NT_SUCCESS(status));
        // A refusal must clear the context's pointer too, or later code would take a failed
        // function for a bound one.
        EXPECT_EQ(context()->ClassObject, nullptr);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(object(), nullptr);
    EXPECT_EQ(object()->DeviceObject, fdo_);
    EXPECT_EQ(object()->CommunicationInterface->InterfaceNumber, 0u);
    EXPECT_EQ(object()->SubordinateCount, c.subordinates);
    // The bound cases list their subordinates as 1, 2, 3 and so on, so the entry at index 0 must
    // be interface 1. In the case of ten this also shows that the first eight are kept in order.
    for (ULONG index = 0; index < c.subordinates; ++index)
        EXPECT_EQ(object()->Subordinates[index]->InterfaceNumber, index + 1) << index;
}

// The suffix taken from the row must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, CdcBindTest, ::testing::ValuesIn(kBindCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CdcClassTest, AcmKeepsItsDescriptorAndCapabilities)
{
    ASSERT_EQ(startWith(cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})), STATUS_SUCCESS);
    ASSERT_NE(object()->FunctionDescriptor, nullptr);
    // Offset 2 is the descriptor's subtype, which shows that the pointer leads to the ACM
    // descriptor and not to the header or the Union.
    EXPECT_EQ(object()->FunctionDescriptor[2], 0x02);
    EXPECT_EQ(object()->AcmCapabilities, 0x06);
    EXPECT_EQ(object()->McpcFunction, 0);
}

// Subtype 0x12 is enough to bind where a function with neither list is refused, but the pointer to
// the function descriptor is filled from subtype 0x11 alone.
TEST_F(CdcClassTest, McpcWithOnlyTheSecondModeListHasNoFunctionDescriptor)
{
    ASSERT_EQ(startWith(cdcFunction(0x88, {header(), acm(), unionOf(0, {1}), Bytes{0x05, 0x24, 0x12, 0x00, 0x03}})),
              STATUS_SUCCESS);
    EXPECT_EQ(object()->FunctionDescriptor, nullptr);
    EXPECT_EQ(object()->McpcFunction, 1);
    EXPECT_EQ(object()->ModeSelected, 0);
    EXPECT_EQ(object()->Active, 0);
}

// The mode list is looked for with its own descriptor type before 0x24.
TEST_F(CdcClassTest, McpcPrefersTheModeListOfItsOwnType)
{
    // The list of type 0x24 comes first in the configuration, so taking the first match of either
    // type would give the wrong one.
    ASSERT_EQ(startWith(cdcFunction(0x88, {header(), acm(), unionOf(0, {1}), Bytes{0x05, 0x24, 0x11, 0x00, 0x01},
                                           Bytes{0x05, 0x44, 0x11, 0x00, 0x02}})),
              STATUS_SUCCESS);
    ASSERT_NE(object()->FunctionDescriptor, nullptr);
    // Offset 1 is the descriptor type, the byte in which the two lists differ besides their last.
    EXPECT_EQ(object()->FunctionDescriptor[1], 0x44);
}

// ---------------------------------------------------------------------------
// Ethernet functions and their MAC address string.

struct MacCase {
    // A row changes just the string; the descriptors around it are the same valid ones each time.
    const char *name;
    std::u16string text;
    bool binds;
};

void PrintTo(const MacCase &c, std::ostream *os)
{
    *os << c.name;
}

// Besides the good address, each string breaks one rule: lower case, 11 digits, 13 digits, and a G
// as the last digit.
const MacCase kMacCases[] = {
    {"UpperCase", u"001122AABBCC", true},
    {"LowerCaseIsRefused", u"001122aabbcc", false},
    {"ShortIsRefused", u"001122AABBC", false},
    {"LongIsRefused", u"001122AABBCCD", false},
    {"OtherLettersAreRefused", u"001122AABBCG", false},
};

// Takes the start apart into its steps, because the string has to be in place before the device is
// plugged in.
class MacAddressTest : public CdcClassTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacAddressTest, EcmNeedsTwelveUpperCaseHexDigits)
{
    useDevice(DeviceDescriptorBytes(1), {cdcFunction(0x06, {header(), unionOf(0, {1}), ethernet()})});
    // The index has to match the default one in ethernet(), which is 4.
    device().setString(4, GetParam().text);
    plug();
    NTSTATUS status = start();
    if (!GetParam().binds) {
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(context()->ClassObject, nullptr);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Two digits make one byte, the first being the high half: "AA" becomes 0xAA.
    const UCHAR expected[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(0, std::memcmp(object()->MacAddress, expected, sizeof(expected)));
    EXPECT_EQ(object()->EthernetFunction, 1);
    EXPECT_EQ(object()->EthernetVariant, 0u);
    // The remaining values come from the descriptor built by ethernet() and show that its
    // little-endian fields are read in the right order.
    EXPECT_EQ(object()->EthernetStatistics, 0x11223344u);
    EXPECT_EQ(object()->MaximumSegmentSize, 1514);
    EXPECT_EQ(object()->MulticastFilters, 8);
    EXPECT_EQ(object()->PowerFilters, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacAddressTest, ::testing::ValuesIn(kMacCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Subclass 0x86 reads the same descriptor as 0x06, and index 0 leaves it no string to take an
// address from.
TEST_F(CdcClassTest, EthernetWithoutAMacStringIndexIsRefused)
{
    EXPECT_FALSE(NT_SUCCESS(startWith(cdcFunction(0x86, {header(), unionOf(0, {1}), ethernet(0)}))));
    EXPECT_EQ(context()->ClassObject, nullptr);
}

TEST_F(CdcClassTest, EthernetDescriptorTooShortForItsFieldsIsRefused)
{
    Bytes cut = ethernet();
    // The array and its length byte shrink together from 13 to 12, so the descriptor is consistent
    // and just lacks its last field, the power filters. The string is valid, which leaves the
    // length as the reason for the refusal.
    cut.resize(12);
    cut[0] = 12;
    useDevice(DeviceDescriptorBytes(1), {cdcFunction(0x86, {header(), unionOf(0, {1}), cut})});
    device().setString(4, u"001122AABBCC");
    plug();
    EXPECT_FALSE(NT_SUCCESS(start()));
}

// ---------------------------------------------------------------------------
// Selection.

// The selection lists the function's interfaces first, in the Union's order,
// and stays in the node as the record of what was selected.
TEST_F(CdcClassTest, SelectionPutsTheFunctionFirstAndKeepsTheRecord)
{
    // The communication interface is number 1 and its data interface number 2. Interface 0 lies
    // outside the function but has bulk pipes of its own, so taking interfaces by number would
    // find the wrong ones.
    ConfigurationBuilder builder(1);
    builder.interface(0, 0, 2, 0x0A).bulkIn(0x85).bulkOut(0x06);
    builder.interface(1, 0, 1, 0x02, 0x02, 0x01).raw(header()).raw(acm()).raw(unionOf(1, {2})).interruptIn(0x83, 16);
    builder.interface(2, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
    ASSERT_EQ(startWith(builder.build()), STATUS_SUCCESS);
    ASSERT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), 1u);
    PURB record = tree()->SelectedConfiguration->SelectionRecord;
    ASSERT_NE(record, nullptr);
    // The entries vary in size with their number of pipes, so each next one is found by adding the
    // current entry's Length in bytes. Stepping by the size of the structure would land in the
    // wrong place.
    auto *entry = &record->UrbSelectConfiguration.Interface;
    EXPECT_EQ(entry->InterfaceNumber, 1);
    entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
    EXPECT_EQ(entry->InterfaceNumber, 2);
    entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
    // The interface outside the function is still selected, but after the function's own.
    EXPECT_EQ(entry->InterfaceNumber, 0);
    EXPECT_NE(context()->ConfigurationHandle, nullptr);
    // The record stays in the node after the selection is done and must not go on pointing to the
    // descriptor used for it.
    EXPECT_EQ(record->UrbSelectConfiguration.ConfigurationDescriptor, nullptr);

    PipeReport report{};
    ASSERT_EQ(GetCdcDataPipes(fdo_, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.Kind, 2u);
    ASSERT_NE(report.InterfaceInformation, nullptr);
    EXPECT_EQ(report.InterfaceInformation->InterfaceNumber, 2);
    ASSERT_NE(report.InPipe, nullptr);
    ASSERT_NE(report.OutPipe, nullptr);
    // Addresses 0x81 and 0x02 belong to interface 2; a report of 0x85 and 0x06 would mean the
    // unrelated interface 0 was taken.
    EXPECT_EQ(report.InPipe->EndpointAddress, 0x81);
    EXPECT_EQ(report.OutPipe->EndpointAddress, 0x02);
    // The handle is filled in by the selection, so a value here shows that the report reads the
    // selected interface and not just its descriptors.
    EXPECT_NE(report.InPipe->PipeHandle, nullptr);
}

// A second function of the selected configuration finds its entries in the
// kept record and selects nothing on the device.
TEST_F(CdcClassTest, SelectionAlreadyMadeIsFoundInTheRecord)
{
    // Two functions share one configuration: interfaces 0 and 1 form the first, 2 and 3 the
    // second.
    ConfigurationBuilder builder(1);
    builder.interface(0, 0, 1, 0x02, 0x02, 0x01).raw(header()).raw(acm()).raw(unionOf(0, {1})).interruptIn(0x83, 16);
    builder.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
    builder.interface(2, 0, 0, 0x02, 0x09, 0x00)
        .raw(header())
        .raw(Bytes{0x05, 0x24, 0x14, 0x00, 0x01})
        .raw(unionOf(2, {3}));
    builder.interface(3, 0, 2, 0x0A).bulkIn(0x84).bulkOut(0x05);
    ASSERT_EQ(startWith(builder.build()), STATUS_SUCCESS);
    // Counted after the start, so that the comparison below shows whether the second object caused
    // another selection.
    size_t selections = transferCount(URB_FUNCTION_SELECT_CONFIGURATION);

    AltSettingNode *dmm = settingAt(interfaceAt(configurationAt(0), 2), 0);
    PVOID second = nullptr;
    // Created by hand next to the first function's object, which the device context keeps.
    ASSERT_EQ(CreateCdcClassObject(fdo_, dmm, &second), STATUS_SUCCESS);
    auto *other = static_cast<CdcClassObject *>(second);
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), selections);
    ASSERT_EQ(other->SubordinateCount, 1u);
    PipeReport report{};
    // The variant that takes an object is needed here, since the context leads to the first
    // function and its endpoint 0x81.
    ASSERT_EQ(GetCdcDataPipesEx(nullptr, other, nullptr, &report), STATUS_SUCCESS);
    ASSERT_NE(report.InPipe, nullptr);
    EXPECT_EQ(report.InPipe->EndpointAddress, 0x84);
    // A handle without a new selection must have come from the record the first function left.
    EXPECT_NE(report.InPipe->PipeHandle, nullptr);
    // The context does not hold this object, so the test destroys it itself. A null object is
    // accepted by the same call.
    EXPECT_EQ(DestroyCdcClassObjectEx(fdo_, other), STATUS_SUCCESS);
    EXPECT_EQ(DestroyCdcClassObjectEx(fdo_, nullptr), STATUS_SUCCESS);
}

TEST_F(CdcClassTest, SelectionWithoutARecordOfTheInterfaceFails)
{
    ASSERT_EQ(startWith(cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})), STATUS_SUCCESS);
    PURB record = tree()->SelectedConfiguration->SelectionRecord;
    // Takes the record away while the configuration still counts as selected, so there is nothing
    // to find the interfaces in.
    tree()->SelectedConfiguration->SelectionRecord = nullptr;
    EXPECT_EQ(SelectCdcFunctionInterfaces(fdo_, object()), STATUS_UNSUCCESSFUL);
    // Put back before anything else uses the tree. The second call then succeeds, which shows that
    // the failed one did not spoil the object.
    tree()->SelectedConfiguration->SelectionRecord = record;
    EXPECT_EQ(SelectCdcFunctionInterfaces(fdo_, object()), STATUS_SUCCESS);
}

TEST_F(CdcClassTest, FailedSelectionLeavesNoHandleAndNoObject)
{
    useDevice(DeviceDescriptorBytes(1), {cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})});
    // Request 0x09 to the device is SET_CONFIGURATION. The stall is set up before the plug, so
    // that the descriptors are read normally and the selection is what fails.
    device().failControl(devices::ControlMatch{.bmRequestType = 0x00, .bRequest = 0x09}, devices::UsbFault::stall(-1));
    plug();
    EXPECT_FALSE(NT_SUCCESS(start()));
    // Both pointers are checked because the object exists by the time the selection runs, and a
    // failure has to undo it.
    EXPECT_EQ(context()->ConfigurationHandle, nullptr);
    EXPECT_EQ(context()->ClassObject, nullptr);
}

// The configuration the oldest USB stack gets holds nothing it cannot read.
TEST_F(CdcClassTest, SelectionOnTheOldestSystemTakesTheFilteredCopy)
{
    // Set before the start, because the selection is made during it. What the filtered copy
    // contains is checked by FilterTest below; here the start must succeed with one selection.
    setOsVersion(1);
    ASSERT_EQ(startWith(cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})), STATUS_SUCCESS);
    auto selections = transfers(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selections.size(), 1u);
}

// ---------------------------------------------------------------------------
// Pipe reports of a data interface.

struct PipeCase {
    const char *name;
    // The order matters: the first two pipes are sorted into the report as they come, and their
    // number becomes the interface's endpoint count.
    std::vector<std::pair<uint8_t, uint8_t>> endpoints; // address, attributes
    bool interfaceOnly;
    // An int, so that -1 can stand beside addresses from 0x00 to 0xFF.
    int in; // endpoint address, or -1 for none
    int out;
};

void PrintTo(const PipeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each of the two pipes looked at goes to the side its direction names, and a later one replaces
// an earlier one. With 0x81 and then 0x83 the IN side ends as 0x83 and the OUT side stays empty.
const PipeCase kPipeCases[] = {
    {"InAndOut", {{0x81, 0x02}, {0x02, 0x02}}, false, 0x81, 0x02},
    {"OutThenIn", {{0x02, 0x02}, {0x81, 0x02}}, false, 0x81, 0x02},
    {"OneBulkInIsSeenTwice", {{0x81, 0x02}}, false, 0x81, -1},
    {"TwoInsTheSecondWins", {{0x81, 0x02}, {0x83, 0x02}}, false, 0x83, -1},
    {"NoPipes", {}, true, -1, -1},
};

class CdcPipeReportTest : public CdcClassTest, public ::testing::WithParamInterface<PipeCase> {};

// Uses the lenient subclass with a Union naming interface 1, the interface each row gives its own
// endpoints.
TEST_P(CdcPipeReportTest, ReportsTheFirstTwoPipesByDirection)
{
    const PipeCase &c = GetParam();
    ConfigurationBuilder builder(1);
    builder.interface(0, 0, 1, 0x02, 0x09, 0x00)
        .raw(header())
        .raw(Bytes{0x05, 0x24, 0x14, 0x00, 0x01})
        .raw(unionOf(0, {1}));
    // Address 0x85 is used by none of the rows, so the communication interface cannot clash with
    // the endpoints under test.
    builder.interruptIn(0x85, 16);
    builder.interface(1, 0, uint8_t(c.endpoints.size()), 0x0A);
    for (auto [address, attributes] : c.endpoints)
        builder.endpoint(address, attributes);
    ASSERT_EQ(startWith(builder.build()), STATUS_SUCCESS);
    PipeReport report{};
    ASSERT_EQ(GetCdcDataPipes(fdo_, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.Kind, 2u);
    // The interface is reported even for the row without pipes; just the two pipe pointers are
    // empty then.
    ASSERT_NE(report.InterfaceInformation, nullptr);
    EXPECT_EQ(report.InterfaceInformation->InterfaceNumber, 1);
    if (c.in < 0) {
        EXPECT_EQ(report.InPipe, nullptr);
    } else {
        ASSERT_NE(report.InPipe, nullptr);
        EXPECT_EQ(report.InPipe->EndpointAddress, c.in);
    }
    if (c.out < 0) {
        EXPECT_EQ(report.OutPipe, nullptr);
    } else {
        ASSERT_NE(report.OutPipe, nullptr);
        EXPECT_EQ(report.OutPipe->EndpointAddress, c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CdcPipeReportTest, ::testing::ValuesIn(kPipeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CdcClassTest, PipeReportWithoutSubordinatesNamesNothing)
{
    ASSERT_EQ(startWith(cdcFunction(0x09, {header(), Bytes{0x05, 0x24, 0x14, 0x00, 0x01}})), STATUS_SUCCESS);
    // The pointer starts as a value that is neither null nor usable, so the null checked below
    // must have been written by the call. It is never followed.
    PipeReport report{0, reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(1), nullptr, nullptr};
    ASSERT_EQ(GetCdcDataPipes(fdo_, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.Kind, 2u);
    EXPECT_EQ(report.InterfaceInformation, nullptr);
    // With no object at all the answer is the same: success and no interface.
    ASSERT_EQ(GetCdcDataPipesEx(nullptr, nullptr, nullptr, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.InterfaceInformation, nullptr);
}

TEST_F(CdcClassTest, DestroyClearsTheDeviceContextsObject)
{
    ASSERT_EQ(startWith(cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})), STATUS_SUCCESS);
    // The variant without an object takes it from the device context and must clear the pointer
    // there, so that nothing finds the destroyed object later.
    EXPECT_EQ(DestroyCdcClassObject(fdo_), STATUS_SUCCESS);
    EXPECT_EQ(context()->ClassObject, nullptr);
}

// ---------------------------------------------------------------------------
// The MDLM class: the build's GUID, and descriptors too short for it.

struct MdlmCase {
    const char *name;
    Bytes mdlmDescriptor;
    // May be empty, in which case nothing is added to the configuration.
    Bytes after; // the descriptor that follows it
    bool binds;
};

// Drops the last GUID byte and lowers the length from 21 to 20 to match, so the descriptor is
// well-formed but holds just 15 bytes of the GUID.
Bytes truncatedMdlm()
{
    Bytes bytes = mdlm(kHighSpeedGuid);
    bytes.pop_back();
    bytes[0] = 20;
    return bytes;
}

// A class-specific filler of the given length.
Bytes filler(uint8_t length)
{
    // The length must be at least 3, for the bytes set below. It is also the first byte of the
    // filler, so with 0xA9 the byte after the truncated descriptor completes the GUID for a
    // comparison that ignores the descriptor's length.
    Bytes bytes(length, 0x00);
    bytes[0] = length;
    bytes[1] = 0x24;
    bytes[2] = 0xFE;
    return bytes;
}

void PrintTo(const MdlmCase &c, std::ostream *os)
{
    *os << c.name;
}

// In the last row the Union takes the place of the MDLM descriptor, so the function has a valid
// header and nothing to compare a GUID with.
const MdlmCase kMdlmCases[] = {
    {"OwnGuid", mdlm(kHighSpeedGuid), unionOf(0, {1}), true},
    {"OtherBuildsGuidIsRefused", mdlm(kDiagnosticGuid), unionOf(0, {1}), false},
    // The byte after the short descriptor is the GUID's last one: only its
    // bLength shows that bGUID does not fit.
    {"DescriptorEndingBeforeTheLastGuidByteIsRefused", truncatedMdlm(), filler(kHighSpeedGuid.back()), false},
    {"NoMdlmDescriptorIsRefused", unionOf(0, {1}), Bytes{}, false},
};

class MdlmBindTest : public CdcClassTest, public ::testing::WithParamInterface<MdlmCase> {};

TEST_P(MdlmBindTest, BindsOnlyTheBuildsOwnFunction)
{
    const MdlmCase &c = GetParam();
    // Replaces the CDC binding from SetUp before the start reads it.
    bindMdlm();
    ConfigurationBuilder builder(1);
    // The communication interface has no endpoints, and its descriptors are raw so that a case can
    // break them.
    builder.interface(0, 0, 0, 0x02, 0x0A, 0x00).raw(header()).raw(c.mdlmDescriptor);
    if (!c.after.empty())
        builder.raw(c.after);
    builder.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
    NTSTATUS status = startWith(builder.build());
    if (!c.binds) {
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(context()->ClassObject, nullptr);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    PipeReport report{};
    // Finding the pipes through the device context shows that the start left a usable object
    // there.
    ASSERT_EQ(MdlmFindDataPipes(fdo_, &report), STATUS_SUCCESS);
    ASSERT_NE(report.InPipe, nullptr);
    EXPECT_EQ(report.InPipe->EndpointAddress, 0x81);
    ASSERT_NE(report.OutPipe, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlmBindTest, ::testing::ValuesIn(kMdlmCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CdcClassTest, MdlmClassTakesOnlyItsSubclass)
{
    bindings_[0] = InterfaceBinding{&MdlmInterfaceClass, nullptr, nullptr, nullptr, nullptr, {}};
    useDevice(DeviceDescriptorBytes(1), {cdcFunction(0x02, {header(), acm(), unionOf(0, {1})})});
    plug();
    // The start fails as a whole, but the interface tree remains, so the setting can still be
    // looked up and offered to the class directly.
    ASSERT_FALSE(NT_SUCCESS(start()));
    AltSettingNode *acmSetting = settingAt(interfaceAt(configurationAt(0), 0), 0);
    // Starts as a value other than null, so that the check below proves the failing call cleared
    // it.
    PVOID created = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(MdlmCreateClassObject(fdo_, acmSetting, &created), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(created, nullptr);
}

// ---------------------------------------------------------------------------
// The filtered configuration copy.

class FilterTest : public MachineTest {
protected:
    // A complete ACM function with three class-specific descriptors, the part in which the
    // filtered and the full copy differ.
    Bytes configuration()
    {
        ConfigurationBuilder builder(1);
        builder.interface(0, 0, 1, 0x02, 0x02, 0x01)
            .raw(header())
            .raw(acm())
            .raw(unionOf(0, {1}))
            .interruptIn(0x83, 16);
        builder.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
        return builder.build();
    }
    // Counts the framework's live pool blocks, to compare the number before and after a call.
    size_t live() { return machine().pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks; }
};

TEST_F(FilterTest, OldestSystemKeepsOnlyConfigurationInterfacesAndEndpoints)
{
    Bytes source = configuration();
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    ASSERT_EQ(FilterConfigurationDescriptor(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), 1),
              STATUS_SUCCESS);
    ASSERT_NE(copy, nullptr);
    // The same configuration built without the class-specific descriptors. The builder works out
    // the total length anew, so comparing all the bytes also checks that the copy's wTotalLength
    // was corrected.
    const Bytes expected = [] {
        ConfigurationBuilder builder(1);
        builder.interface(0, 0, 1, 0x02, 0x02, 0x01).interruptIn(0x83, 16);
        builder.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
        return builder.build();
    }();
    ASSERT_EQ(copy->wTotalLength, expected.size());
    EXPECT_EQ(0, std::memcmp(copy, expected.data(), expected.size()));
    // The copy belongs to the caller, in the failing cases below as well.
    ExFreePool(copy);
}

TEST_F(FilterTest, OtherSystemsGetEverything)
{
    Bytes source = configuration();
    // System code 1 is the one that filters; these others get a copy of the same length and
    // content.
    for (ULONG code : {0u, 2u, 7u}) {
        PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
        ASSERT_EQ(
            FilterConfigurationDescriptor(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), code),
            STATUS_SUCCESS);
        ASSERT_EQ(copy->wTotalLength, source.size());
        EXPECT_EQ(0, std::memcmp(copy, source.data(), source.size())) << code;
        ExFreePool(copy);
    }
}

struct MalformedCase {
    const char *name;
    size_t at; // offset of the byte changed
    uint8_t value;
    // Tells whether the failing call still leaves a copy for the caller to free.
    bool copyHandedOut;
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

// Offset 1 is the configuration's own type, and a wrong one is refused with no copy given out.
// Offset 9 is the length byte of the first descriptor after the 9-byte header: 0 would never
// advance, 1 has no room for a type, and 0xF0 claims 240 bytes, more than the configuration has.
const MalformedCase kMalformedCases[] = {
    {"NotAConfiguration", 1, 0x04, false},
    {"ZeroLengthDescriptor", 9, 0x00, true},
    {"OneByteDescriptor", 9, 0x01, true},
    {"DescriptorPastTheEnd", 9, 0xF0, true},
};

class FilterMalformedTest : public FilterTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(FilterMalformedTest, IsRefusedAndTheCopyIsTheCallers)
{
    Bytes source = configuration();
    source[GetParam().at] = GetParam().value;
    // Counted before the call, so that the final comparison covers everything the failing call
    // allocated.
    size_t before = live();
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    EXPECT_EQ(FilterConfigurationDescriptor(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(copy != nullptr, GetParam().copyHandedOut);
    // The copy can be handed out despite the error status, so a caller that looks at the status
    // alone would lose the block.
    if (copy != nullptr)
        ExFreePool(copy);
    EXPECT_EQ(live(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterMalformedTest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FilterTest, ConfigurationShorterThanItsHeaderIsRefused)
{
    Bytes source = configuration();
    // Offsets 2 and 3 hold wTotalLength, low byte first. A total of 8 is one less than the 9 bytes
    // of the configuration descriptor itself, and it is refused without a copy.
    source[2] = 8;
    source[3] = 0;
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    EXPECT_EQ(FilterConfigurationDescriptor(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(copy, nullptr);
}

} // namespace
} // namespace tq58::test
