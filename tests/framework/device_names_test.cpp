// Device objects and names: instance numbers, the "\Device\" and
// "\DosDevices\" names from the templates or the published name, the link
// hook, and the counted strings the names are built from.
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// Checks how a device gets its instance number and how that number becomes part of its device name
// and link name. The first tests run the number substitution alone; the later ones load a driver,
// add devices on simulated PDOs and read back the names, links and registry values. Names come
// from the personality's templates unless the PDO has a usable published name, so registry values
// must be set before the device is added. Many tests end by counting framework pool blocks, which
// shows that the name strings were freed. The last group covers the counted string helpers by
// themselves.
std::u16string fromWide(PCWSTR text)
{
    // Reads up to the terminating zero, so it suits terminated strings only. A counted string
    // without a terminator needs its Length instead.
    return std::u16string(reinterpret_cast<const char16_t *>(text));
}

struct SubstituteCase {
    const char16_t *text;
    ULONG number;
    const char16_t *expected;
};

class SubstituteInstanceNumberTest : public ::testing::TestWithParam<SubstituteCase> {};

// The substitution works in place and returns the new length in characters, which can be smaller
// than the template's.
TEST_P(SubstituteInstanceNumberTest, WritesTheNumberIntoTheTemplate)
{
    // A writable copy, because the template in the parameter is constant.
    std::u16string buffer = GetParam().text;
    ULONG length = SubstituteInstanceNumber(reinterpret_cast<PWSTR>(buffer.data()), GetParam().number);
    std::u16string expected = GetParam().expected;
    EXPECT_EQ(expected.size(), length);
    // Goes through c_str() because the string object keeps its old size: "tq58mdm###" has 10
    // characters, but with number 0 the text ends after 8.
    EXPECT_EQ(expected, std::u16string(buffer.c_str()));
}

// A template ending in "###" takes the number without padding up to 999, and from 1000 on its last
// three digits, so 1012 gives "012". Other templates have their last three characters overwritten
// by three padded digits, whatever stood there: "tq58bus#" with 0 becomes "tq58b000". A template
// shorter than three characters takes as many of the low digits as fit, so "x" with 42 becomes
// "2", and an empty one stays empty.
INSTANTIATE_TEST_SUITE_P(
    Templates, SubstituteInstanceNumberTest,
    ::testing::Values(SubstituteCase{u"tq58mdm###", 0, u"tq58mdm0"}, SubstituteCase{u"tq58mdm###", 12, u"tq58mdm12"},
                      SubstituteCase{u"tq58mdm###", 999, u"tq58mdm999"},
                      SubstituteCase{u"tq58mdm###", 1000, u"tq58mdm000"},
                      SubstituteCase{u"tq58mdm###", 1012, u"tq58mdm012"}, SubstituteCase{u"###", 7, u"7"},
                      SubstituteCase{u"\\Device\\tq58bus#", 0, u"\\Device\\tq58b000"},
                      SubstituteCase{u"\\DosDevices\\tq58bus#", 1, u"\\DosDevices\\tq58b001"},
                      SubstituteCase{u"Modemxxx", 1005, u"Modem005"}, SubstituteCase{u"ab", 7, u"07"},
                      SubstituteCase{u"x", 42, u"2"}, SubstituteCase{u"", 3, u""}));

TEST(SubstituteInstanceNumberNullTest, ANullBufferHasLengthZero)
{
    EXPECT_EQ(0u, SubstituteInstanceNumber(nullptr, 4));
}

struct NameCase {
    const char *name;
    const char16_t *published; // null: none
    // Zero means the value is not written to the registry at all.
    ULONG useInstanceNumber;
    const char16_t *linkTemplate;
    const char16_t *deviceTemplate;
    const char16_t *device;
    const char16_t *link;
};

// Loads the test driver with the given name templates.
class NameTemplateTest : public StubBusTest {
public:
    // Must run before a device is added, since the names are built while adding it. Its assertion
    // ends only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    void loadWithTemplates(const char16_t *linkTemplate, const char16_t *deviceTemplate)
    {
        DriverPersonality p = RecordingPersonality();
        p.LinkNameTemplate = reinterpret_cast<PCWSTR>(linkTemplate);
        p.DeviceNameTemplate = reinterpret_cast<PCWSTR>(deviceTemplate);
        ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    }
};

