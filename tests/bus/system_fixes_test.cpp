// The system fixes of the bus device's AddDevice: the TCP window minimum
// and override and the Media Center fixes, each change with its entries in
// the SystemUpdateRecord, and the values the fixes must leave alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "system_fix_fixture.h"

namespace tq58::test {
namespace {

// Asks that the receive window be at least 65535. HKR puts the value in the device's driver key,
// and the flags 0x00010001 make it a DWORD.
const std::string kMinimum = "HKR,,TQ_TCPWindowSizeFix_MinValue,0x00010001,65535";

// One starting state and its expected outcome. before and after describe the system value itself,
// the two recorded fields its entries in the record. A case that must change nothing has equal
// before and after and no entries.
struct WindowCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    // Decides which value the minimum applies to and how it is written. With 4 and 5 it is
    // GlobalMaxTcpWindowSize under Tcpip, as a DWORD. With 2 and 3 it is DefaultRcvWindow under
    // MSTCP, as decimal text for 2 and as a DWORD for 3. With 6 nothing is touched.
    LONG osVersion;
    std::vector<std::string> settings;
    std::u16string key;
    std::u16string value;
    std::optional<TypedValue> before; // none: absent
    std::optional<TypedValue> after;
    // Equals after whenever the driver wrote something, since the record keeps exactly what was
    // put in the registry.
    std::optional<TypedValue> recordedNew;      // none: no entry
    // Held in the type of the driver's write, not in the type found. The text 16384 replaced by a
    // DWORD is recorded as the DWORD 16384, and on Windows 98 a terminated 8192 is recorded
    // without its terminator. Absent although recordedNew is set, it means that the driver created
    // the value.
    std::optional<TypedValue> recordedOriginal; // none: no entry
};

void PrintTo(const WindowCase &c, std::ostream *out)
{
    *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one SystemFixTest already has.
class WindowFixTest : public SystemFixTest, public ::testing::WithParamInterface<WindowCase> {};

// Runs one row of the table: prepares the registry, plugs the handset once, and compares the
// system value and both halves of the record. It then unplugs, so that the driver's allocations
// can be checked after its device is gone.
TEST_P(WindowFixTest, ChangesAndRecordsOrLeavesAlone)
{
    const WindowCase &c = GetParam();
    setOsVersion(c.osVersion);
    // Makes sure the MSTCP key exists. The Windows Me case starts without a value, and without the
    // key the driver's write would fail, as FailedWriteLeavesTheRecordAsItWas shows.
    ASSERT_EQ(registry().writeDword(kMstcpKey, u"Unrelated", 1), STATUS_SUCCESS);
    if (c.before) {
        write(c.key, c.value, *c.before);
    }
    plugWith(c.settings);
    // Without a driver key each read of the record would give nothing, and the cases that expect
    // no entry would pass without having tested the driver.
    ASSERT_FALSE(driverKey().empty()) << pnp().describeDeviceTree();
    // Both sides are optional, so this also covers a value expected to be absent.
    EXPECT_EQ(read(c.key, c.value), c.after);
    EXPECT_EQ(newEntry(c.key, c.value), c.recordedNew);
    EXPECT_EQ(originalEntry(c.key, c.value), c.recordedOriginal);
    // The lookups above see only the expected name. The count also catches an entry made for some
    // other value or under a differently spelled key.
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), c.recordedNew ? 1u : 0u);
    controller().disconnect(port);
    ASSERT_TRUE(pnp().waitUntilIdle());
    // Has to come after the removal is finished, because memory the live device still holds would
    // be reported as leaked.
    machine().checkNoPoolLeaks("tq58bus");
}

const std::u16string kGlobalMax = u"GlobalMaxTcpWindowSize";
const std::u16string kRcvWindow = u"DefaultRcvWindow";

