/*
 * Runs the uninstaller's WinMain on a simulated machine and reports what it did. The command line
 * is parsed into options, a machine is prepared to match them, and scripted or console answers are
 * attached to its user interface before the program starts. Snapshots around the run and around
 * the following restart give the printed differences. The restart can start the uninstaller a
 * second time through the same run function. Set-up, run and restart share the one machine, whose
 * components hold the state.
 */
#include "uninstall_command.h"

#include "kernel/file_system.h"
#include "product_installation.h"

#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/device_stand_in.h"
#include "win32/fresh_windows.h"
#include "win32/system_restart.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The uninstaller's own entry point, declared here so that its address can be given to the program
// runner.
int WinMain(struct HINSTANCE__ *, struct HINSTANCE__ *, char *, int);

#ifndef TQ58_UNINSTALL_RESOURCE_SCRIPT
#define TQ58_UNINSTALL_RESOURCE_SCRIPT ""
#endif

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

const char *const kProductGuid = "{2430A4AC-857D-4a0e-8650-6D0880E15388}";
// The same GUID as the string above in binary form; the two must be changed together. The string
// names the mutex of a second instance, this one the handset's device interface.
const GUID kProductInterfaceClass = {0x2430A4AC, 0x857D, 0x4a0e, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
const char16_t *const kUsbClassKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
const char16_t *const kRunOnceKey = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char16_t *const kWin9xUsbClassKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Class\\USB";

// The choices of one command line. The defaults must agree with those stated in the help text. The
// three answer lists start empty, which leaves the prompts to the console or to their defaults.
struct CommandOptions {
    int windowsCode = 16;
    AdministratorKind user = AdministratorKind::Administrator;
    bool handsetConnected = false;
    bool driverInstalled = true;
    bool secondInstance = false;
    bool interactive = false;
    bool restartAfter = true;
    std::string modulePath = kUninstallerModulePath;
    std::vector<int> boxAnswers;
    std::vector<DialogAction> dialogActions;
    std::vector<bool> restartAnswers;
    std::string switches;
};

void printHelp()
{
    std::printf(
        "usage: tq58sim uninstall [OPTIONS] [SWITCH...]\n"
        "Runs TQ58Uninstall with the given switches (words beginning with '-') on a simulated\n"
        "machine and exits with its exit code.\n"
        "  --windows CODE        the Windows the uninstaller classifies as CODE, 0 to 18 (default 16,\n"
        "                        Windows 7 x64; 10 and 13 are the other 64-bit systems it runs on)\n"
        "  --user KIND           admin (default), standard, or filtered (an unelevated administrator)\n"
        "  --handset STATE       connected or disconnected (default)\n"
        "  --driver STATE        installed (default) or missing\n"
        "  --second-instance     another instance of the uninstaller is running\n"
        "  --answers LIST        answers to message boxes in order: ok,cancel,yes,no,retry,abort,ignore\n"
        "  --dialog LIST         actions in the start dialog: uninstall,cancel,close,enter,escape\n"
        "  --restart LIST        answers to restart prompts: yes,no (default no)\n"
        "  --interactive         ask on the console for whatever the lists above leave open\n"
        "  --module PATH         the uninstaller's own path\n"
        "  --no-restart          do not restart the machine after the run\n"
        "  --                    every further word is a switch\n"
        "Without answers, each box gets its default button and the dialog gets Enter (Uninstall).\n"
        "With the driver installed on an NT Windows, the machine holds the whole installation (packages,\n"
        "the handset's device nodes, install folder, Uninstall entry, install record, the bus driver's\n"
        "system fixes); the command prints what the run changed in the registry and the files, then\n"
        "restarts the machine and prints what the restart did.\n"
        "Exit code: the uninstaller's, or 64 for a usage error of this command.\n");
}

// Empty items are dropped, so "ok,,yes" gives two answers and an empty text gives none.
std::vector<std::string> splitList(const std::string &text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

// The numbers are the Win32 button ids from IDOK, 1, to IDNO, 7. Matching is exact and in lower
// case, so console input is lowered before it comes here. An unknown word gives no value, which
// the option parser reports as an error and the console prompt answers by asking again.
std::optional<int> boxAnswer(const std::string &word)
{
    static const std::pair<const char *, int> names[] = {
        {"ok", 1}, {"cancel", 2}, {"abort", 3}, {"retry", 4}, {"ignore", 5}, {"yes", 6}, {"no", 7},
    };
    for (const auto &[name, id] : names)
        if (word == name)
            return id;
    return std::nullopt;
}

// The two clicks carry control ids that have to match the buttons of the uninstaller's start
// dialog. This serves both the --dialog list and the console prompt, so a word added here works in
// both.
std::optional<DialogAction> dialogAction(const std::string &word)
{
    if (word == "uninstall")
        return DialogAction::click(1003);
    if (word == "cancel")
        return DialogAction::click(1004);
    if (word == "close")
        return DialogAction::close();
    if (word == "enter")
        return DialogAction::enter();
    if (word == "escape")
        return DialogAction::escape();
    return std::nullopt;
}

// Fills the options as it reads and returns false after printing the reason, so the caller only
// has to choose the exit code. Index 0 is the subcommand's name and is skipped. --help only sets a
// flag and parsing goes on, so a wrong option after it is still a usage error.
bool parseOptions(int argc, char **argv, CommandOptions &options, bool &help)
{
    bool switchesOnly = false;
    for (int index = 1; index < argc; ++index) {
        std::string word = argv[index];
        // Words that do not start with two dashes are passed to the uninstaller, joined by single
        // spaces. After a bare -- this also holds for words that do: "-a -- --b" gives the
        // switches "-a --b". No quotes are added around a word that contains spaces.
        if (switchesOnly || word.rfind("--", 0) != 0) {
            options.switches += (options.switches.empty() ? "" : " ") + word;
            continue;
        }
        if (word == "--") {
            switchesOnly = true;
            continue;
        }
        std::string name = word, value;
        bool hasValue = false;
        // Splits at the first equals sign only, so --module=C:\a=b keeps C:\a=b as its value.
        if (std::size_t equals = word.find('='); equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            hasValue = true;
        }
        // Accepts both --name=value and --name value. In the second form it moves index past the
        // value, so the loop does not take it for a switch. An empty value after an equals sign
        // counts as given and is left to the option's own check.
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (index + 1 >= argc) {
                std::fprintf(stderr, "tq58sim uninstall: %s needs a value\n", name.c_str());
                return false;
            }
            value = argv[++index];
            return true;
        };
        if (name == "--help") {
            help = true;
        } else if (name == "--second-instance") {
            options.secondInstance = true;
        } else if (name == "--interactive") {
            options.interactive = true;
        } else if (name == "--no-restart") {
            options.restartAfter = false;
        } else if (name == "--windows") {
            if (!takeValue())
                return false;
            char *end = nullptr;
            long code = std::strtol(value.c_str(), &end, 10);
            // The empty text needs its own test, because strtol then stops at the terminator just
            // as it does after a complete number. A number beyond the range of long is clamped to
            // its limit and so fails the range test.
            if (value.empty() || *end != '\0' || code < 0 || code > 18) {
                std::fprintf(stderr, "tq58sim uninstall: --windows takes a code from 0 to 18\n");
                return false;
            }
            options.windowsCode = static_cast<int>(code);
        } else if (name == "--user") {
            if (!takeValue())
                return false;
            if (value == "admin")
                options.user = AdministratorKind::Administrator;
            else if (value == "standard")
                options.user = AdministratorKind::StandardUser;
            else if (value == "filtered")
                options.user = AdministratorKind::FilteredAdministrator;
            else {
                std::fprintf(stderr, "tq58sim uninstall: --user takes admin, standard or filtered\n");
                return false;
            }
        } else if (name == "--handset") {
            if (!takeValue())
                return false;
            if (value != "connected" && value != "disconnected") {
                std::fprintf(stderr, "tq58sim uninstall: --handset takes connected or disconnected\n");
                return false;
            }
            // The value is known to be one of the two words here, so a single comparison settles
            // the flag.
            options.handsetConnected = value == "connected";
        } else if (name == "--driver") {
            if (!takeValue())
                return false;
            if (value != "installed" && value != "missing") {
                std::fprintf(stderr, "tq58sim uninstall: --driver takes installed or missing\n");
                return false;
            }
            options.driverInstalled = value == "installed";
        } else if (name == "--module") {
            if (!takeValue())
                return false;
            options.modulePath = value;
        } else if (name == "--answers" || name == "--dialog" || name == "--restart") {
            if (!takeValue())
                return false;
            // Items are appended, so "--answers ok --answers yes" equals "--answers ok,yes". The
            // order must be kept, because the answers are meant for the prompts in turn. One
            // unknown item rejects the whole command line.
            for (const std::string &item : splitList(value)) {
                bool known = false;
                if (name == "--answers") {
                    if (auto answer = boxAnswer(item)) {
                        options.boxAnswers.push_back(*answer);
                        known = true;
                    }
                } else if (name == "--dialog") {
                    if (auto action = dialogAction(item)) {
                        options.dialogActions.push_back(*action);
                        known = true;
                    }
                } else if (item == "yes" || item == "no") {
                    options.restartAnswers.push_back(item == "yes");
                    known = true;
                }
                if (!known) {
                    std::fprintf(stderr, "tq58sim uninstall: %s does not know '%s'\n", name.c_str(), item.c_str());
                    return false;
                }
            }
        } else {
            std::fprintf(stderr, "tq58sim uninstall: unknown option %s (see --help)\n", name.c_str());
            return false;
        }
    }
    return true;
}

// The low four bits of a message box type choose its buttons and the next four its icon. Type 0x34
// gives 4 here, Yes and No, and 0x30 in the icon function, a warning. Values not listed are shown
// as a plain OK box.
std::string buttonNames(uint32_t type)
{
    switch (type & 0xF) {
    case 1:
        return "OK | Cancel";
    case 2:
        return "Abort | Retry | Ignore";
    case 3:
        return "Yes | No | Cancel";
    case 4:
        return "Yes | No";
    case 5:
        return "Retry | Cancel";
    default:
        return "OK";
    }
}

std::string iconName(uint32_t type)
{
    switch (type & 0xF0) {
    case 0x10:
        return "error";
    case 0x20:
        return "question";
    case 0x30:
        return "warning";
    case 0x40:
        return "information";
    default:
        return "none";
    }
}

// The table is indexed by the Win32 button id, so its order must follow the ids that boxAnswer
// returns. A number outside 0 to 7 is printed as it is.
std::string answerName(int answer)
{
    static const char *const names[] = {"?", "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"};
    return answer >= 0 && answer <= 7 ? names[answer] : std::to_string(answer);
}

// Console text of a program's ANSI (code page 932) text, each line indented.
std::string consoleText(const std::string &ansi, const char *indent)
{
    std::string utf8 = ansiToUtf8(ansi);
    std::string result;
    // The indent goes in after a line feed, so the first line gets none and the caller's format
    // has to supply it. Working byte by byte is possible because in UTF-8 the bytes of a
    // multi-byte character are never a line feed.
    for (char c : utf8) {
        result.push_back(c);
        if (c == '\n')
            result += indent;
    }
    return result;
}

// Prints an event as it is reported. The meaning of the event's fields depends on its kind: number
// is a dialog's template, a changed control or the result a dialog ended with, and type is a box
// type, a window style or the shutdown flags.
void printEvent(const UiEvent &event)
{
    switch (event.kind) {
    case UiEventKind::MessageBox:
        std::printf("[message box] %s\n    %s\n    buttons: %s, icon: %s\n    answer: %s\n",
                    consoleText(event.caption, "").c_str(), consoleText(event.text, "    ").c_str(),
                    buttonNames(event.type).c_str(), iconName(event.type).c_str(), answerName(event.answer).c_str());
        break;
    case UiEventKind::DialogOpened:
        std::printf("[dialog %lld] opened\n", static_cast<long long>(event.number));
        break;
    case UiEventKind::DialogChange: {
        // Number 0 stands for the dialog window itself, other numbers for the control with that
        // id.
        std::string what = event.number == 0 ? "window" : "control " + std::to_string(event.number);
        if (event.detail == "text")
            std::printf("[dialog] %s text: %s\n", what.c_str(), consoleText(event.text, "    ").c_str());
        else if (event.detail == "style")
            std::printf("[dialog] %s style: 0x%08X\n", what.c_str(), event.type);
        else
            std::printf("[dialog] %s %s\n", what.c_str(), event.detail.c_str());
        break;
    }
    case UiEventKind::DialogAction:
        std::printf("[dialog] user: %s\n", event.detail.c_str());
        break;
    case UiEventKind::DialogEnded:
        std::printf("[dialog] ended with %lld\n", static_cast<long long>(event.number));
        break;
    case UiEventKind::DialogFailed:
        std::printf("[dialog %lld] could not be created: %s\n", static_cast<long long>(event.number),
                    event.detail.c_str());
        break;
    case UiEventKind::RestartPrompt:
        std::printf("[restart prompt] %s\n    answer: %s\n", event.text.c_str(), event.answer ? "Yes" : "No");
        break;
    case UiEventKind::Shutdown:
        // A nonzero answer means the shutdown request was accepted.
        std::printf("[shutdown] flags 0x%X: %s\n", event.type, event.answer ? "restarting" : "refused");
        break;
    }
}

// Flushes by hand because the question has no line end and could otherwise stay in the buffer
// while the program waits. The end of the input and a blank line both give an empty string, so
// callers that repeat the question must check the stream for its end.
std::string askConsole(const std::string &question)
{
    std::printf("%s ", question.c_str());
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line))
        return std::string();
    return line;
}