class DeviceNameTest : public NameTemplateTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNameTest, NamesTheDeviceAndItsLink)
{
    const NameCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(loadWithTemplates(c.linkTemplate, c.deviceTemplate));
    PDEVICE_OBJECT pdo = createPdo();
    if (c.published != nullptr)
        setDriverString(pdo, u"PublishedDeviceName", c.published);
    if (c.useInstanceNumber != 0)
        setDriverDword(pdo, u"UseInstanceNumberForSymLink", c.useInstanceNumber);
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    PDEVICE_OBJECT device = deviceOn(pdo);
    EXPECT_EQ(std::u16string(c.device), deviceName(device));
    // LinkName is a counted string whose Length is in bytes, so half of it is the number of
    // characters.
    EXPECT_EQ(std::u16string(c.link),
              std::u16string(reinterpret_cast<const char16_t *>(GetDeviceContext(device)->LinkName.Buffer),
                             GetDeviceContext(device)->LinkName.Length / 2));
    EXPECT_TRUE(linkExists(c.link));
    // Removal must delete the symbolic link and release the name strings, leaving no framework
    // allocation behind.
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_FALSE(linkExists(c.link));
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

const char16_t kLink[] = u"\\DosDevices\\tqtest###";
const char16_t kDevice[] = u"\\Device\\tqtest###";

// The first device has instance number 0, and its link takes the number one higher unless the
// registry value asks for the instance number itself. A published name ending in one or three
// hashes after other text has them replaced by the plain number: "Port#" gives "Port0" and
// "Port1". With no hash, two hashes or nothing but hashes, the text is kept and three digits
// follow, as in "Modem000" or "Port##000". A name containing a backslash is passed over for the
// template.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameTest,
    ::testing::Values(
        NameCase{"hash_template", nullptr, 0, kLink, kDevice, u"\\Device\\tqtest0", u"\\DosDevices\\tqtest1"},
        NameCase{"link_number_is_instance", nullptr, 1, kLink, kDevice, u"\\Device\\tqtest0", u"\\DosDevices\\tqtest0"},
        NameCase{"single_hash_template", nullptr, 0, u"\\DosDevices\\tq58bus#", u"\\Device\\tq58bus#",
                 u"\\Device\\tq58b000", u"\\DosDevices\\tq58b001"},
        NameCase{"published_plain", u"Modem", 0, kLink, kDevice, u"\\Device\\Modem000", u"\\DosDevices\\Modem001"},
        NameCase{"published_one_hash", u"Port#", 0, kLink, kDevice, u"\\Device\\Port0", u"\\DosDevices\\Port1"},
        NameCase{"published_two_hashes", u"Port##", 0, kLink, kDevice, u"\\Device\\Port##000",
                 u"\\DosDevices\\Port##001"},
        NameCase{"published_three_hashes", u"Ab###", 0, kLink, kDevice, u"\\Device\\Ab0", u"\\DosDevices\\Ab1"},
        NameCase{"published_only_hashes", u"###", 0, kLink, kDevice, u"\\Device\\###000", u"\\DosDevices\\###001"},
        // A published name that would leave its directory is not used.
        NameCase{"published_with_separator", u"..\\Evil", 0, kLink, kDevice, u"\\Device\\tqtest0",
                 u"\\DosDevices\\tqtest1"},
        NameCase{"published_into_other_directory", u"\\GLOBAL??\\COM1", 0, kLink, kDevice, u"\\Device\\tqtest0",
                 u"\\DosDevices\\tqtest1"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

class InstanceNumberTest : public StubBusTest {
public:
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality())); }
    ULONG numberOf(PDEVICE_OBJECT pdo) { return contextOn(pdo)->InstanceNumber; }
    // Devices with the numbers 0, 1 and 3 (2 removed again).
    void makeZeroOneThree()
    {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(STATUS_SUCCESS, addDevice(createPdo()));
        sendPnp(deviceOn(pdos[2]), IRP_MN_REMOVE_DEVICE);
    }
};

