// The run from start to exit code: refusals, the dialog, the result boxes,
// the restart handling and the deferred run.
#include "uninstall_fixture.h"

#include "main_flow.h"
#include "product_descriptor.h"

#include <cstring>

namespace tq58::test {
namespace {

using sim::win32::AdministratorKind;
using sim::win32::DialogAction;

const char *const kFailureText = "Orvo K5 USB Driver のアンインストールは失敗しました。";
const char *const kCaption = "ドライバのアンインストール";
const char *const kSuccessText = "Orvo K5 USB Driver のアンインストールは成功しました。";
const char *const kCancelledText = "ドライバのアンインストールを中止します。";
const char *const kNoDriverText = "アンインストール対象のドライバは存在しません。";
const char *const kNotAdministratorText = "Administrator権限のあるユーザーでアンインストールを実行してください。";
const char *const kConnectedText =
    "携帯電話がコンピュータに接続されています。\n切断した後で、もう一度、アンインストールを行ってください。";

enum class Box { None, Success, Cancelled, Failure };

struct FlowCase {
    const char *name;
    int windowsCode;
    AdministratorKind user;
    bool handsetConnected;
    bool driverInstalled;
    const char *switches;
    std::vector<DialogAction> dialog;
    int exitCode;
    Box box;
    int failureNumber; // the number in the failure box
    const char *failureDetail;
    int restartPrompts;
};

void PrintTo(const FlowCase &flow, std::ostream *out) { *out << flow.name; }

class MainFlow : public UninstallMachine, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(MainFlow, EndsWithItsExitCodeAndBox)
{
    const FlowCase &flow = GetParam();
    useWindows(flow.windowsCode);
    settings.user = flow.user;
    if (flow.handsetConnected)
        connectHandset();
    if (!flow.driverInstalled)
        removeInstalledDriver();
    ui.dialogActions.assign(flow.dialog.begin(), flow.dialog.end());

    EXPECT_EQ(run(flow.switches), flow.exitCode);

    std::vector<UiEvent> shown = boxes();
    switch (flow.box) {
    case Box::None:
        EXPECT_TRUE(shown.empty());
        break;
    case Box::Success:
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, cp932(kSuccessText));
        EXPECT_EQ(shown[0].caption, cp932(kCaption));
        EXPECT_EQ(shown[0].type, static_cast<uint32_t>(MB_ICONINFORMATION));
        break;
    case Box::Cancelled:
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, cp932(kCancelledText));
        EXPECT_EQ(shown[0].caption, cp932(kCaption));
        EXPECT_EQ(shown[0].type, static_cast<uint32_t>(MB_ICONINFORMATION));
        break;
    case Box::Failure: {
        ASSERT_EQ(shown.size(), 1u);
        std::string expected = cp932(kFailureText) + " (" + std::to_string(flow.failureNumber) + ")";
        if (flow.failureDetail != nullptr)
            expected += "\n" + cp932(flow.failureDetail);
        EXPECT_EQ(shown[0].text, expected);
        EXPECT_EQ(shown[0].caption, cp932(kCaption));
        EXPECT_EQ(shown[0].type, static_cast<uint32_t>(MB_ICONERROR));
        break;
    }
    }
    EXPECT_EQ(restartPrompts(), static_cast<std::size_t>(flow.restartPrompts));
    EXPECT_FALSE(runOnceRegistered());
}

const auto admin = AdministratorKind::Administrator;
const DialogAction uninstallButton = DialogAction::click(1003);
const DialogAction cancelButton = DialogAction::click(1004);