// The less obvious numbers: the binary bytes 0x00, 0x40 read lowest first are 0x4000, or 16384,
// which is below 65535 and so raised. The 5000 zero bytes give 0 from the first four and are
// raised as well. 4294967296 is 2 to the 32nd, one more than a DWORD can hold, and the DWORD of
// two bytes is too short to be read as a number, so both stay. The override, unlike the minimum,
// also lowers a value: 65535 becomes 8192.
INSTANTIATE_TEST_SUITE_P(Cases, WindowFixTest,
                         ::testing::Values(WindowCase{"AbsentValueIsCreatedWithoutOriginal",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      std::nullopt,
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      std::nullopt},
                                           WindowCase{"LargerValueIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      dwordValue(131072),
                                                      dwordValue(131072),
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"SmallerValueIsRaisedAndRecorded",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      dwordValue(16384),
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      dwordValue(16384)},
                                           WindowCase{"DecimalTextIsRecordedInTheWritesType",
                                                      4,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      textValue(u"16384", true),
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      dwordValue(16384)},
                                           WindowCase{"BinaryIsReadLittleEndian",
                                                      4,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      TypedValue{kRegBinary, {0x00, 0x40}},
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      dwordValue(16384)},
                                           WindowCase{"Windows98KeepsDecimalText",
                                                      2,
                                                      {kMinimum},
                                                      kMstcpKey,
                                                      kRcvWindow,
                                                      textValue(u"8192", true),
                                                      textValue(u"65535"),
                                                      textValue(u"65535"),
                                                      textValue(u"8192")},
                                           WindowCase{"WindowsMeWritesADword",
                                                      3,
                                                      {kMinimum},
                                                      kMstcpKey,
                                                      kRcvWindow,
                                                      std::nullopt,
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      std::nullopt},
                                           WindowCase{"MinimumZeroChangesNothing",
                                                      5,
                                                      {"HKR,,TQ_TCPWindowSizeFix_MinValue,0x00010001,0"},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      dwordValue(100),
                                                      dwordValue(100),
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"OtherSystemsAreLeft",
                                                      6,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      dwordValue(100),
                                                      dwordValue(100),
                                                      std::nullopt,
                                                      std::nullopt},
                                           // Values that hold no number the record could put back are not
                                           // replaced: the uninstaller would delete them.
                                           WindowCase{"MultiStringIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      TypedValue{kRegMultiSz, {'1', 0, 0, 0, 0, 0}},
                                                      TypedValue{kRegMultiSz, {'1', 0, 0, 0, 0, 0}},
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"TextThatIsNoNumberIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      textValue(u"fast", true),
                                                      textValue(u"fast", true),
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"NumberBeyond32BitsIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      textValue(u"4294967296"),
                                                      textValue(u"4294967296"),
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"HugeTextIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      textValue(std::u16string(40000, u'1')),
                                                      textValue(std::u16string(40000, u'1')),
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"LongBinaryGivesItsFirstFourBytes",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      TypedValue{kRegBinary, std::vector<uint8_t>(5000, 0)},
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      dwordValue(0)},
                                           WindowCase{"ShortDwordIsLeft",
                                                      5,
                                                      {kMinimum},
                                                      kTcpipKey,
                                                      kGlobalMax,
                                                      TypedValue{kRegDword, {1, 0}},
                                                      TypedValue{kRegDword, {1, 0}},
                                                      std::nullopt,
                                                      std::nullopt},
                                           WindowCase{"OverrideLowersTheWindow",
                                                      5,
                                                      {"HKR,,TQ_TcpWindowSize_Override,0x00010001,8192"},
                                                      kTcpipKey,
                                                      u"TcpWindowSize",
                                                      dwordValue(65535),
                                                      dwordValue(8192),
                                                      dwordValue(8192),
                                                      dwordValue(65535)},
                                           WindowCase{"OverrideOnlyOnTheTcpipSystems",
                                                      3,
                                                      {"HKR,,TQ_TcpWindowSize_Override,0x00010001,8192"},
                                                      kTcpipKey,
                                                      u"TcpWindowSize",
                                                      dwordValue(65535),
                                                      dwordValue(65535),
                                                      std::nullopt,
                                                      std::nullopt}),
                         [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// A second AddDevice finds the value it wrote and changes nothing.
TEST_F(SystemFixTest, SecondAddDeviceRecordsNothingNew)
{
    // Below the minimum of 65535, so the first plug must raise it and record 16384.
    write(kTcpipKey, kGlobalMax, dwordValue(16384));
    plugWith({kMinimum});
    // Checked before the replug, so that a failure of the first pass is not taken for one of the
    // second.
    ASSERT_EQ(originalEntry(kTcpipKey, kGlobalMax), dwordValue(16384));
    // The second pass finds 65535, which is not below the minimum, and has no reason to write.
    replug();
    EXPECT_EQ(read(kTcpipKey, kGlobalMax), dwordValue(65535));
    EXPECT_EQ(newEntry(kTcpipKey, kGlobalMax), dwordValue(65535));
    // Had the second pass recorded its own finding, 65535 would stand here and the uninstaller
    // could no longer bring back 16384.
    EXPECT_EQ(originalEntry(kTcpipKey, kGlobalMax), dwordValue(16384));
    unplugAndExpectNothingLeft(port);
}

// A later change of a value the driver changed before keeps the true
// original: the driver's own earlier value is not what is to be put back.
TEST_F(SystemFixTest, LaterChangeKeepsTheTrueOriginal)
{
    // This test moves the value from 4096 to 8192 and then to 16384; only 4096 was there before
    // the driver.
    write(kTcpipKey, u"TcpWindowSize", dwordValue(4096));
    plugWith({"HKR,,TQ_TcpWindowSize_Override,0x00010001,8192"});
    ASSERT_EQ(originalEntry(kTcpipKey, u"TcpWindowSize"), dwordValue(4096));
    // Changes the setting in the driver key directly. The replugged device uses the same key, so
    // its AddDevice sees 16384 and has a reason to write again.
    ASSERT_EQ(registry().writeDword(driverKeyPath(), u"TQ_TcpWindowSize_Override", 16384), STATUS_SUCCESS);
    replug();
    EXPECT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(16384));
    // The new entry follows the latest write, while the original entry below stays at 4096. The
    // value found at the second pass, 8192, was the recorded new value and therefore the driver's
    // own.
    EXPECT_EQ(newEntry(kTcpipKey, u"TcpWindowSize"), dwordValue(16384));
    EXPECT_EQ(originalEntry(kTcpipKey, u"TcpWindowSize"), dwordValue(4096));
    unplugAndExpectNothingLeft(port);
}

// Somebody else changed the value after the driver: that value is the one
// the next change replaces, and the one to put back.
TEST_F(SystemFixTest, ChangeBySomebodyElseBecomesTheOriginal)
{
    write(kTcpipKey, u"TcpWindowSize", dwordValue(4096));
    plugWith({"HKR,,TQ_TcpWindowSize_Override,0x00010001,8192"});
    // Differs from the recorded 8192, which is how it can be told from the driver's own write.
    write(kTcpipKey, u"TcpWindowSize", dwordValue(2048));
    replug();
    EXPECT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(8192));
    // The first original, 4096, is given up: putting it back would undo the change that was made
    // after the driver's.
    EXPECT_EQ(originalEntry(kTcpipKey, u"TcpWindowSize"), dwordValue(2048));
    // Deleted meanwhile: the next change replaces nothing.
    ASSERT_EQ(registry().writeDword(driverKeyPath(), u"TQ_TcpWindowSize_Override", 16384), STATUS_SUCCESS);
    // deleteValue takes an open key and not a path, unlike the read and write calls.
    sim::RegistryKeyPtr tcpip;
    ASSERT_EQ(registry().openKey(nullptr, kTcpipKey, tcpip), STATUS_SUCCESS);
    ASSERT_EQ(registry().deleteValue(tcpip, u"TcpWindowSize"), STATUS_SUCCESS);
    replug();
    EXPECT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(16384));
    // The earlier original, 2048, must be removed and not just left unused. If it stayed, the
    // uninstaller would bring back a value that was already deleted before the driver's last
    // write.
    EXPECT_EQ(originalEntry(kTcpipKey, u"TcpWindowSize"), std::nullopt);
    unplugAndExpectNothingLeft(port);
}

