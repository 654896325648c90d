// The switch parser's matching rules.
#include "uninstall_fixture.h"

#include "switches.h"
#include "windows_version.h"

#include <cstring>

namespace tq58::test {
namespace {

// A switch text with the parser's result and the flags expected afterwards. Result 0 means the
// text was accepted, 8 that a word is no known switch, and 10 that an ensure switch names another
// Windows.
struct SwitchCase {
    const char *text;
    LONG result;
    std::vector<size_t> flagsSet; // offsets of the flags that end up 1
};

void PrintTo(const SwitchCase &switchCase, std::ostream *out) { *out << '"' << switchCase.text << '"'; }

// An offset lets the table name a field before any context exists. The test reads it back as a
// LONG, so only LONG fields may be used here.
#define FLAG(name) offsetof(UninstallContext, name)

// The test checks only the flags in this list. A new flag has to be added, or a row naming it
// would pass without being checked.
const size_t allFlags[] = {FLAG(Quiet),          FLAG(LeaveSource),       FLAG(ForceRebootPrompt),
                           FLAG(MsiMode),        FLAG(ShowError),         FLAG(PrefixOnly),
                           FLAG(ForceRebooting), FLAG(BeforeRebooting),   FLAG(IgnoreBeforeRebootCmd),
                           FLAG(SkipInfValidation), FLAG(IgnoreAllError), FLAG(LeaveServiceRegistryKey)};

class SwitchParsing : public UninstallMachine, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchParsing, SetsExactlyItsFlags)
{
    const SwitchCase &switchCase = GetParam();
    UninstallContext context;
    // The parser sets flags on top of what the context holds, so the flags must start at zero for
    // the check of the unset ones to mean anything.
    std::memset(&context, 0, sizeof(context));
    // The ensure rows are judged against this code: win7 and winver5 pass on it, while winxp and
    // winnt give 10.
    context.WindowsCode = WINDOWS_CODE_7_X64;
    EXPECT_EQ(ParseSwitches(switchCase.text, &context), switchCase.result);
    for (size_t flag : allFlags) {
        bool expected = false;
        for (size_t set : switchCase.flagsSet)
            expected = expected || set == flag;
        EXPECT_EQ(*reinterpret_cast<LONG *>(reinterpret_cast<char *>(&context) + flag), expected ? 1 : 0)
            << "flag at offset " << flag;
    }
}

// Only the length of the switch is compared, without regard to case, so -Quietly counts as -quiet,
// but -force_reboot is too short for either longer switch and gives 8. Any hyphen starts a switch,
// even the one in my-folder. ShowError without Quiet is dropped only after a complete parse:
// -show_error alone ends with no flag, but with -bogus behind it the parse stops early and the
// flag stays.
INSTANTIATE_TEST_SUITE_P(
    MatchingRules, SwitchParsing,
    ::testing::Values(
        SwitchCase{"", 0, {}}, SwitchCase{"no switches at all", 0, {}}, SwitchCase{"-quiet", 0, {FLAG(Quiet)}},
        SwitchCase{"-QUIET", 0, {FLAG(Quiet)}}, SwitchCase{"-Quietly", 0, {FLAG(Quiet)}},
        // The search resumes behind the six compared characters.
        SwitchCase{"-quiet-show_error", 0, {FLAG(Quiet), FLAG(ShowError)}},
        SwitchCase{"x-quiet", 0, {FLAG(Quiet)}},
        // ShowError counts only in a quiet run.
        SwitchCase{"-show_error", 0, {}}, SwitchCase{"-show_error -quiet", 0, {FLAG(Quiet), FLAG(ShowError)}},
        SwitchCase{"-leave_source -msi_mode -prefix_only", 0, {FLAG(LeaveSource), FLAG(MsiMode), FLAG(PrefixOnly)}},
        SwitchCase{"-force_rebootprompt", 0, {FLAG(ForceRebootPrompt)}},
        SwitchCase{"-force_rebooting", 0, {FLAG(ForceRebooting)}},
        SwitchCase{"-force_reboot", 8, {}},
        SwitchCase{"-ignore_before_reboot_cmd -before_rebooting", 0,
                   {FLAG(IgnoreBeforeRebootCmd), FLAG(BeforeRebooting)}},
        SwitchCase{"-skip_inf_validation\t-leaveserviceregistrykey", 0,
                   {FLAG(SkipInfValidation), FLAG(LeaveServiceRegistryKey)}},
        SwitchCase{"-ignore_all_error", 0, {FLAG(IgnoreAllError)}},
        // Parsing stops at the first word that is no switch; what came before stays.
        SwitchCase{"-ignore_all_error -bogus -quiet", 8, {FLAG(IgnoreAllError)}},
        SwitchCase{"-show_error -bogus", 8, {FLAG(ShowError)}},
        SwitchCase{"C:\\Program Files\\my-folder", 8, {}}, SwitchCase{"-", 8, {}},
        SwitchCase{"-ensure_win7", 0, {}}, SwitchCase{"-ENSURE_WIN7 -quiet", 0, {FLAG(Quiet)}},
        SwitchCase{"-ensure_win7-quiet", 0, {FLAG(Quiet)}}, SwitchCase{"-ensure_winver5", 0, {}},
        SwitchCase{"-ensure_winxp -quiet", 10, {}}, SwitchCase{"-ensure_winnt", 10, {}},
        SwitchCase{"-ensure_vista", 8, {}}, SwitchCase{"-ensure_", 8, {}}));

TEST(OsTokenMatching, EnsureFollowsTheRunningWindows)
{
    struct {
        WindowsVersionCode code;
        const char *text;
        LONG result;
    } cases[] = {
        {WINDOWS_CODE_98_SE, "-ensure_win98se", 0}, {WINDOWS_CODE_98, "-ensure_win98se", 10},
        {WINDOWS_CODE_98, "-ensure_win98", 0},      {WINDOWS_CODE_98_SE, "-ensure_win98", 10},
        {WINDOWS_CODE_NT52_X86, "-ensure_winserv2003", 0}, {WINDOWS_CODE_NT52_X64, "-ensure_winserv2003", 10},
        {WINDOWS_CODE_VISTA_X64, "-ensure_WinVista", 0},
    };
    for (const auto &entry : cases) {
        UninstallContext context;
        std::memset(&context, 0, sizeof(context));
        context.WindowsCode = entry.code;
        EXPECT_EQ(ParseSwitches(entry.text, &context), entry.result) << entry.text << " on " << entry.code;
    }
}

} // namespace
} // namespace tq58::test