INSTANTIATE_TEST_SUITE_P(
    EveryExitCode, MainFlow,
    ::testing::Values(
        // 0
        FlowCase{"KeptServiceKeysNeedNoRestart", 16, admin, false, true, "-leaveserviceregistrykey",
                 {uninstallButton}, 0, Box::Success, 0, nullptr, 0},
        FlowCase{"MsiModeTurnsRestartIntoSuccess", 16, admin, false, true, "-msi_mode", {uninstallButton}, 0,
                 Box::Success, 0, nullptr, 0},
        FlowCase{"IgnoreAllErrorHidesEveryCode", 16, admin, true, true, "-ignore_all_error", {}, 0, Box::Failure,
                 14, kConnectedText, 0},
        FlowCase{"IgnoreAllErrorAfterUnknownWordShowsEight", 16, admin, false, true, "-ignore_all_error -bogus", {},
                 0, Box::Failure, 8, nullptr, 0},
        FlowCase{"QuietWithoutRestartShowsNothing", 13, admin, false, true,
                 "-quiet -leaveserviceregistrykey", {}, 0, Box::None, 0, nullptr, 0},
        // 2
        FlowCase{"OrdinaryRunShowsSuccessThenPrompts", 16, admin, false, true, "", {uninstallButton}, 2,
                 Box::Success, 0, nullptr, 1},
        FlowCase{"EnterPressesUninstall", 10, admin, false, true, "", {DialogAction::enter()}, 2, Box::Success, 0,
                 nullptr, 1},
        FlowCase{"QuietRunDoesNotPrompt", 16, admin, false, true, "-quiet", {}, 2, Box::None, 0, nullptr, 0},
        FlowCase{"ForcedPromptInQuietRun", 16, admin, false, true, "-quiet -force_rebootprompt", {}, 2, Box::None,
                 0, nullptr, 1},
        FlowCase{"LeaveSourceDoesNotPrompt", 16, admin, false, true, "-leave_source", {uninstallButton}, 2,
                 Box::Success, 0, nullptr, 0},
        FlowCase{"ForcedPromptWithLeaveSource", 16, admin, false, true, "-leave_source -force_rebootprompt",
                 {uninstallButton}, 2, Box::Success, 0, nullptr, 1},
        FlowCase{"QuietMsiModeNeitherPromptsNorFails", 16, admin, false, true, "-quiet -msi_mode -force_rebootprompt",
                 {}, 0, Box::None, 0, nullptr, 0},
        FlowCase{"Windows98NeedsNoAdministrator", 3, AdministratorKind::StandardUser, false, true, "-quiet", {}, 2,
                 Box::None, 0, nullptr, 0},
        FlowCase{"FilteredAdministratorCounts", 16, AdministratorKind::FilteredAdministrator, false, true, "-quiet",
                 {}, 2, Box::None, 0, nullptr, 0},
        FlowCase{"IgnoredDeferralRunsNormally", 16, admin, false, true,
                 "-before_rebooting -ignore_before_reboot_cmd", {uninstallButton}, 2, Box::Success, 0, nullptr, 1},
        // 3 needs a product without NoDriverText (see ConfirmationTest).
        // 5
        FlowCase{"CancelButton", 16, admin, false, true, "", {cancelButton}, 5, Box::Cancelled, 0, nullptr, 0},
        FlowCase{"CloseIsCancel", 16, admin, false, true, "", {DialogAction::close()}, 5, Box::Cancelled, 0, nullptr,
                 0},
        FlowCase{"EscapeIsIgnored", 16, admin, false, true, "", {DialogAction::escape(), cancelButton}, 5,
                 Box::Cancelled, 0, nullptr, 0},
        // 8
        FlowCase{"UnknownSwitch", 16, admin, false, true, "-bogus", {}, 8, Box::Failure, 8, nullptr, 0},
        FlowCase{"HyphenInsideAWord", 16, admin, false, true, "C:\\my-folder", {}, 8, Box::Failure, 8, nullptr, 0},
        FlowCase{"QuietHidesEight", 16, admin, false, true, "-quiet -bogus", {}, 8, Box::None, 0, nullptr, 0},
        FlowCase{"QuietShowErrorShowsEight", 16, admin, false, true, "-quiet -show_error -bogus", {}, 8,
                 Box::Failure, 8, nullptr, 0},
        FlowCase{"ShowErrorAloneIsAnOrdinaryRun", 16, admin, false, true, "-show_error -bogus", {}, 8, Box::Failure,
                 8, nullptr, 0},
        // 9
        FlowCase{"UnknownWindows", 0, admin, false, true, "", {}, 9, Box::Failure, 9, nullptr, 0},
        FlowCase{"Windows95", 1, admin, false, true, "", {}, 9, Box::Failure, 9, nullptr, 0},
        FlowCase{"Windows95LaterRelease", 2, admin, false, true, "", {}, 9, Box::Failure, 9, nullptr, 0},
        FlowCase{"WindowsNt4", 6, admin, false, true, "", {}, 9, Box::Failure, 9, nullptr, 0},
        FlowCase{"NtSevenAndLaterCannotBeHidden", 18, admin, false, true, "-quiet -ignore_all_error", {}, 9,
                 Box::Failure, 9, nullptr, 0},
        FlowCase{"RefusedWindowsComesBeforeAnUnknownSwitch", 0, admin, false, true, "-bogus", {}, 9, Box::Failure, 9,
                 nullptr, 0},
        // 10
        FlowCase{"EnsureNamesAnotherWindows", 16, admin, false, true, "-ensure_winxp", {}, 10, Box::Failure, 10,
                 nullptr, 0},
        FlowCase{"EnsureNamesUnknownWindows", 16, admin, false, true, "-ensure_winnt", {}, 10, Box::Failure, 10,
                 nullptr, 0},
        FlowCase{"EnsureNamesThisWindows", 16, admin, false, true, "-ensure_win7 -leaveserviceregistrykey",
                 {uninstallButton}, 0, Box::Success, 0, nullptr, 0},
        FlowCase{"EnsureWithoutWinIsUnknown", 16, admin, false, true, "-ensure_xp", {}, 8, Box::Failure, 8, nullptr,
                 0},
        // 12
        FlowCase{"NoInstalledDriver", 16, admin, false, false, "", {}, 12, Box::Failure, 12, kNoDriverText, 0},
        // 13
        FlowCase{"StandardUser", 16, AdministratorKind::StandardUser, false, true, "", {}, 13, Box::Failure, 13,
                 kNotAdministratorText, 0},
        FlowCase{"StandardUserOnVista", 13, AdministratorKind::StandardUser, false, true, "-quiet -show_error", {},
                 13, Box::Failure, 13, kNotAdministratorText, 0},
        // 14
        FlowCase{"HandsetConnected", 16, admin, true, true, "", {}, 14, Box::Failure, 14, kConnectedText, 0},
        FlowCase{"HandsetConnectedBeforeNoDriver", 16, admin, true, false, "", {}, 14, Box::Failure, 14,
                 kConnectedText, 0}),
    [](const ::testing::TestParamInfo<FlowCase> &info) { return std::string(info.param.name); });

