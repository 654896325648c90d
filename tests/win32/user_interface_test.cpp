// Message boxes, the resource script reader and SetupAPI device lists.
#include "kernel/machine.h"
#include "machine_fixture.h"
#include "win32/device_stand_in.h"
#include "win32/resource_script.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"

#include "user_api.h"

#include <gtest/gtest.h>

namespace {

using namespace tq58::sim;

// The tests queue answers in `ui`, call the Win32 function as a program would, and then read back
// what `ui` recorded. Queues and records belong to the machine, which is new for each test, so
// they start out empty. `machine` has to be declared before `ui`, which is bound from it.
class UserInterfaceTest : public ::testing::Test {
protected:
    Machine machine{tq58::test::testMachineOptions()};
    win32::UserInterface &ui = machine.component<win32::UserInterface>();
};

TEST_F(UserInterfaceTest, BoxesAnswerFromTheScriptElseWithTheirDefaultButton)
{
    // With no answers queued the default button decides: MB_DEFBUTTON2 makes it the second of Yes
    // and No, and without such a flag it is the first, here OK.
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OKCANCEL), IDOK);
    // Answers are used up in order, one for each box. IDRETRY fits the Retry/Cancel box; IDYES
    // then meets a box with only OK, which falls back to its default button and notes a script
    // problem.
    ui.messageBoxAnswers = {IDRETRY, IDYES};
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_RETRYCANCEL), IDRETRY);
    EXPECT_TRUE(ui.scriptProblems().empty());
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OK), IDOK) << "a box without Yes cannot answer Yes";
    EXPECT_EQ(ui.scriptProblems().size(), 1u);
    // The two boxes answered without a script count as well, so the Retry box is the third event,
    // at index 2.
    EXPECT_EQ(ui.events().size(), 4u);
    EXPECT_EQ(ui.events()[2].answer, IDRETRY);
}

TEST_F(UserInterfaceTest, RestartPromptAnswersNoUnlessTold)
{
    // The result is a set of bits. The recommendation is reported whatever the answer; a yes adds
    // SPFILEQ_REBOOT_IN_PROGRESS and is remembered as an initiated restart.
    EXPECT_EQ(SetupPromptReboot(nullptr, nullptr, FALSE), SPFILEQ_REBOOT_RECOMMENDED);
    EXPECT_FALSE(ui.restartInitiated());
    ui.restartAnswers.push_back(true);
    EXPECT_EQ(SetupPromptReboot(nullptr, nullptr, FALSE), SPFILEQ_REBOOT_RECOMMENDED | SPFILEQ_REBOOT_IN_PROGRESS);
    EXPECT_TRUE(ui.restartInitiated());
}

