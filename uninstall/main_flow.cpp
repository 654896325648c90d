#include "main_flow.h"

#include "administrator.h"
#include "device_list.h"
#include "dialog.h"
#include "gathering.h"
#include "removal_worker.h"
#include "run_once.h"
#include "string_list.h"
#include "switches.h"
#include "text_utilities.h"
#include "windows_version.h"

static BOOL IsRefusedWindows(WindowsVersionCode Code)
{
    return Code == WINDOWS_CODE_UNKNOWN || Code == WINDOWS_CODE_95 || Code == WINDOWS_CODE_95_LATER ||
           Code == WINDOWS_CODE_NT4 || Code == WINDOWS_CODE_NT7_AND_LATER;
}

// The command line and the product's default switches in one buffer. False
// when they do not fit: a cut command line could name other switches (or
// another Windows) than the one given, so it is not parsed at all.
static BOOL BuildSwitchText(const ProductDescriptor *Product, const char *CommandLine, char *Buffer, size_t BufferSize)
{
    if (!CopyText(Buffer, BufferSize, CommandLine != NULL ? CommandLine : "")) {
        return FALSE;
    }
    if (Product->DefaultSwitches != NULL && Product->DefaultSwitches[0] != '\0') {
        if (!AppendText(Buffer, BufferSize, " \t") || !AppendText(Buffer, BufferSize, Product->DefaultSwitches)) {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOL IsHandsetConnected(const ProductDescriptor *Product)
{
    GUID productClass;
    if (!ParseGuidString(Product->ProductGuid, &productClass)) {
        return FALSE;
    }
    DeviceList *devices = NULL;
    BOOL connected = FALSE;
    if (FillDeviceList(&devices, &productClass)) {
        connected = devices->Count >= 1;
    }
    FreeDeviceList(&devices);
    return connected;
}

static const char *FailureDetail(const ProductDescriptor *Product, LONG Result)
{
    switch (Result) {
    case UNINSTALL_EXIT_NO_DRIVER:
        return Product->NoDriverText;
    case UNINSTALL_EXIT_NOT_ADMINISTRATOR:
        return Product->NotAdministratorText;
    case UNINSTALL_EXIT_HANDSET_CONNECTED:
        return Product->HandsetConnectedText;
    case UNINSTALL_EXIT_OTHER_WINDOWS_NAMED:
        return Product->EnsureMismatchText;
    default:
        return NULL;
    }
}

static void ShowFailureBox(const ProductDescriptor *Product, LONG Result)
{
    const char *text = Product->FailureText != NULL ? Product->FailureText : DEFAULT_FAILURE_TEXT;
    const char *caption = Product->FailureText != NULL ? Product->FailureCaption : DEFAULT_FAILURE_CAPTION;
    const char *detail = FailureDetail(Product, Result);

    // "text (result)" with the detail on a line of its own; a message too
    // long for the buffer is shown cut.
    char message[UNINSTALL_MESSAGE_CHARS];
    CopyText(message, sizeof(message), text);
    AppendText(message, sizeof(message), " (");
    AppendDecimal(message, sizeof(message), Result);
    AppendText(message, sizeof(message), ")");
    if (detail != NULL) {
        AppendText(message, sizeof(message), "\n");
        AppendText(message, sizeof(message), detail);
    }
    MessageBoxA(NULL, message, caption, MB_ICONERROR);
}

static void ShowResult(const UninstallContext *Context, LONG Result)
{
    const ProductDescriptor *product = Context->Product;
    if (Result == UNINSTALL_EXIT_SUCCESS) {
        if (!Context->Quiet) {
            MessageBoxA(NULL, product->SuccessText, product->SuccessCaption, MB_ICONINFORMATION);
        }
        return;
    }
    if (Context->Quiet && !Context->ShowError) {
        return;
    }
    if (Result == UNINSTALL_EXIT_CONFIRMATION_CANCELLED || Result == UNINSTALL_EXIT_DIALOG_CANCELLED) {
        MessageBoxA(NULL, product->CancelledText, product->CancelledCaption, MB_ICONINFORMATION);
    } else {
        ShowFailureBox(product, Result);
    }
}

static LONG HandleRestart(const UninstallContext *Context, LONG Result)
{
    if (!Context->RebootNeeded) {
        return Result;
    }
    // A removal that failed keeps its own result: the restart does not mend it.
    if (Context->MsiMode) {
        return Result == UNINSTALL_EXIT_REMOVAL_INCOMPLETE ? Result : (LONG)UNINSTALL_EXIT_SUCCESS;
    }

    if (Context->ForceRebooting) {
        if (Context->WindowsCode < WINDOWS_CODE_98 || Context->WindowsCode > WINDOWS_CODE_ME) {
            EnableShutdownPrivilege();
        }
        ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
    } else if ((!Context->Quiet && !Context->LeaveSource) || Context->ForceRebootPrompt) {
        SetupPromptReboot(NULL, NULL, FALSE);
    }
    return Result == UNINSTALL_EXIT_REMOVAL_INCOMPLETE ? Result : (LONG)UNINSTALL_EXIT_RESTART_NEEDED;
}

// Steps from the Windows check to the end of the work; returns the result
// that the result boxes report. Sets *deferred when the run was handed to the
// next start of Windows, which ends the run without a box.
static LONG RunSteps(UninstallContext *Context, HINSTANCE Instance, const char *CommandLine, BOOL *Deferred)
{
    ProductDescriptor *product = Context->Product;

    char switchText[UNINSTALL_COMMAND_LINE_CHARS];
    BOOL switchTextFits = BuildSwitchText(product, CommandLine, switchText, sizeof(switchText));

    if (IsRefusedWindows(Context->WindowsCode)) {
        return UNINSTALL_EXIT_UNSUPPORTED_WINDOWS;
    }

    if (!switchTextFits) {
        return UNINSTALL_EXIT_UNKNOWN_SWITCH;
    }
    LONG result = ParseSwitches(switchText, Context);
    if (result != 0) {
        return result;
    }
    result = CollectUninstallItems(Context);
    if (result != 0) {
        return result;
    }

    if (Context->BeforeRebooting && !Context->IgnoreBeforeRebootCmd) {
        if (!RegisterRunOnceUninstall(product->RunOnceValueName, Context->ModulePath)) {
            return UNINSTALL_EXIT_DEFERRAL_FAILED;
        }
        SetupPromptReboot(NULL, NULL, FALSE);
        *Deferred = TRUE;
        return UNINSTALL_EXIT_SUCCESS;
    }

    if (Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY && !IsAdministrator()) {
        return UNINSTALL_EXIT_NOT_ADMINISTRATOR;
    }

    if (product->HandsetConnectedText != NULL && IsHandsetConnected(product)) {
        return UNINSTALL_EXIT_HANDSET_CONNECTED;
    }

    // Entries that did not come from the install record are the product's
    // defaults, which may also match a driver of another product.
    if (!Context->VidPidsFromRecord && Context->VidPidList != NULL) {
        if (product->NoDriverText != NULL) {
            if (!IsDriverInstalled(Context->VidPidList, Context->WindowsCode)) {
                return UNINSTALL_EXIT_NO_DRIVER;
            }
        } else if (!Context->Quiet && product->ConfirmText != NULL) {
            if (MessageBoxA(NULL, product->ConfirmText, product->ConfirmCaption, MB_OKCANCEL | MB_ICONWARNING) ==
                IDCANCEL) {
                return UNINSTALL_EXIT_CONFIRMATION_CANCELLED;
            }
        }
    }

    if (Context->Quiet) {
        return PerformUninstall(Context);
    }
    return (LONG)DialogBoxParamA(Instance, MAKEINTRESOURCEA(product->DialogTemplateId), NULL, UninstallDialogProc,
                                 (LPARAM)Context);
}

int RunUninstall(ProductDescriptor *Descriptor, HINSTANCE Instance, HINSTANCE PreviousInstance, LPSTR CommandLine,
                 int ShowState)
{
    UninstallContext context;
    memset(&context, 0, sizeof(context));
    context.Product = Descriptor;
    context.WindowsCode = GetWindowsVersionCode();

    // The mutex is never owned: its existence alone keeps a second instance out.
    SetLastError(ERROR_SUCCESS);
    HANDLE instanceGuard = CreateMutexA(NULL, FALSE, Descriptor->ProductGuid);
    if (instanceGuard == NULL) {
        return UNINSTALL_EXIT_ALREADY_RUNNING;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(instanceGuard);
        return UNINSTALL_EXIT_ALREADY_RUNNING;
    }

    BOOL deferred = FALSE;
    LONG result = RunSteps(&context, Instance, CommandLine, &deferred);
    // The lists are released on every path, refusals after the gathering too.
    FreeUninstallLists(&context);

    if (!deferred) {
        ShowResult(&context, result);
        result = HandleRestart(&context, result);
        if (context.IgnoreAllError) {
            result = UNINSTALL_EXIT_SUCCESS;
        }
    }
    CloseHandle(instanceGuard);
    return result;
}