// The number is saved only once a second device coexists, so a lone device leaves its registry key
// untouched.
TEST_F(InstanceNumberTest, ASingleDeviceRecordsNoNumber)
{
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    ULONG saved = 0;
    EXPECT_FALSE(readDriverDword(pdo, u"SavedInstanceNumber", saved));
}

// Adding the second device also writes the number of the first, which was added without saving
// one.
TEST_F(InstanceNumberTest, ASecondDeviceRecordsTheNumbersOfBoth)
{
    PDEVICE_OBJECT first = createPdo();
    PDEVICE_OBJECT second = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(first));
    ASSERT_EQ(STATUS_SUCCESS, addDevice(second));
    // Starts at a value that neither device has, so a read that left it unchanged could not pass
    // as number 0 or 1.
    ULONG saved = 99;
    ASSERT_TRUE(readDriverDword(first, u"SavedInstanceNumber", saved));
    EXPECT_EQ(0u, saved);
    ASSERT_TRUE(readDriverDword(second, u"SavedInstanceNumber", saved));
    EXPECT_EQ(1u, saved);
}

TEST_F(InstanceNumberTest, TheLowestFreeNumberIsReused)
{
    makeZeroOneThree();
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    // Numbers 0, 1 and 3 are in use, so the gap at 2 is filled before 4 is considered.
    EXPECT_EQ(2u, numberOf(pdo));
}

struct SavedCase {
    ULONG saved;
    ULONG expected;
};

class SavedInstanceNumberTest : public InstanceNumberTest, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedInstanceNumberTest, ChoosesTheSavedNumberWhenFree)
{
    makeZeroOneThree();
    PDEVICE_OBJECT pdo = createPdo();
    // Has to be in place before the device is added, because that is when the number is chosen.
    setDriverDword(pdo, u"SavedInstanceNumber", GetParam().saved);
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    EXPECT_EQ(GetParam().expected, numberOf(pdo));
    // And a later device is still created.
    PDEVICE_OBJECT later = createPdo();
    EXPECT_EQ(STATUS_SUCCESS, addDevice(later));
}

// With 0, 1 and 3 in use, a free saved number such as 7 is taken as it is, while a saved 1 or 3
// falls back to the lowest free number, 2. The highest number that can be honoured is 1023; 1024
// is already out of range and also leads to 2.
INSTANTIATE_TEST_SUITE_P(Saved, SavedInstanceNumberTest,
                         ::testing::Values(SavedCase{7, 7}, SavedCase{1, 2}, SavedCase{3, 2}, SavedCase{2, 2},
                                           SavedCase{1023, 1023},
                                           // Negative counts as 0, which is taken.
                                           SavedCase{0xFFFFFFFF, 2},
                                           // Beyond the numbers tracked: treated as not saved.
                                           SavedCase{1024, 2}, SavedCase{5000, 2}));

TEST_F(InstanceNumberTest, AnUnusableSavedNumberIsReplacedOnceAnotherDeviceExists)
{
    PDEVICE_OBJECT first = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(first));
    PDEVICE_OBJECT pdo = createPdo();
    // The value is beyond the tracked range, so the device gets the lowest free number, 1. As the
    // first device is present, that number is then saved over the 5000.
    setDriverDword(pdo, u"SavedInstanceNumber", 5000);
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    ULONG saved = 0;
    ASSERT_TRUE(readDriverDword(pdo, u"SavedInstanceNumber", saved));
    EXPECT_EQ(1u, saved);
    EXPECT_EQ(1u, numberOf(pdo));
}

// A device that is going away still holds its number but counts as no
// coexisting device, so nothing is recorded for either.
TEST_F(InstanceNumberTest, ADeviceGoingAwayKeepsItsNumberButRecordsNothing)
{
    PDEVICE_OBJECT first = createPdo();
    PDEVICE_OBJECT going = addAndStart(first);
    sendPnp(going, IRP_MN_SURPRISE_REMOVAL);
    // Confirms the state the test depends on: after the surprise removal the device refuses USB
    // requests but has not been removed yet.
    ASSERT_EQ(1, GetDeviceContext(going)->UsbRequestsRefused);
    PDEVICE_OBJECT second = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(second));
    // Number 0 is still held by the departing device, so the new one gets 1 even though it counts
    // as the only device for saving.
    EXPECT_EQ(1u, numberOf(second));
    ULONG saved = 0;
    EXPECT_FALSE(readDriverDword(first, u"SavedInstanceNumber", saved));
    EXPECT_FALSE(readDriverDword(second, u"SavedInstanceNumber", saved));
}

