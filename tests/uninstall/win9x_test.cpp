// The removal on the Windows 9x family: that registry layout, the record
// restore before each key, the driver index files, and deletion at restart
// through wininit.ini and RunOnce.
#include "uninstall_fixture.h"

#include "kernel/file_system.h"
#include "product_descriptor.h"
#include "string_list.h"
#include "win32/fresh_windows.h"
#include "win32/system_restart.h"
#include "win9x_scans.h"

namespace tq58::test {
namespace {

const std::u16string kHklm = u"\\Registry\\Machine\\";
const std::u16string kClass = kHklm + u"System\\CurrentControlSet\\Services\\Class\\";
const std::u16string kOemNames = kHklm + u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
const std::u16string kMstcp = kHklm + u"System\\CurrentControlSet\\Services\\VxD\\MSTCP";

// Lays out devices of the product next to those of other makers, so that a test can see both what
// goes and what has to stay. The Driver value of a device key under Enum names its class key, and
// the InfPath value there names the INF, which is the chain the removal has to follow.
class Windows9xMachine : public UninstallMachine {
protected:
    // The base class has built the machine by the time files is bound to its file system.
    Windows9xMachine() : files(machine.component<sim::FileSystem>())
    {
        useWindows(4);
        sim::win32::layOutFreshWindows(machine);
        // The handset's root and USB device keys, and another maker's.
        registry.writeString(kHklm + u"Enum\\Root\\tq58CR\\0000", u"HardwareId", u"tq58CR");
        // USB\0001 is relative to the class branch, so this device leads to
        // Services\Class\USB\0001 and from there to tq58bus.inf.
        registry.writeString(kHklm + u"Enum\\Root\\tq58CR\\0000", u"Driver", u"USB\\0001");
        registry.writeString(kHklm + u"Enum\\USB\\VID_1B3C&PID_0A25\\5&1", u"HardwareId", u"USB\\VID_1B3C&PID_0A25");
        registry.writeString(kHklm + u"Enum\\USB\\VID_1B3C&PID_0A25\\5&1", u"Driver", u"USB\\0002");
        registry.writeString(kHklm + u"Enum\\Root\\Other\\0000", u"Driver", u"Net\\0000");
        registry.writeString(kHklm + u"Enum\\USB\\VID_04B4&PID_0001\\1", u"Driver", u"USB\\0003");
        registry.writeString(kClass + u"USB\\0001", u"InfPath", u"tq58bus.inf");
        registry.writeString(kClass + u"USB\\0001", u"ProviderName", u"TQ");
        registry.writeString(kClass + u"USB\\0002", u"InfPath", u"tq58mdm.inf");
        registry.writeString(kClass + u"USB\\0002", u"ProviderName", u"Microsoft");
        // The provider of this class key is not the product's, so the subkey named after the
        // product GUID is the only thing that marks tq58mdm.inf as its own.
        registry.writeString(kClass + u"USB\\0002\\{2430A4AC-857D-4a0e-8650-6D0880E15388}", u"", u"");
        registry.writeString(kClass + u"USB\\0003", u"InfPath", u"other.inf");
        registry.writeString(kClass + u"Net\\0000", u"InfPath", u"net.inf");
        // The bus driver's record, as it writes it on Windows 98: decimal
        // digits without a terminating zero.
        registry.writeValue(kMstcp, u"DefaultRcvWindow", REG_SZ, u"65535", 10);
        // A record entry carries the full path of the value it restores as its own name, so the
        // backslashes here are part of a value name.
        const std::u16string name = kMstcp + u"\\DefaultRcvWindow";
        // The new value equals the live one written above, so the restore may act and 65535
        // becomes 16384.
        registry.writeValue(kClass + u"USB\\0001\\SystemUpdates_NewValues", name, REG_SZ, u"65535", 10);
        registry.writeValue(kClass + u"USB\\0001\\SystemUpdates_OriginalValues", name, REG_SZ, u"16384", 10);
        registry.writeString(kOemNames, u"tq58bus.inf", u"TQ");
        registry.writeString(kOemNames, u"other.inf", u"Other");

        // The tests only ask whether these files exist, so their contents don't matter.
        for (const char *file : {"INF\\OTHER\\tq58bus.inf", "INF\\OTHER\\tq58mdm.inf", "INF\\OTHER\\other.inf",
                                 "INF\\OTHER\\net.inf", "SYSTEM\\tq58wh.sys", "INF\\drvidx.bin", "INF\\drvdata.bin"})
            files.writeFile(std::string("C:\\WINDOWS\\") + file, "x");
        modulePath = "C:\\Program Files\\TQ\\Orvo K5\\TQ58Uninstall.exe";
        files.writeFile(modulePath, "TQ58Uninstall");
        // A second file in the folder shows that the deletion at restart copes with more than the
        // program itself.
        files.writeFile("C:\\Program Files\\TQ\\Orvo K5\\readme.txt", "readme");
        const std::u16string record = kHklm + u"SOFTWARE\\TQ\\{2430A4AC-857D-4a0e-8650-6D0880E15388}";
        registry.writeString(record, u"InstallPath", u"C:\\Program Files\\TQ\\Orvo K5");
        // The created folder is the parent of the install folder, and the whole of it is expected
        // to be gone after the restart.
        registry.writeString(record, u"CreatedPath", u"C:\\Program Files\\TQ");
    }
    sim::FileSystem &files;
};

TEST_F(Windows9xMachine, RemovesTheHandsetsKeysAndFilesAndRestoresTheRecord)
{
    // The program can't delete its own file while it runs, so even a complete removal ends with
    // the code that asks for a restart.
    EXPECT_EQ(run("-quiet"), UNINSTALL_EXIT_RESTART_NEEDED);
    for (const char16_t *gone : {u"Enum\\Root\\tq58CR", u"Enum\\USB\\VID_1B3C&PID_0A25",
                                 u"System\\CurrentControlSet\\Services\\Class\\USB\\0001",
                                 u"System\\CurrentControlSet\\Services\\Class\\USB\\0002"})
        EXPECT_FALSE(registry.keyExists(kHklm + gone)) << sim::win32::wideToAnsi(gone);
    // Enum\Root is in this list because it is the parent of a deleted key: only the product's
    // branch below it may go.
    for (const char16_t *kept : {u"Enum\\Root\\Other", u"Enum\\USB\\VID_04B4&PID_0001",
                                 u"System\\CurrentControlSet\\Services\\Class\\USB\\0003",
                                 u"System\\CurrentControlSet\\Services\\Class\\Net\\0000", u"Enum\\Root"})
        EXPECT_TRUE(registry.keyExists(kHklm + kept)) << sim::win32::wideToAnsi(kept);
    // Class keys of matched devices go; an INF is taken when it is the
    // product's (by provider or marker), whatever its name.
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\INF\\OTHER\\tq58bus.inf"));
    // The INF with the foreign provider goes as well, found through the marker subkey of USB\0002.
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\INF\\OTHER\\tq58mdm.inf"));
    EXPECT_TRUE(files.exists("C:\\WINDOWS\\INF\\OTHER\\other.inf"));
    EXPECT_TRUE(files.exists("C:\\WINDOWS\\INF\\OTHER\\net.inf"));
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\SYSTEM\\tq58wh.sys"));
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\INF\\drvidx.bin"));
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\INF\\drvdata.bin"));
    sim::RegistryValue value;
    // The record lies below USB\0001, which is deleted in the same run. The earlier value can only
    // be back if the restore came before that deletion.
    ASSERT_EQ(registry.readValue(kMstcp, u"DefaultRcvWindow", value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, REG_SZ);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{'1', 0, '6', 0, '3', 0, '8', 0, '4', 0}));
    EXPECT_NE(registry.readValue(kOemNames, u"tq58bus.inf", value), STATUS_SUCCESS);
    EXPECT_EQ(registry.readValue(kOemNames, u"other.inf", value), STATUS_SUCCESS);