TEST_F(UninstallMachine, SecondInstanceEndsWithFourAndShowsNothing)
{
    machine.component<sim::win32::NamedObjects>().holdMutexElsewhere(kProductGuid);
    EXPECT_EQ(run(""), 4);
    EXPECT_TRUE(ui.events().empty());
    // The other instance still holds its guard.
    EXPECT_TRUE(machine.component<sim::win32::NamedObjects>().mutexExists(kProductGuid));
    machine.component<sim::win32::NamedObjects>().releaseOutsideHolder(kProductGuid);
}

TEST_F(UninstallMachine, GuardThatCannotBeCreatedEndsWithFour)
{
    settings.mutexCreationFails = true;
    EXPECT_EQ(run("-ignore_all_error"), 4);
    EXPECT_TRUE(ui.events().empty());
}

TEST_F(UninstallMachine, DialogThatCannotBeCreatedEndsWithMinusOne)
{
    settings.dialogCreationFails = true;
    EXPECT_EQ(run(""), -1);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, cp932(kFailureText) + " (-1)");
    EXPECT_EQ(restartPrompts(), 0u);
}

TEST_F(UninstallMachine, ForcedRestartEnablesTheShutdownPrivilegeAndRestarts)
{
    ui.dialogActions.push_back(DialogAction::click(1003));
    EXPECT_EQ(run("-force_rebooting"), 2);
    std::vector<UiEvent> shutdowns = ui.eventsOf(UiEventKind::Shutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].type, static_cast<uint32_t>(EWX_REBOOT | EWX_FORCE));
    EXPECT_EQ(shutdowns[0].answer, 1) << "ExitWindowsEx needs SeShutdownPrivilege enabled";
    EXPECT_EQ(restartPrompts(), 0u);
    EXPECT_TRUE(ui.restartInitiated());
}

TEST_F(UninstallMachine, MsiModeNeitherForcesNorPromptsTheRestart)
{
    ui.dialogActions.push_back(DialogAction::click(1003));
    EXPECT_EQ(run("-msi_mode -force_rebooting -force_rebootprompt"), 0);
    EXPECT_TRUE(ui.eventsOf(UiEventKind::Shutdown).empty());
    EXPECT_EQ(restartPrompts(), 0u);
}

// A token whose groups cannot be read proves no administrator: the run is
// refused rather than attempted.
TEST_F(UninstallMachine, UnreadableTokenCountsAsNoAdministrator)
{
    settings.processTokenUnavailable = true;
    EXPECT_EQ(run(""), 13);
    EXPECT_TRUE(ui.eventsOf(UiEventKind::DialogOpened).empty());
}

