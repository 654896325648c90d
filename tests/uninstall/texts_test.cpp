// The product's user texts: the code page 932 bytes of every text that a
// box or the dialog shows, against the texts converted independently.
#include "uninstall_fixture.h"

#include "product_descriptor.h"

namespace tq58::test {
namespace {

TEST(ProductTexts, AreTheCodePage932FormOfTheJapaneseTexts)
{
    const ProductDescriptor &p = Tq58Product;
    // The field name only labels a failure. The last column is converted from UTF-8 at run time,
    // so this source has to stay UTF-8 encoded.
    struct {
        const char *field;
        const char *bytes;
        const char *utf8;
    } texts[] = {
        {"DialogCaption", p.DialogCaption, "ドライバのアンインストール"},
        {"DialogText", p.DialogText, "Orvo K5 USB Driver のアンインストールを開始します。"},
        {"UninstallButtonText", p.UninstallButtonText, "アンインストール"},
        {"CancelButtonText", p.CancelButtonText, "キャンセル"},
        {"CancelledCaption", p.CancelledCaption, "ドライバのアンインストール"},
        {"CancelledText", p.CancelledText, "ドライバのアンインストールを中止します。"},
        {"SuccessCaption", p.SuccessCaption, "ドライバのアンインストール"},
        {"SuccessText", p.SuccessText, "Orvo K5 USB Driver のアンインストールは成功しました。"},
        {"ConfirmCaption", p.ConfirmCaption, "ドライバのアンインストール"},
        {"ConfirmText", p.ConfirmText,
         "互換性のあるドライバが見つかりました。\n古いバージョンのドライバがインストールされていた可能性があります。\n"
         "ドライバをアンインストールしますか?"},
        {"FailureCaption", p.FailureCaption, "ドライバのアンインストール"},
        {"FailureText", p.FailureText, "Orvo K5 USB Driver のアンインストールは失敗しました。"},
        {"NoDriverText", p.NoDriverText, "アンインストール対象のドライバは存在しません。"},
        {"NotAdministratorText", p.NotAdministratorText,
         "Administrator権限のあるユーザーでアンインストールを実行してください。"},
        {"HandsetConnectedText", p.HandsetConnectedText,
         "携帯電話がコンピュータに接続されています。\n切断した後で、もう一度、アンインストールを行ってください。"},
    };
    for (const auto &text : texts) {
        // Stops at a null text, because building a std::string from a null pointer is undefined.
        ASSERT_NE(text.bytes, nullptr) << text.field;
        EXPECT_EQ(std::string(text.bytes), cp932(text.utf8)) << text.field;
    }
    // A trail byte equal to '\' (0x5C) must survive: 能 is 0x94 0x5C.
    EXPECT_NE(std::string(p.ConfirmText).find("\x94\x5C"), std::string::npos);
}

// Pins the fields that are not user texts, together with those this product leaves out. A changed
// value here means a changed product description, so both have to be edited together.
TEST(ProductTexts, TheRestOfTheDescription)
{
    const ProductDescriptor &p = Tq58Product;
    EXPECT_STREQ(p.ModelName, "Orvo K5");
    // The fixture looks for this same name under RunOnce, so the two have to change together.
    EXPECT_STREQ(p.RunOnceValueName, "TQ58Uninstall.exe");
    EXPECT_STREQ(p.ProductGuid, "{2430A4AC-857D-4a0e-8650-6D0880E15388}");
    EXPECT_STREQ(p.FilePrefix, "tq58");
    EXPECT_STREQ(p.DefaultSwitches, "");
    // An absent text is null and not an empty string, unlike DefaultSwitches above, which is
    // present but empty.
    EXPECT_EQ(p.UninstallingText, nullptr);
    EXPECT_EQ(p.EnsureMismatchText, nullptr);
    EXPECT_EQ(p.CompanyFolder, nullptr);
    EXPECT_EQ(p.NetComponentIds, nullptr);
    EXPECT_EQ(p.MoreNetComponentIds, nullptr);
    EXPECT_EQ(p.MoreDriverFiles, nullptr);
    EXPECT_EQ(p.ExtraFilesToDelete, nullptr);
    // This list exists but has no entries: its first element is the null that ends it. The pointer
    // is asserted first because the next line reads through it.
    ASSERT_NE(p.ExtraRegistryKeys, nullptr);
    EXPECT_EQ(p.ExtraRegistryKeys[0], nullptr);
    std::vector<std::string> files;
    // The lists carry no count and end with a null entry, so a list without that end would be read
    // past its last element.
    for (TextList entry = p.DriverFiles; *entry != nullptr; ++entry)
        files.push_back(*entry);
    EXPECT_EQ(files, (std::vector<std::string>{"tq58wh.sys", "tq58whnt.sys", "tq58bus.sys", "tq58cm.sys",
                                                "tq58cmnt.sys", "tq58mdm.sys", "tq58mdfl.sys", "tq58diag.sys",
                                                "tq58hsp.sys"}));
    std::vector<std::string> vidPids;
    for (TextList entry = p.DefaultVidPids; *entry != nullptr; ++entry)
        vidPids.push_back(*entry);
    // The vector comparison also fixes the order. The entry 0000 has no product part, which makes
    // it match by vendor alone.
    EXPECT_EQ(vidPids, (std::vector<std::string>{"0000", "1B3C/0A25", "1B3C/C4A9"}));
    EXPECT_STREQ(p.HardwareIdSubstrings[0], "tq58CR");
    EXPECT_EQ(p.HardwareIdSubstrings[1], nullptr);
    // The space at the end belongs to the text, and a trimmed name fails here.
    EXPECT_STREQ(p.MakerName, "Quendle Handset Works, Inc. ");
}

} // namespace
} // namespace tq58::test
