/*
 * Turns command text into flags of the context by moving from one '-' to the next and looking each
 * up in a table. Text between switches is ignored. The "-ensure_" entry compares the Windows it
 * names with WindowsCode, which therefore has to be set beforehand. Flags set before an error stay
 * set.
 */
#include "switches.h"

#include "text_utilities.h"
#include "windows_version.h"

#define ENSURE_SWITCH "-ensure_win"
// The table matches "-ensure_win", but only these 8 characters are skipped, so MatchOsToken
// receives the text from "win" on.
#define ENSURE_PREFIX_CHARS (sizeof("-ensure_") - 1)

typedef struct SwitchFlag {
    const char *Text;
    // Offset of the flag within the context; 0 marks the "-ensure_" switch.
    size_t FlagOffset;
} SwitchFlag;

// Compared in this order, each over exactly its own length, so any word that
// begins with a switch counts as that switch.
static const SwitchFlag Switches[] = {
    {"-quiet", offsetof(UninstallContext, Quiet)},
    {"-leave_source", offsetof(UninstallContext, LeaveSource)},
    {"-msi_mode", offsetof(UninstallContext, MsiMode)},
    {"-show_error", offsetof(UninstallContext, ShowError)},
    {"-prefix_only", offsetof(UninstallContext, PrefixOnly)},
    {"-force_rebootprompt", offsetof(UninstallContext, ForceRebootPrompt)},
    {"-force_rebooting", offsetof(UninstallContext, ForceRebooting)},
    {"-ignore_before_reboot_cmd", offsetof(UninstallContext, IgnoreBeforeRebootCmd)},
    {"-ignore_all_error", offsetof(UninstallContext, IgnoreAllError)},
    {"-before_rebooting", offsetof(UninstallContext, BeforeRebooting)},
    {"-skip_inf_validation", offsetof(UninstallContext, SkipInfValidation)},
    {ENSURE_SWITCH, 0},
    {"-leaveserviceregistrykey", offsetof(UninstallContext, LeaveServiceRegistryKey)},
};

LONG ParseSwitches(const char *Text, UninstallContext *Context)
{
    const char *position = strchr(Text, '-');
    while (position != NULL) {
        const SwitchFlag *found = NULL;
        for (size_t index = 0; index < sizeof(Switches) / sizeof(Switches[0]); ++index) {
            if (StartsWithIgnoringCase(position, Switches[index].Text)) {
                found = &Switches[index];
                break;
            }
        }
        if (found == NULL) {
            return UNINSTALL_EXIT_UNKNOWN_SWITCH;
        }

        // Offset 0 belongs to Product, the context's first member, so no real flag can have it.
        if (found->FlagOffset == 0) {
            LONG match = 0;
            position = MatchOsToken(position + ENSURE_PREFIX_CHARS, Context->WindowsCode, &match);
            if (!match) {
                return UNINSTALL_EXIT_OTHER_WINDOWS_NAMED;
            }
        } else {
            *(LONG *)((char *)Context + found->FlagOffset) = 1;
            // Moves past the matched part only: "-quietly" sets Quiet, and the search below passes
            // over "ly".
            position += strlen(found->Text);
        }
        position = strchr(position, '-');
    }
    // ShowError counts only together with Quiet. Testing after the loop makes the order of the two
    // switches irrelevant.
    if (!Context->Quiet) {
        Context->ShowError = 0;
    }
    return 0;
}