TEST_F(UninstallMachine, SuccessBoxComesBeforeTheRestartPrompt)
{
    ui.restartAnswers.push_back(true);
    EXPECT_EQ(run(""), 2);
    const std::vector<UiEvent> &events = ui.events();
    std::size_t box = events.size(), prompt = events.size();
    for (std::size_t index = 0; index < events.size(); ++index) {
        if (events[index].kind == UiEventKind::MessageBox)
            box = index;
        if (events[index].kind == UiEventKind::RestartPrompt)
            prompt = index;
    }
    ASSERT_LT(box, events.size());
    ASSERT_LT(prompt, events.size());
    EXPECT_LT(box, prompt);
    EXPECT_TRUE(ui.restartInitiated());
}

TEST_F(UninstallMachine, Windows9xRunsWithoutTokenAndRestarts)
{
    useWindows(4);
    settings.user = AdministratorKind::StandardUser;
    EXPECT_EQ(run("-quiet -force_rebooting"), 2);
    std::vector<UiEvent> shutdowns = ui.eventsOf(UiEventKind::Shutdown);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].answer, 1);
}

// The deferred run.

TEST_F(UninstallMachine, BeforeRebootingRegistersTheDeferredRunAndPrompts)
{
    for (const char *switches : {"-before_rebooting", "-quiet -before_rebooting -leave_source"}) {
        SCOPED_TRACE(switches);
        EXPECT_EQ(run(switches), 0);
        std::string data;
        ASSERT_TRUE(runOnceRegistered(&data));
        EXPECT_EQ(data, std::string("\"") + kModulePath + "\" -ignore_before_reboot_cmd" + std::string(1, '\0'));
        EXPECT_TRUE(boxes().empty());
        EXPECT_TRUE(ui.eventsOf(UiEventKind::DialogOpened).empty()) << "nothing may be removed";
    }
    EXPECT_EQ(restartPrompts(), 2u);
}

// The deferral is decided before the checks that need the system as it is
// now: a connected handset or a missing driver do not stop it, but a word
// that is no switch does.
TEST_F(UninstallMachine, DeferralComesAfterTheSwitchesAndBeforeTheChecks)
{
    connectHandset();
    removeInstalledDriver();
    EXPECT_EQ(run("-before_rebooting -bogus"), 8);
    EXPECT_FALSE(runOnceRegistered());
    EXPECT_EQ(restartPrompts(), 0u);

    EXPECT_EQ(run("-before_rebooting"), 0);
    EXPECT_TRUE(runOnceRegistered());
    EXPECT_EQ(restartPrompts(), 1u);
    EXPECT_EQ(boxes().size(), 1u) << "only the failure box of the first run";
}

TEST_F(UninstallMachine, DeferredRunStartsWithTheDialog)
{
    ASSERT_EQ(run("-quiet -before_rebooting"), 0);
    std::string command;
    ASSERT_TRUE(runOnceRegistered(&command));
    // What Windows starts from the RunOnce value at the next start.
    std::string arguments = command.substr(command.find("\" ") + 2);
    arguments.pop_back();
    ui.dialogActions.push_back(DialogAction::click(1003));
    EXPECT_EQ(run(arguments), 2);
    EXPECT_EQ(ui.eventsOf(UiEventKind::DialogOpened).size(), 1u);
}

// The run used to end with 0 when the RunOnce key could not be opened, so a
// deferral that never happens was reported as done.
TEST_F(UninstallMachine, DeferralThatCannotBeWrittenIsReportedAsFailure)
{
    sim::RegistryKeyPtr key;
    ASSERT_EQ(registry.openKey(nullptr, kRunOnceKey, key), STATUS_SUCCESS);
    ASSERT_EQ(registry.deleteKey(key), STATUS_SUCCESS);

    EXPECT_EQ(run("-before_rebooting"), 1);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, cp932(kFailureText) + " (1)");
    EXPECT_EQ(restartPrompts(), 0u) << "a restart would not run anything";
    EXPECT_FALSE(runOnceRegistered());

    // Like every other failure, it is still shown under -ignore_all_error.
    EXPECT_EQ(run("-before_rebooting -ignore_all_error"), 0);
    shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, cp932(kFailureText) + " (1)");
    EXPECT_EQ(restartPrompts(), 0u);
}