    // The program waits in wininit.ini, its folders in RunOnce.
    std::optional<std::string> wininit = files.readFile("C:\\WINDOWS\\wininit.ini");
    ASSERT_TRUE(wininit.has_value());
    EXPECT_NE(wininit->find("[rename]"), std::string::npos);
    // A line in the rename section has the new name on the left and the old one on the right, in
    // short 8.3 form because it is processed before long names are available. The program's file
    // is thus moved out of its folder to a temporary name.
    EXPECT_NE(wininit->find("C:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\TQ\\ORVOK5~1\\TQ58UN~1.EXE"), std::string::npos)
        << *wininit;
    EXPECT_EQ(registry.readValue(kRunOnceKey, u"REVDIR1", value), STATUS_SUCCESS);
    // Nothing below holds before the restart: it carries out the rename and the RunOnce entry,
    // after which the folders, the temporary file and wininit.ini itself have to be gone.
    sim::win32::restartWindows(machine, {});
    EXPECT_FALSE(files.exists("C:\\Program Files\\TQ"));
    EXPECT_FALSE(files.exists("C:\\JUNKXXXX0.TMP"));
    EXPECT_FALSE(files.exists("C:\\WINDOWS\\wininit.ini"));
}

// An empty ID appended to Enum\Root would name the enumerator itself, and Root\.. would lead up to
// its parent. Both have to be refused, since a collected key is later deleted with everything
// below it.
TEST_F(Windows9xMachine, AnEmptyHardwareIdEntryNamesNoEnumerator)
{
    UninstallContext context{};
    context.Product = &Tq58Product;
    context.WindowsCode = 4;
    EXPECT_FALSE(CollectEnumeratorHardwareIdKey("Enum\\Root", "", &context));
    EXPECT_FALSE(CollectEnumHardwareIdKey("", &context));
    EXPECT_FALSE(CollectEnumHardwareIdKey("Root\\..", &context));
    // The refusals must also leave nothing queued, not just return false.
    EXPECT_EQ(context.KeyList, nullptr);
}

TEST_F(Windows9xMachine, AVidAloneMatchesEveryProductOfThatVendor)
{
    // The product number is arbitrary: the list entry 0000 has no product part, so the vendor
    // alone decides.
    registry.writeString(kHklm + u"Enum\\USB\\VID_0000&PID_1234\\1", u"Driver", u"USB\\0009");
    UninstallContext context{};
    context.Product = &Tq58Product;
    context.WindowsCode = 4;
    PushStringNode(&context.VidPidList, "0000");
    EXPECT_TRUE(CollectEnumVidPidKeys(&context));
    ASSERT_NE(context.KeyList, nullptr);
    // The collected path stops at the device and leaves out the instance 1, so all instances go
    // with it.
    EXPECT_STREQ(context.KeyList->Text, "Enum\\USB\\VID_0000&PID_1234");
    // The fixture's VID_1B3C and VID_04B4 keys must not be collected, as neither vendor is in the
    // list.
    EXPECT_EQ(context.KeyList->Next, nullptr);
    // The context owns both the VID/PID list and the collected keys, so they are released
    // together.
    FreeUninstallLists(&context);
}

} // namespace
} // namespace tq58::test
