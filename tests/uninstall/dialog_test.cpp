// The start dialog: the template the program carries, what it shows once
// open, and what the buttons do.
#include "uninstall_fixture.h"

#include "dialog.h"
#include "win32/resource_script.h"

namespace tq58::test {
namespace {

using sim::win32::DialogAction;
using sim::win32::DialogState;

TEST(DialogTemplate, ResourceScriptCarriesDialog102)
{
    std::vector<sim::win32::DialogTemplate> dialogs;
    std::string error;
    ASSERT_TRUE(sim::win32::loadResourceScript(TQ58_UNINSTALL_RESOURCE_SCRIPT, dialogs, &error)) << error;
    ASSERT_EQ(dialogs.size(), 1u);
    const sim::win32::DialogTemplate &dialog = dialogs[0];
    EXPECT_EQ(dialog.id, 102);
    EXPECT_EQ(dialog.style, 0x80C80AC0u);
    EXPECT_EQ(dialog.exStyle, 0u);
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.width, 230);
    EXPECT_EQ(dialog.height, 58);
    EXPECT_EQ(dialog.caption, "Uninstall Dialog");
    EXPECT_EQ(dialog.fontPointSize, 9);
    EXPECT_EQ(dialog.fontName, "MS UI Gothic");

    struct Expected {
        int id;
        const char *className;
        uint32_t style;
        int x, y, width, height;
        const char *text;
    } expected[] = {
        {1003, "button", 0x50010001, 117, 35, 50, 16, "Uninstall"},
        {1004, "button", 0x50010000, 173, 35, 50, 16, "Cancel"},
        {1002, "static", 0x50020000, 7, 7, 216, 24, "Uninstall Text"},
    };
    ASSERT_EQ(dialog.controls.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        const auto &control = dialog.controls[index];
        SCOPED_TRACE(expected[index].id);
        EXPECT_EQ(control.id, expected[index].id);
        EXPECT_EQ(strcasecmp(control.className.c_str(), expected[index].className), 0) << control.className;
        EXPECT_EQ(control.style, expected[index].style);
        EXPECT_EQ(control.x, expected[index].x);
        EXPECT_EQ(control.y, expected[index].y);
        EXPECT_EQ(control.width, expected[index].width);
        EXPECT_EQ(control.height, expected[index].height);
        EXPECT_EQ(control.text, expected[index].text);
        EXPECT_EQ(control.exStyle, 0u);
    }
}

TEST_F(UninstallMachine, OpenDialogShowsTheProductTextsWithoutCloseBox)
{
    ui.dialogActions.push_back(DialogAction::click(1004));
    ASSERT_EQ(run(""), 5);
    ASSERT_EQ(ui.openedDialogs().size(), 1u);
    const DialogState &dialog = ui.openedDialogs()[0];
    EXPECT_EQ(dialog.templateId, 102);
    EXPECT_EQ(dialog.style, 0x80C00A80u) << "no system menu, so no close box";
    EXPECT_EQ(dialog.caption, cp932("ドライバのアンインストール"));
    ASSERT_NE(dialog.control(1002), nullptr);
    EXPECT_EQ(dialog.control(1002)->text, cp932("Orvo K5 USB Driver のアンインストールを開始します。"));
    ASSERT_NE(dialog.control(1003), nullptr);
    EXPECT_EQ(dialog.control(1003)->text, cp932("アンインストール"));
    EXPECT_TRUE(dialog.control(1003)->visible);
    ASSERT_NE(dialog.control(1004), nullptr);
    EXPECT_EQ(dialog.control(1004)->text, cp932("キャンセル"));
    EXPECT_TRUE(dialog.control(1004)->visible);
}

TEST_F(UninstallMachine, UninstallButtonShowsProgressHidesButtonsAndEndsWithTheWorkersResult)
{
    ui.dialogActions.push_back(DialogAction::click(1003));
    ASSERT_EQ(run("-leaveserviceregistrykey"), 0);

    // What the program changed after the click, in order.
    std::vector<std::string> changes;
    bool clicked = false;
    for (const UiEvent &event : ui.events()) {
        if (event.kind == UiEventKind::DialogAction)
            clicked = true;
        if (clicked && event.kind == UiEventKind::DialogChange)
            changes.push_back(std::to_string(event.number) + " " + event.detail +
                              (event.detail == "text" ? " " + event.text : std::string()));
        if (event.kind == UiEventKind::DialogEnded) {
            EXPECT_EQ(event.number, 0);
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"1002 text Uninstalling...", "1003 hidden", "1004 hidden"}));
}

TEST_F(UninstallMachine, EscapeAndUnknownControlsLeaveTheDialogOpen)
{
    // Escape sends IDCANCEL, which the dialog does not handle; a click on a
    // control that does not exist does nothing either.
    ui.dialogActions = {DialogAction::escape(), DialogAction::click(4711), DialogAction::click(1004)};
    EXPECT_EQ(run(""), 5);
    EXPECT_EQ(ui.eventsOf(UiEventKind::DialogAction).size(), 3u);
}

TEST_F(UninstallMachine, DialogProcedureIgnoresMessagesBeforeInitialisation)
{
    // Without WM_INITDIALOG there is no context: every message is left alone.
    EXPECT_EQ(UninstallDialogProc(nullptr, WM_COMMAND, 1003, 0), FALSE);
    EXPECT_EQ(UninstallDialogProc(nullptr, WM_CLOSE, 0, 0), FALSE);
}

} // namespace
} // namespace tq58::test