// Installs the functions that ask the person at the console. The box and the dialog are printed
// before the question, since the observer reports a box only together with its answer.
void connectConsole(UserInterface &ui)
{
    ui.messageBoxResponder = [](const UiEvent &box) {
        std::printf("[message box] %s\n    %s\n", consoleText(box.caption, "").c_str(),
                    consoleText(box.text, "    ").c_str());
        for (;;) {
            std::string line = askConsole("    answer (" + buttonNames(box.type) + "):");
            for (char &c : line)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The word is tried before the end of input is checked, so a last line without a line
            // feed still counts. Without the check for the end, the loop would ask forever once
            // the input has run out.
            if (auto answer = boxAnswer(line))
                return *answer;
            if (std::cin.eof())
                return 0; // the box's default button
        }
    };
    ui.dialogResponder = [](const DialogState &dialog) {
        std::printf("[dialog %d] %s\n", dialog.templateId, consoleText(dialog.caption, "").c_str());
        // Hidden controls are left out, so the list shows what a user would see at that moment.
        for (const ControlState &control : dialog.controls)
            if (control.visible)
                std::printf("    %d %s: %s\n", control.id, control.className.c_str(),
                            consoleText(control.text, "        ").c_str());
        for (;;) {
            std::string line = askConsole("    action (uninstall, cancel, close, enter, escape):");
            if (auto action = dialogAction(line))
                return *action;
            // At the end of the input the dialog is closed, so the uninstallation is not started
            // by default.
            if (std::cin.eof())
                return DialogAction::close();
        }
    };
    ui.restartResponder = [] {
        std::string line = askConsole("[restart prompt] restart now? (yes, no):");
        // Anything but these two words, including the end of the input, counts as no.
        return line == "yes" || line == "y";
    };
}