// Numbers 1000 apart: a "###" template names them apart, any other template
// overwrites its last three characters with the same digits, so the second
// device's name is taken.
struct ThousandApartCase {
    const char *name;
    const char16_t *linkTemplate;
    const char16_t *deviceTemplate;
    // The expected result of adding the second device. It also decides which of the two sets of
    // checks the test runs.
    NTSTATUS secondStatus;
};

class ThousandApartTest : public NameTemplateTest, public ::testing::WithParamInterface<ThousandApartCase> {};

TEST_P(ThousandApartTest, NamesDevicesWhoseNumbersDifferByAThousand)
{
    const ThousandApartCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(loadWithTemplates(c.linkTemplate, c.deviceTemplate));
    PDEVICE_OBJECT first = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(first));
    PDEVICE_OBJECT second = createPdo();
    // 1000 lies within the tracked range and is free, so the saved number is accepted and any
    // difference in outcome comes from the name alone.
    setDriverDword(second, u"SavedInstanceNumber", 1000);
    EXPECT_EQ(c.secondStatus, addDevice(second));
    if (NT_SUCCESS(c.secondStatus)) {
        EXPECT_EQ(1000u, contextOn(second)->InstanceNumber);
        // The first device is "tqtest0" and this one "tqtest000": the unpadded 0 and the three low
        // digits of 1000 are different names.
        EXPECT_EQ(u"\\Device\\tqtest000", deviceName(deviceOn(second)));
        sendPnp(deviceOn(second), IRP_MN_REMOVE_DEVICE);
    } else {
        // The failed addition must leave no device attached to the second PDO. The pool check
        // below then shows that its strings were released too, since only the first device is
        // removed.
        EXPECT_EQ(nullptr, deviceOn(second));
    }
    sendPnp(deviceOn(first), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// With the single hash template, 0 and 1000 both end in "000", so both devices would be called
// "tq58b000" and the second creation collides.
INSTANTIATE_TEST_SUITE_P(Templates, ThousandApartTest,
                         ::testing::Values(ThousandApartCase{"hash_template", kLink, kDevice, STATUS_SUCCESS},
                                           ThousandApartCase{"single_hash_template", u"\\DosDevices\\tq58bus#",
                                                             u"\\Device\\tq58bus#", STATUS_OBJECT_NAME_COLLISION}),
                         [](const ::testing::TestParamInfo<ThousandApartCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(StubBusTest, TheLinkHookReplacesTheSymbolicLink)
{
    DriverPersonality p = RecordingPersonality();
    p.CreateLink = TestCreateLinkHook;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    EXPECT_EQ(1u, recorder.count("CreateLink"));
    // This is the link name the templates would have given the first device, so its absence shows
    // that the hook ran instead of the default creation.
    EXPECT_FALSE(linkExists(u"\\DosDevices\\tqtest1"));
    // Its names are the driver's; the framework still frees their strings.
    sendPnp(deviceOn(pdo), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, AFailingLinkHookFailsTheAddDevice)
{
    DriverPersonality p = RecordingPersonality();
    p.CreateLink = TestCreateLinkHook;
    // The hook's status must come back from the addition unchanged, and the device object created
    // before it must be deleted again.
    recorder.createLinkStatus = STATUS_OBJECT_NAME_COLLISION;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT pdo = createPdo();
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, addDevice(pdo));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, ALinkThatExistsAlreadyFailsTheAddDevice)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    auto &names = machine.component<sim::ObjectNamespace>();
    // Occupies the link name that the first device will ask for, number 1 for instance 0, and
    // points it elsewhere. The device object can still be created, so the failure comes at the
    // link step and has to be undone.
    ASSERT_EQ(STATUS_SUCCESS, names.createSymbolicLink(u"\\DosDevices\\tqtest1", u"\\Device\\elsewhere"));
    EXPECT_FALSE(NT_SUCCESS(addDevice(createPdo())));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, TheDeleteNamesHookReplacesTheLinkDeletion)
{
    DriverPersonality p = RecordingPersonality();
    p.DeleteNames = TestDeleteNamesHook;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(1u, recorder.count("DeleteNames"));
    // The link still exists after the surprise removal, so the framework left its deletion
    // entirely to the hook.
    EXPECT_TRUE(linkExists(u"\\DosDevices\\tqtest1"));
    // The hook is the driver's way to delete its links; this test's hook
    // does not, so the link is the test's to delete.
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\tqtest1");
    IoDeleteSymbolicLink(&link);
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, SurpriseRemovalDeletesTheLinkOnceAndRemovalDoesNotAgain)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    ASSERT_TRUE(linkExists(u"\\DosDevices\\tqtest1"));
    sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_FALSE(linkExists(u"\\DosDevices\\tqtest1"));
    // The name string is released together with the link, and the null buffer leaves the later
    // removal nothing to delete a second time.
    EXPECT_EQ(nullptr, GetDeviceContext(device)->LinkName.Buffer);
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// Counted strings.

TEST_F(StubBusTest, DuplicateCopiesAndTerminates)
{
    UNICODE_STRING s{};
    ASSERT_EQ(STATUS_SUCCESS, DuplicateCountedString(&s, L"abc"));
    // Length counts 3 characters of 2 bytes without the terminator; MaximumLength includes it,
    // which makes 8.
    EXPECT_EQ(6u, s.Length);
    EXPECT_EQ(8u, s.MaximumLength);
    EXPECT_EQ(u"abc", fromWide(s.Buffer));
    EXPECT_EQ(1u, machine.pool().usageByTag(FRAMEWORK_STRING_POOL_TAG).liveBlocks);
    FreeCountedString(&s);
    // Freeing also clears the fields, so the same variable can be filled again, as later tests do.
    EXPECT_EQ(nullptr, s.Buffer);
    EXPECT_EQ(0u, s.Length);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, DuplicateRefusesAStringTooLongToCount)
{
    // The total of 65536 bytes is one more than a 16-bit MaximumLength can hold.
    std::u16string longText(32767, u'a'); // 65534 bytes + the terminator
    UNICODE_STRING s{};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, DuplicateCountedString(&s, reinterpret_cast<PCWSTR>(longText.c_str())));
    EXPECT_EQ(nullptr, s.Buffer);
    // The longest text that fits: 32766 characters take 65532 bytes, and the terminator makes it
    // 65534, or 0xFFFE.
    std::u16string fits(32766, u'a');
    ASSERT_EQ(STATUS_SUCCESS, DuplicateCountedString(&s, reinterpret_cast<PCWSTR>(fits.c_str())));
    EXPECT_EQ(0xFFFEu, s.MaximumLength);
    FreeCountedString(&s);
}

TEST_F(StubBusTest, ConcatJoinsThreeStrings)
{
    UNICODE_STRING s{};
    ASSERT_EQ(STATUS_SUCCESS, ConcatCountedStrings(&s, L"\\Device\\", L"Port", L"##"));
    EXPECT_EQ(u"\\Device\\Port##", fromWide(s.Buffer));
    // The parts have 8, 4 and 2 characters, together 14, so 28 bytes and 30 with the terminator.
    EXPECT_EQ(28u, s.Length);
    EXPECT_EQ(30u, s.MaximumLength);
    FreeCountedString(&s);
    // A null part is refused as a whole and not treated as empty, and the output stays without a
    // buffer.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ConcatCountedStrings(&s, L"a", nullptr, L"c"));
    EXPECT_EQ(nullptr, s.Buffer);
}

// Lengths whose 16-bit sum wraps to a small number must not give a short
// buffer that the copies then overrun.
TEST_F(StubBusTest, ConcatRefusesLengthsThatDoNotFitACountedString)
{
    // Cut to 16 bits, 66000 would become 464, far less than even one part needs. Each part fits by
    // itself, so the check has to be on the sum.
    std::u16string part(11000, u'x'); // 22000 bytes each, 66000 together
    UNICODE_STRING s{};
    PCWSTR text = reinterpret_cast<PCWSTR>(part.c_str());
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ConcatCountedStrings(&s, text, text, text));
    EXPECT_EQ(nullptr, s.Buffer);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

} // namespace
} // namespace tq58::test