TEST_F(UserInterfaceTest, DialogWithoutTemplateFails)
{
    machine.component<win32::Win32Process>().begin("C:\\p.exe", "p", win32::programModuleHandle());
    // -1 is the function's failure result, distinct from what a dialog procedure would pass to
    // EndDialog. The failure must also leave an event, so that a missing template shows up in the
    // record.
    EXPECT_EQ(DialogBoxParamA(win32::programModuleHandle(), MAKEINTRESOURCEA(102), nullptr,
                              [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0),
              -1);
    ASSERT_EQ(ui.eventsOf(win32::UiEventKind::DialogFailed).size(), 1u);
}

TEST(ResourceScript, ReadsControlsOfEveryKindAndRejectsUnknownStyles)
{
    std::vector<win32::DialogTemplate> dialogs;
    std::string error;
    // This script has to fail. IDD is defined, but the button's id is a word without a #define,
    // and the reader must not take it for a number such as 0.
    ASSERT_TRUE(win32::parseResourceScript("#define IDD 7\n#define IDC_A 10\n"
                                           "IDD DIALOGEX 1, 2, 30, 40\nSTYLE WS_POPUP | 0x4\nCAPTION \"A \"\"B\"\"\"\n"
                                           "BEGIN\n  DEFPUSHBUTTON \"OK\", IDOK_UNKNOWN_IS_A_WORD_NOT_NUMBER, 1, 2, 3, 4\nEND\n",
                                           ".", dialogs, &error) == false);
    // Emptied so that the count of one below can come from the second script alone.
    dialogs.clear();
    // The VERSIONINFO block has a nested BEGIN/END pair, so the reader must match pairs to find
    // where it ends and the dialog starts. A doubled quote inside a string stands for one quote.
    // The ids come once from a #define (10) and once as a plain number (11).
    ASSERT_TRUE(win32::parseResourceScript("#define IDD 7\n#define IDC_A 10\n"
                                           "1 VERSIONINFO\n FILEVERSION 1,0,0,0\nBEGIN\n BLOCK \"x\"\n BEGIN\n END\nEND\n"
                                           "IDD DIALOGEX 1, 2, 30, 40\nSTYLE WS_POPUP | 0x4\nCAPTION \"A \"\"B\"\"\"\n"
                                           "BEGIN\n  DEFPUSHBUTTON \"OK\", IDC_A, 1, 2, 3, 4\n"
                                           "  LTEXT \"t\", 11, 5, 6, 7, 8, NOT WS_GROUP\nEND\n",
                                           ".", dialogs, &error))
        << error;
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].id, 7);
    // WS_POPUP is 0x80000000; the number 4 is or-ed into it.
    EXPECT_EQ(dialogs[0].style, 0x80000004u);
    EXPECT_EQ(dialogs[0].caption, "A \"B\"");
    ASSERT_EQ(dialogs[0].controls.size(), 2u);
    EXPECT_EQ(dialogs[0].controls[0].id, 10);
    // WS_CHILD 0x40000000, WS_VISIBLE 0x10000000 and WS_TABSTOP 0x00010000 come with the control's
    // kind, and BS_DEFPUSHBUTTON adds 1.
    EXPECT_EQ(dialogs[0].controls[0].style, 0x50010001u);
    // LTEXT brings WS_GROUP (0x00020000) by default. NOT takes it away, which leaves child and
    // visible.
    EXPECT_EQ(dialogs[0].controls[1].style, 0x50000000u);
    EXPECT_FALSE(win32::parseResourceScript("1 DIALOG 0,0,1,1\nSTYLE WS_NOSUCH\nBEGIN\nEND\n", ".", dialogs, &error));
    EXPECT_NE(error.find("WS_NOSUCH"), std::string::npos);
}

TEST(SetupApi, PresentInterfacesOfAClassAreListedUntilTheDeviceGoes)
{
    Machine machine{tq58::test::testMachineOptions()};
    machine.component<win32::Win32Process>().begin("C:\\p.exe", "p", win32::programModuleHandle());
    const GUID product = {0x2430A4AC, 0x857D, 0x4a0e, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
    // A class nothing here registers, to show that the list is filtered by class and not just by
    // presence.
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Builds a new device list on each call, so the count reflects the devices present at that
    // moment.
    auto countInterfaces = [&](const GUID &guid) {
        HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        DWORD count = 0;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        // `count` is also the index of the next interface. The loop ends on any failure, so the
        // last error is checked right after it, before another call can change it, to tell the end
        // of the list from a real error.
        while (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, count, &data)) {
            DWORD size = 0;
            // The path's length isn't known beforehand: a first call without a buffer has to fail
            // and give the size, and the second fills a buffer of that size.
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            std::vector<char> buffer(size);
            auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
            // SetupAPI wants the size of the fixed structure here, not the length of the buffer.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, &device));
            // The interface path is the instance path with each backslash turned into '#':
            // USB\VID_1B3C&PID_0A25\1 gives USB#VID_1B3C&PID_0A25#1. rfind from position 0 tests
            // the beginning only.
            EXPECT_EQ(std::string(detail->DevicePath).rfind("\\\\?\\USB#VID_1B3C&PID_0A25#1#", 0), 0u)
                << detail->DevicePath;
            ++count;
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return count;
    };
    EXPECT_EQ(countInterfaces(product), 0u);
    {
        // The device is present for as long as this object lives; leaving the block takes it away,
        // and the last count must be back at zero.
        win32::PresentDeviceStandIn handset(machine, u"USB\\VID_1B3C&PID_0A25\\1", product);
        ASSERT_TRUE(handset.present());
        EXPECT_EQ(countInterfaces(product), 1u);
        EXPECT_EQ(countInterfaces(other), 0u);
    }
    EXPECT_EQ(countInterfaces(product), 0u);
}

} // namespace
