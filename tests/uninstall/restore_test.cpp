// The restore of the bus driver's system values from its record, one entry
// at a time, and the deletion of registry trees and USB flags.
#include "uninstall_fixture.h"

#include "product_descriptor.h"
#include "registry_removal.h"
#include "string_list.h"

namespace tq58::test {
namespace {

const char16_t *const kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// A record entry names a value by its full kernel path in narrow text, with the value name after
// the last backslash. This one points at GlobalMaxTcpWindowSize under kTcpip, the key that the
// tests read back in wide text.
const char *const kWindowRecord =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\GlobalMaxTcpWindowSize";

// Registry DWORD data is little-endian: 16384 (0x4000) becomes 00 40 00 00 and 65535 becomes FF FF
// 00 00.
std::vector<BYTE> dwordBytes(uint32_t value)
{
    return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
}

// One row of the restore table. The recorded values are the same in every row, 65535 as the new
// one and 16384 as the earlier one, so a row varies only the entry's name, the live value and
// whether an earlier value was recorded.
struct RestoreCase {
    const char *name;
    const char *recordName;
    std::optional<uint32_t> live; // the live DWORD before the restore; none: missing
    // False passes a null pointer and size 0 as the earlier data, which stands for a value that
    // did not exist before the bus driver wrote it.
    bool withEarlier;
    LONG result;
    std::optional<uint32_t> after; // the live DWORD after; none: missing
};

// Makes googletest print a failing row by its name instead of a dump of its bytes.
void PrintTo(const RestoreCase &restore, std::ostream *out)
{
    *out << restore.name;
}

// Serves both the table (TEST_P) and the single tests (TEST_F) below. The TEST_F bodies must not
// call GetParam, because they run without a parameter.
class RestoreRule : public UninstallMachine, public ::testing::WithParamInterface<RestoreCase> {
protected:
    UninstallContext context{};
    RestoreRule() { context.Product = &Tq58Product; }
    // Data that is not exactly four bytes counts as missing too, so a restore that wrote the wrong
    // size fails the comparison instead of being read past its end.
    std::optional<uint32_t> live(const std::u16string &name)
    {
        sim::RegistryValue value;
        if (registry.readValue(kTcpip, name, value) != STATUS_SUCCESS || value.data.size() != 4)
            return std::nullopt;
        // The bytes promote to int, so the top one is widened to uint32_t first; a byte of 0x80 or
        // more shifted by 24 would otherwise run into the sign bit.
        return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (uint32_t(value.data[3]) << 24);
    }
};

TEST_P(RestoreRule, PutsBackOnlyWhatTheBusDriverLeft)
{
    const RestoreCase &restore = GetParam();
    // A neighbour in the same key that no row may change. It also guarantees that the key exists
    // when the live value is missing, so that row tests a missing value and not a missing key.
    registry.writeDword(kTcpip, u"DefaultTTL", 64);
    if (restore.live)
        registry.writeDword(kTcpip, u"GlobalMaxTcpWindowSize", *restore.live);
    // The live value is compared with the newer one to decide whether it is still the bus
    // driver's. A live 65535 matches and becomes 16384, while 65536 does not match and stays.
    std::vector<BYTE> newer = dwordBytes(65535), earlier = dwordBytes(16384);
    EXPECT_EQ(RestoreRegistryValue(&context, restore.recordName, REG_DWORD, newer.data(), 4, REG_DWORD,
                                   restore.withEarlier ? earlier.data() : nullptr, restore.withEarlier ? 4 : 0),
              restore.result);
    EXPECT_EQ(live(u"GlobalMaxTcpWindowSize"), restore.after);
    EXPECT_EQ(live(u"DefaultTTL"), 64u);
}

// A value that somebody changed is no failure: it stays and the result is ERROR_SUCCESS. Refused
// names give ERROR_PATH_NOT_FOUND and write nothing. The DefaultTTL row depends on that code: its
// live 64 differs from 65535 and would stay in any case, so only the result shows that the value
// name is checked as well as the key.
INSTANTIATE_TEST_SUITE_P(
    Entries, RestoreRule,
    ::testing::Values(
        RestoreCase{"EarlierValueComesBack", kWindowRecord, 65535, true, ERROR_SUCCESS, 16384},
        RestoreCase{"ChangedByAnotherIsLeft", kWindowRecord, 65536, true, ERROR_SUCCESS, 65536},
        RestoreCase{"GoneWithEarlierIsAnError", kWindowRecord, std::nullopt, true, ERROR_FILE_NOT_FOUND, std::nullopt},
        RestoreCase{"WithoutEarlierTheNewValueGoes", kWindowRecord, 65535, false, ERROR_SUCCESS, std::nullopt},
        // Only the value the bus driver wrote is deleted, not a later one.
        RestoreCase{"WithoutEarlierAChangedValueStays", kWindowRecord, 70000, false, ERROR_SUCCESS, 70000},
        RestoreCase{"RootInCapitals",
                    "\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\TCPIP\\PARAMETERS\\"
                    "GLOBALMAXTCPWINDOWSIZE",
                    65535, true, ERROR_SUCCESS, 16384},
        RestoreCase{"RootUsersIsRefused",
                    "\\Registry\\Users\\S-1-5-21\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\"
                    "EnableTelephonyNotifications",
                    65535, true, ERROR_PATH_NOT_FOUND, 65535},
        RestoreCase{"NotAKernelPath", "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\GlobalMaxTcpWindowSize",
                    65535, true, ERROR_PATH_NOT_FOUND, 65535},
        RestoreCase{"AnotherValueOfTheSameKeyIsRefused",
                    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\DefaultTTL", 65535,
                    false, ERROR_PATH_NOT_FOUND, 65535}));

TEST_F(RestoreRule, AnEarlierTextValueIsWrittenBackExactly)
{
    const char *name = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP\\DefaultRcvWindow";
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
    // Ten bytes are five UTF-16 units without a terminating zero. The record passed below holds
    // the same digits as five narrow bytes, so the comparison has to bridge the two forms.
    registry.writeValue(key, u"DefaultRcvWindow", REG_SZ, u"65535", 10);
    EXPECT_EQ(RestoreRegistryValue(&context, name, REG_SZ, reinterpret_cast<const BYTE *>("65535"), 5, REG_SZ,
                                   reinterpret_cast<const BYTE *>("16384"), 5),
              ERROR_SUCCESS);
    sim::RegistryValue value;
    ASSERT_EQ(registry.readValue(key, u"DefaultRcvWindow", value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, REG_SZ);
    // The length counts as much as the digits: an added terminating zero would make twelve bytes
    // and fail here.
    EXPECT_EQ(value.data, (std::vector<uint8_t>{'1', 0, '6', 0, '3', 0, '8', 0, '4', 0}));
}

TEST_F(RestoreRule, RecordDataThatIsNoNumberIsRefused)
{
    // The live value equals the recorded new one, so the restore would go ahead if the earlier
    // data were acceptable. Only the check of that data can keep 65535 in place.
    registry.writeDword(kTcpip, u"GlobalMaxTcpWindowSize", 65535);
    std::vector<BYTE> newer = dwordBytes(65535);
    const char *text = "C:\\evil.exe";
    // The length 11 covers the text without its terminating zero.
    EXPECT_EQ(RestoreRegistryValue(&context, kWindowRecord, REG_DWORD, newer.data(), 4, REG_SZ,
                                   reinterpret_cast<const BYTE *>(text), 11),
              ERROR_INVALID_DATA);
    EXPECT_EQ(live(u"GlobalMaxTcpWindowSize"), 65535u);
}

// The root is spelled User here and is accepted with a user's SID behind it, whereas the table's
// Users spelling is refused. The live 0 equals the recorded new value, so the earlier 1 comes
// back.
TEST_F(RestoreRule, AUserKeyEntryOpensThatUsersKey)
{
    const std::u16string key =
        u"\\Registry\\User\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
    registry.writeDword(key, u"EnableTelephonyNotifications", 0);
    std::vector<BYTE> newer = dwordBytes(0), earlier = dwordBytes(1);
    EXPECT_EQ(RestoreRegistryValue(&context,
                                   "\\Registry\\User\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                                   "Media Center\\EnableTelephonyNotifications",
                                   REG_DWORD, newer.data(), 4, REG_DWORD, earlier.data(), 4),
              ERROR_SUCCESS);
    sim::RegistryValue value;
    ASSERT_EQ(registry.readValue(key, u"EnableTelephonyNotifications", value), STATUS_SUCCESS);
    EXPECT_EQ(value.data, dwordBytes(1));
}

TEST_F(RestoreRule, AnEntryTooLongForTheBuffersDoesNotStopTheOthers)
{
    // RestoreSystemUpdates is given only the class GUID and the instance number; the record lies
    // in two subkeys of that class key, one for the new values and one for the earlier ones. An
    // entry has the same name in both.
    const std::u16string record =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0007";
    registry.writeDword(kTcpip, u"GlobalMaxTcpWindowSize", 65535);
    // An entry too long for the buffers stands first; the one behind it is
    // still restored.
    registry.writeDword(record + u"\\SystemUpdates_NewValues", std::u16string(1100, u'x'), 1);
    registry.writeDword(record + u"\\SystemUpdates_NewValues",
                        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                        u"GlobalMaxTcpWindowSize",
                        65535);
    registry.writeDword(record + u"\\SystemUpdates_OriginalValues",
                        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                        u"GlobalMaxTcpWindowSize",
                        16384);
    context.WindowsCode = 16;
    // The entry that does not fit is still reported, although the loop goes on to the next one. A
    // caller therefore can't read an error as "nothing was restored": the window size below has
    // already gone from 65535 to 16384.
    EXPECT_NE(RestoreSystemUpdates(&context, "{36FC9E60-C465-11CF-8056-444553540000}\\0007", 0), ERROR_SUCCESS);
    EXPECT_EQ(live(u"GlobalMaxTcpWindowSize"), 16384u);
    // An instance without a key and a name with parent steps give different codes, so a caller can
    // tell an absent record from a name that was refused.
    EXPECT_EQ(RestoreSystemUpdates(&context, "{36FC9E60-C465-11CF-8056-444553540000}\\0008", 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RestoreSystemUpdates(&context, "..\\..\\Services", 0), ERROR_BUFFER_OVERFLOW);
}

TEST_F(RestoreRule, TreeDeletionChecksThePathBeforeVisitingAnything)
{
    // A key below Enum\Root shows whether a refused path touched anything. If the trailing
    // backslash were accepted as Enum\Root, this key would go with the whole branch.
    registry.writeDword(u"\\Registry\\Machine\\Enum\\Root\\Other\\0000", u"Value", 1);
    EXPECT_FALSE(DeleteRegistryTree("Enum\\Root\\"));
    EXPECT_FALSE(DeleteRegistryTree("Enum\\\\Root"));
    EXPECT_FALSE(DeleteRegistryTree("Enum"));
    EXPECT_TRUE(registry.keyExists(u"\\Registry\\Machine\\Enum\\Root\\Other\\0000"));
    // With a well-formed path the key goes together with its subkey 0000, but its parent stays.
    EXPECT_TRUE(DeleteRegistryTree("Enum\\Root\\Other"));
    EXPECT_FALSE(registry.keyExists(u"\\Registry\\Machine\\Enum\\Root\\Other"));
    EXPECT_TRUE(registry.keyExists(u"\\Registry\\Machine\\Enum\\Root"));
}

TEST_F(RestoreRule, UsbFlagsOfEntriesWithAProductAreDeletedAndTheKeyIsNeverCreated)
{
    // The first entry has a vendor only, the second a vendor and a product. A flag's name joins
    // both parts without the slash, so 1B3C/0A25 gives IgnoreHWSerNum1B3C0A25.
    StringNode *entries = nullptr;
    PushStringNode(&entries, "0000");
    PushStringNode(&entries, "1B3C/0A25");
    // Without the UsbFlags key the call reports false, and the check after it shows that looking
    // for the key did not create it.
    EXPECT_FALSE(DeleteUsbSerialNumberFlags(entries));
    const std::u16string flags = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\UsbFlags";
    EXPECT_FALSE(registry.keyExists(flags));
    registry.writeDword(flags, u"IgnoreHWSerNum1B3C0A25", 1);
    // This is the name that would result if the missing product of entry 0000 were filled with
    // zeros. It has to survive.
    registry.writeDword(flags, u"IgnoreHWSerNum00000000", 1);
    EXPECT_TRUE(DeleteUsbSerialNumberFlags(entries));
    sim::RegistryValue value;
    EXPECT_NE(registry.readValue(flags, u"IgnoreHWSerNum1B3C0A25", value), STATUS_SUCCESS);
    EXPECT_EQ(registry.readValue(flags, u"IgnoreHWSerNum00000000", value), STATUS_SUCCESS);
    FreeStringList(&entries);
}

} // namespace
} // namespace tq58::test
