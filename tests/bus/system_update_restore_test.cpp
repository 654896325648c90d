// What the bus driver writes to its SystemUpdateRecord is what the
// uninstaller reads: the bus driver applies its fixes, the uninstaller's
// restore puts every earlier value back and takes away what had none.
#include <gtest/gtest.h>

#include <string>

#include "system_fix_fixture.h"

#include "product_descriptor.h"
#include "registry_removal.h"
#include "windows_version.h"
#include "kernel/wide_text.h"

namespace tq58::test {
namespace {

class SystemUpdateRestoreTest : public SystemFixTest {
protected:
    // The record as Windows 7 finds it, by the bus device's driver key, or
    // as Windows 9x finds it, by the key's full path from the key list.
    LONG restore(LONG form = RESTORE_FORM_DRIVER_KEY)
    {
        UninstallContext context{};
        context.Product = &Tq58Product;
        context.WindowsCode = form == RESTORE_FORM_DRIVER_KEY ? WINDOWS_CODE_7_X64 : WINDOWS_CODE_98;
        std::string key = sim::wide::toUtf8(driverKey());
        if (form == RESTORE_FORM_KEY_PATH) {
            key = "System\\CurrentControlSet\\Control\\Class\\" + key;
        }
        return RestoreSystemUpdates(&context, key.c_str(), form);
    }
};

TEST_F(SystemUpdateRestoreTest, UninstallerPutsBackWhatTheBusDriverChanged)
{
    write(kTcpipKey, u"GlobalMaxTcpWindowSize", dwordValue(16384));
    write(kTcpipKey, u"TcpWindowSize", dwordValue(4096));
    write(kMediaCenterKey + u"\\Service", u"UseTelephony", dwordValue(1));
    plugWith({"HKR,,TQ_TCPWindowSizeFix_MinValue,0x00010001,65535", "HKR,,TQ_TcpWindowSize_Override,0x00010001,8192",
              "HKR,,TQ_MCECIDFix,0x00010001,6"});
    ASSERT_EQ(read(kTcpipKey, u"GlobalMaxTcpWindowSize"), dwordValue(65535));
    ASSERT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(8192));
    ASSERT_EQ(read(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(0));
    ASSERT_EQ(read(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), dwordValue(0));

    EXPECT_EQ(restore(), ERROR_SUCCESS);
    EXPECT_EQ(read(kTcpipKey, u"GlobalMaxTcpWindowSize"), dwordValue(16384));
    EXPECT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(4096));
    EXPECT_EQ(read(kMediaCenterKey + u"\\Service", u"UseTelephony"), dwordValue(1));
    // The user's value did not exist before: it goes.
    EXPECT_EQ(read(kSignedInUserMediaCenter, u"EnableTelephonyNotifications"), std::nullopt);
    unplugAndExpectNothingLeft(port);
}

// A second change of the same value, and the uninstaller still restores
// the value from before the first.
TEST_F(SystemUpdateRestoreTest, RestoreAfterTwoChangesGivesTheFirstOriginal)
{
    write(kTcpipKey, u"TcpWindowSize", dwordValue(4096));
    plugWith({"HKR,,TQ_TcpWindowSize_Override,0x00010001,8192"});
    ASSERT_EQ(registry().writeDword(driverKeyPath(), u"TQ_TcpWindowSize_Override", 16384), STATUS_SUCCESS);
    replug();
    ASSERT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(16384));
    EXPECT_EQ(restore(), ERROR_SUCCESS);
    EXPECT_EQ(read(kTcpipKey, u"TcpWindowSize"), dwordValue(4096));
    unplugAndExpectNothingLeft(port);
}

// Decimal text, as the bus driver writes it on Windows 98, comes back as
// the same text.
TEST_F(SystemUpdateRestoreTest, DecimalTextComesBackAsText)
{
    setOsVersion(2);
    write(kMstcpKey, u"DefaultRcvWindow", textValue(u"8192"));
    plugWith({"HKR,,TQ_TCPWindowSizeFix_MinValue,0x00010001,65535"});
    ASSERT_EQ(read(kMstcpKey, u"DefaultRcvWindow"), textValue(u"65535"));
    EXPECT_EQ(restore(RESTORE_FORM_KEY_PATH), ERROR_SUCCESS);
    EXPECT_EQ(read(kMstcpKey, u"DefaultRcvWindow"), textValue(u"8192"));
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