TEST_F(UninstallMachine, DeferralByAStandardUserIsDeniedAndReported)
{
    settings.user = AdministratorKind::StandardUser;
    EXPECT_EQ(run("-quiet -before_rebooting"), 1);
    EXPECT_TRUE(boxes().empty()) << "a quiet run shows failures only with -show_error";
    EXPECT_FALSE(runOnceRegistered());
    EXPECT_EQ(restartPrompts(), 0u);
}

// A module path cut by GetModuleFileNameA would start another program at the
// next start; such a path is not registered.
TEST_F(UninstallMachine, DeferralWithACutModulePathIsNotRegistered)
{
    modulePath = "C:\\" + std::string(300, 'd') + "\\TQ58Uninstall.exe";
    EXPECT_EQ(run("-quiet -show_error -before_rebooting"), 1);
    EXPECT_FALSE(runOnceRegistered());
    EXPECT_EQ(boxes().size(), 1u);
    EXPECT_EQ(restartPrompts(), 0u);
}

// The command line is outside input: one too long for its buffer is refused
// as a whole rather than cut, since a cut word could name another switch
// ("-ensure_win98se" cut to "-ensure_win98").
TEST_F(UninstallMachine, CommandLineTooLongForItsBufferIsRefused)
{
    std::string longest(1023, ' ');
    longest.replace(0, 24, "-leaveserviceregistrykey");
    ui.dialogActions.push_back(DialogAction::click(1003));
    EXPECT_EQ(run(longest), 0) << "1023 characters still fit";

    std::string tooLong(1024, ' ');
    tooLong.replace(0, 6, "-quiet");
    EXPECT_EQ(run(tooLong), 8);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, cp932(kFailureText) + " (8)");
}

// A product whose description asks for a confirmation instead of the
// installed-driver check.
ProductDescriptor confirmingProduct;

int ConfirmingWinMain(HINSTANCE__ *instance, HINSTANCE__ *, char *commandLine, int showState)
{
    return RunUninstall(&confirmingProduct, instance, nullptr, commandLine, showState);
}

class ConfirmationTest : public UninstallMachine {
protected:
    void SetUp() override
    {
        confirmingProduct = Tq58Product;
        confirmingProduct.DialogTemplateId = 102;
        confirmingProduct.TextControlId = 1002;
        confirmingProduct.UninstallButtonId = 1003;
        confirmingProduct.CancelButtonId = 1004;
        confirmingProduct.NoDriverText = nullptr;
    }
};

TEST_F(ConfirmationTest, CancelledConfirmationEndsWithThree)
{
    ui.messageBoxAnswers.push_back(IDCANCEL);
    EXPECT_EQ(runEntry(&ConfirmingWinMain, ""), 3);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, cp932("互換性のあるドライバが見つかりました。\n古いバージョンのドライバがインストールされていた可能性があります。\nドライバをアンインストールしますか?"));
    EXPECT_EQ(shown[0].caption, cp932(kCaption));
    EXPECT_EQ(shown[0].type, static_cast<uint32_t>(MB_OKCANCEL | MB_ICONWARNING));
    EXPECT_EQ(shown[1].text, cp932(kCancelledText));
}

TEST_F(ConfirmationTest, ConfirmedRunOpensTheDialogAndQuietRunIsNotAsked)
{
    ui.messageBoxAnswers.push_back(IDOK);
    ui.dialogActions.push_back(DialogAction::click(1003));
    EXPECT_EQ(runEntry(&ConfirmingWinMain, "-leaveserviceregistrykey"), 0);
    EXPECT_EQ(boxes().size(), 2u);
    EXPECT_EQ(ui.eventsOf(UiEventKind::DialogOpened).size(), 1u);

    EXPECT_EQ(runEntry(&ConfirmingWinMain, "-quiet -leaveserviceregistrykey"), 0);
    EXPECT_EQ(boxes().size(), 2u) << "a quiet run asks nothing";
}

TEST_F(ConfirmationTest, DefaultFailureTextWhenTheProductHasNone)
{
    confirmingProduct.FailureText = nullptr;
    EXPECT_EQ(runEntry(&ConfirmingWinMain, "-bogus"), 8);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Software was not uninstalled successfully (8)");
    EXPECT_EQ(shown[0].caption, "Uninstall");
}

} // namespace
} // namespace tq58::test