// A write that fails leaves no entry behind: the record holds only changes
// that were made. Without the VxD key's parent the value cannot be written.
TEST_F(SystemFixTest, FailedWriteLeavesTheRecordAsItWas)
{
    // Selects Windows Me, whose window value lies under MSTCP. Unlike the table's test, this one
    // does not create that key first.
    setOsVersion(3);
    plugWith({kMinimum});
    // Shows that the write really had nowhere to go, and that the driver did not make the key to
    // get its value in.
    EXPECT_FALSE(registry().keyExists(kMstcpKey));
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 0u);
    // Both halves are checked, since an entry left in either one would describe a change that
    // never happened.
    EXPECT_EQ(entryCount(u"SystemUpdates_OriginalValues"), 0u);
    unplugAndExpectNothingLeft(port);
}

// The machine-wide fix, when Media Center is there; what its key holds
// does not matter.
TEST_F(SystemFixTest, MachineWideMediaCenterFix)
{
    // Starts at 1 so that the fix has something to change and an original to record.
    write(kMediaCenterKey + u"\\Service", u"UseTelephony", dwordValue(1));
    write(kMediaCenterKey, u"Ident", textValue(u"5.1", true));
    // The setting is a set of bits: 4 asks for the machine-wide value, 2 for the per-user values,
    // and 6 for both.
    plugWith({"HKR,,TQ_MCECIDFix,0x00010001,4"});
    EXPECT_EQ(read(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(0));
    EXPECT_EQ(newEntry(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(0));
    EXPECT_EQ(originalEntry(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(1));
    // One entry means that bit 4 alone leaves the users' values untouched.
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 1u);
    unplugAndExpectNothingLeft(port);
}

// Both fixes are asked for, and the signed-in user's own Media Center key is still there. The
// missing machine-wide key must be enough to stop the per-user pass too.
TEST_F(SystemFixTest, WithoutMediaCenterNothingChanges)
{
    // The simulated machine starts with this key; removeKey fails the test if it cannot be opened.
    removeKey(kMediaCenterKey);
    plugWith({"HKR,,TQ_MCECIDFix,0x00010001,6"});
    // The driver must not create the key again while looking for it or trying to write below it.
    EXPECT_FALSE(registry().keyExists(kMediaCenterKey));
    EXPECT_EQ(read(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), std::nullopt);
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 0u);
    unplugAndExpectNothingLeft(port);
}

// The per-user pass goes only where Media Center has a key: no key is made
// in the default user's, the service accounts' or a classes hive.
TEST_F(SystemFixTest, PerUserFixOpensButNeverCreates)
{
    // No starting value is written, so the fix creates EnableTelephonyNotifications in a key that
    // the signed-in user already has.
    plugWith({"HKR,,TQ_MCECIDFix,0x00010001,6"});
    EXPECT_EQ(read(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), dwordValue(0));
    EXPECT_EQ(newEntry(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), dwordValue(0));
    // No original entry, so that the uninstaller deletes the value and does not put back a made-up
    // one.
    EXPECT_EQ(originalEntry(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), std::nullopt);
    // These hives are loaded beside the signed-in user's but have no Media Center key. A pass that
    // created keys where it should only open them would leave one in each.
    for (const std::u16string hive : {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20"}) {
        EXPECT_FALSE(registry().keyExists(u"\\Registry\\User\\" + hive + kUserMediaCenter))
            << std::string(hive.begin(), hive.end());
    }
    // A user's classes are a hive of their own under \Registry\User, named after the SID with
    // _Classes added, so a pass over all hives meets it as well.
    EXPECT_FALSE(registry().keyExists(std::u16string(u"\\Registry\\User\\") + sim::kSignedInUserSid + u"_Classes" +
                                      kUserMediaCenter));
    // One user updated: the machine-wide value follows.
    EXPECT_EQ(read(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(0));
    // One entry for the signed-in user and one for the machine-wide value; a third would mean that
    // another hive was changed.
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 2u);
    unplugAndExpectNothingLeft(port);
}

// No user has Media Center's key: the machine-wide value is not written.
TEST_F(SystemFixTest, MachineWideValueOnlyAfterAUserWasUpdated)
{
    // Takes away the only user key the fix could have opened. The machine-wide Media Center key
    // stays, so this does not repeat WithoutMediaCenterNothingChanges.
    removeKey(kSignedInUserMediaCenter);
    plugWith({"HKR,,TQ_MCECIDFix,0x00010001,6"});
    // Bit 4 is set in 6, and yet nothing is written. Together with bit 2 the machine-wide value
    // depends on the per-user pass, while MachineWideMediaCenterFix shows that bit 4 alone needs
    // no user.
    EXPECT_EQ(read(kMediaCenterKey + u"\\Service", u"UseTelephony"), std::nullopt);
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 0u);
    unplugAndExpectNothingLeft(port);
}

// A user key whose record name would not fit the record is not changed:
// a change the record could not name could never be put back.
TEST_F(SystemFixTest, UserKeyTooLongForTheRecordIsLeft)
{
    // The record's name for this user's value comes to 308 characters: 15 for \Registry\User\, 209
    // for the SID, 55 for the Media Center path and 29 for the backslash and the value's name. The
    // SID alone stays within the 255 characters a registry key name may have, so the key itself is
    // valid.
    const std::u16string longUser = u"\\Registry\\User\\S-1-5-21-" + std::u16string(200, u'7') + kUserMediaCenter;
    sim::RegistryKeyPtr key;
    sim::RegistryCreateOptions options;
    // Neither the user's key nor the levels below it exist yet, and createKey has to make them all
    // in one call.
    options.createIntermediateKeys = true;
    ASSERT_EQ(registry().createKey(nullptr, longUser, options, key), STATUS_SUCCESS);
    // With 1 in place, a change to 0 would show; an absent value would not tell a skipped user
    // from one without the setting.
    write(longUser, u"EnableTelephonyNotifications", dwordValue(1));
    // Only the per-user bit, so that the machine-wide value adds no entry to the count below.
    plugWith({"HKR,,TQ_MCECIDFix,0x00010001,2"});
    EXPECT_EQ(read(longUser, u"EnableTelephonyNotifications"), dwordValue(1));
    // The other users still get the fix.
    EXPECT_EQ(read(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), dwordValue(0));
    // The signed-in user's entry alone. A second one would mean that the long name had been
    // recorded after all, perhaps cut short, and would then point to no existing key.
    EXPECT_EQ(entryCount(u"SystemUpdates_NewValues"), 1u);
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