// Writes just enough for the driver to be found in the registry: one numbered entry with the
// matching device id and a description. Codes 3 to 5 use the Windows 9x location, so code 4 writes
// below Services\Class\USB and code 16 would write below Control\Class.
void recordInstalledDriver(RegistryStore &registry, int windowsCode)
{
    std::u16string key = windowsCode >= 3 && windowsCode <= 5 ? kWin9xUsbClassKey : kUsbClassKey;
    registry.writeString(key + u"\\0000", u"MatchingDeviceId", u"usb\\vid_1b3c&pid_0a25");
    registry.writeString(key + u"\\0000", u"DriverDesc", u"Orvo K5 USB Composite Device");
}

} // namespace

// The command from options to exit code. Usage errors return their own code, a set-up that fails
// returns 1, and otherwise the result is the exit code of the first uninstaller run, also when the
// restart starts another one.
int RunUninstallCommand(int argc, char **argv)
{
    CommandOptions options;
    bool help = false;
    if (!parseOptions(argc, argv, options, help))
        return kUsageErrorExitCode;
    if (help) {
        printHelp();
        return 0;
    }

    Machine machine;
    PrepareWindowsForUninstaller(machine, options.windowsCode);
    Win32Settings &settings = machine.component<Win32Settings>();
    // The whole installation on the NT systems the driver set is built for;
    // elsewhere the installed driver's class key alone.
    bool wholeInstallation = options.driverInstalled && options.windowsCode >= 7 && options.windowsCode <= 17;
    if (wholeInstallation) {
        tq58::tools::InstalledProduct product;
        // The uninstaller's file is placed at the path it will run from. This also lets the check
        // during the restart find it, unless the run has deleted it. The install folder keeps its
        // default when --module names another path.
        product.uninstaller = options.modulePath;
        std::string problem;
        if (!tq58::tools::InstallProductOn(machine, TQ58_INF_DIR, options.windowsCode, product, problem)) {
            std::fprintf(stderr, "tq58sim uninstall: %s\n", problem.c_str());
            return 1;
        }
    } else if (options.driverInstalled) {
        recordInstalledDriver(machine.component<RegistryStore>(), options.windowsCode);
    }
    // Set after the last use of the Windows preset, so the chosen user stands whatever the preset
    // contains.
    settings.user = options.user;
    if (options.secondInstance)
        machine.component<NamedObjects>().holdMutexElsewhere(kProductGuid);
    // Declared outside the condition so that the device lives through the run. The installation
    // unplugs its own handset after use, and a connected handset is represented by this object
    // instead.
    std::unique_ptr<PresentDeviceStandIn> handset;
    if (options.handsetConnected) {
        handset = std::make_unique<PresentDeviceStandIn>(machine, u"USB\\VID_1B3C&PID_0A25\\5&2C1A0B3&0&1",
                                                         kProductInterfaceClass);
        if (!handset->present()) {
            std::fprintf(stderr, "tq58sim uninstall: the handset could not be connected (0x%08X)\n",
                         static_cast<unsigned>(handset->status()));
            return 1;
        }
    }

    UserInterface &ui = machine.component<UserInterface>();
    // The scripted answers have to be in place before the run, because the program asks for them
    // while it executes.
    ui.messageBoxAnswers.assign(options.boxAnswers.begin(), options.boxAnswers.end());
    ui.dialogActions.assign(options.dialogActions.begin(), options.dialogActions.end());
    ui.restartAnswers.assign(options.restartAnswers.begin(), options.restartAnswers.end());
    if (options.interactive)
        connectConsole(ui);

    const WindowsVersion &version = settings.version;
    // Describes the machine as it is now set up. Platform id 2 is the Win32 number for NT systems,
    // and a space is printed before the service pack only when there is one.
    std::printf("TQ58Uninstall %s\n    Windows %s %u.%u build %u%s%s, architecture %u, user: %s\n",
                options.switches.c_str(), version.platformId == 2 ? "NT" : "9x", version.major, version.minor,
                version.build, version.servicePack.empty() ? "" : " ", version.servicePack.c_str(),
                settings.nativeArchitecture,
                options.user == AdministratorKind::Administrator  ? "administrator"
                : options.user == AdministratorKind::StandardUser ? "standard user"
                                                                  : "unelevated administrator");
    std::printf("    handset %s, driver %s\n", options.handsetConnected ? "connected" : "not connected",
                options.driverInstalled ? "installed" : "not installed");

    // Taken after the set-up is complete, so the difference contains only what the run did. The
    // description taken after the run serves twice: as the end of this comparison and as the start
    // of the one for the restart.
    std::string before = tq58::tools::DescribeMachineState(machine);
    int exitCode = RunUninstallerOn(machine, options.switches, options.modulePath);
    std::string after = tq58::tools::DescribeMachineState(machine);
    std::string changes = tq58::tools::DifferenceOf(before, after);
    std::printf("\n== what the run changed (- gone, + new)\n%s", changes.empty() ? "nothing\n" : changes.c_str());
    // Renames and deletions put off until the next start. An empty target means that the path will
    // be deleted, otherwise it will be moved to the target.
    std::vector<std::pair<std::string, std::string>> pending = pendingRenames(machine);
    if (!pending.empty()) {
        std::printf("\n== waiting for the restart\n");
        for (const auto &[path, target] : pending)
            std::printf("  %s %s%s\n", target.empty() ? "delete" : "move", path.c_str(),
                        target.empty() ? "" : (" to " + target).c_str());
    }
    // Ends here with the pending work listed but not carried out.
    if (!options.restartAfter)
        return exitCode;

    // The handset is taken away before the restart, so the restarted machine runs without it.
    handset.reset();
    std::printf("\n== restart\n");
    RestartReport report = restartWindows(machine, [&](const std::string &command) {
        // The uninstaller's own deferred run, when its file is still there.
        std::string quoted = "\"" + options.modulePath + "\"";
        // The comparison includes the closing quote, so a longer path that merely begins the same
        // does not match. Returning false tells the restart that this command was not run here.
        if (command.rfind(quoted, 0) != 0 || !machine.component<FileSystem>().exists(options.modulePath))
            return false;
        std::size_t start = quoted.size();
        while (start < command.size() && command[start] == ' ')
            ++start;
        // The deferred run prints its own exit code, which is not passed on.
        RunUninstallerOn(machine, command.substr(start), options.modulePath);
        return true;
    });
    for (const std::string &action : report.actions)
        std::printf("  %s\n", action.c_str());
    if (report.actions.empty())
        std::printf("  nothing was waiting for the restart\n");
    // Compared with the state after the run, so changes already reported above are not listed
    // again.
    std::string restarted = tq58::tools::DifferenceOf(after, tq58::tools::DescribeMachineState(machine));
    std::printf("\n== what the restart changed (- gone, + new)\n%s", restarted.empty() ? "nothing\n" : restarted.c_str());
    return exitCode;
}

// The Windows preset is applied first, then the files and registry of a fresh system are laid out.
// The installation calls this too, so a machine with the whole product goes through it twice;
// nothing else is put on the machine between the two calls.
void PrepareWindowsForUninstaller(Machine &machine, int windowsCode)
{
    machine.component<Win32Settings>().applyPreset(windowsPresetForCode(windowsCode));
    layOutFreshWindows(machine);
}

// One complete run of the uninstaller, used for the command itself and for a deferred start during
// the restart. Events are printed while the program runs; the notes and the exit code follow when
// it has ended.
int RunUninstallerOn(Machine &machine, const std::string &switches, const std::string &modulePath)
{
    UserInterface &ui = machine.component<UserInterface>();
    // Set before the program starts, so its first box or dialog is already printed.
    ui.observer = printEvent;
    ProgramImage image;
    image.modulePath = modulePath;
    image.entry = &WinMain;
    image.resourceScript = TQ58_UNINSTALL_RESOURCE_SCRIPT;
    ProgramRun run = runWin32Program(machine, image, switches);

    RegistryValue runOnce;
    // Looks after the run for a registration under RunOnce, the key whose commands Windows runs
    // once at a later start. The value is only read here.
    if (machine.component<RegistryStore>().readValue(kRunOnceKey, u"TQ58Uninstall.exe", runOnce) == STATUS_SUCCESS)
        std::printf("RunOnce: TQ58Uninstall.exe is registered for the next start\n");
    // Reports what the user interface noted about the scripted answers, so a list that did not fit
    // the run can be noticed.
    for (const std::string &problem : ui.scriptProblems())
        std::printf("note: %s\n", problem.c_str());
    // Heap blocks and handles still held at the end are mentioned but do not affect the exit code.
    if (run.leakedHeapBlocks != 0 || run.leakedHandles != 0)
        std::printf("note: the program left %zu heap blocks and %zu handles\n", run.leakedHeapBlocks,
                    run.leakedHandles);
    std::printf("exit code: %d\n", run.exitCode);
    return run.exitCode;
}
