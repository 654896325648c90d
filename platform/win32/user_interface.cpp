/*
 * Simulates message boxes, dialogs and restart prompts without a screen, and offers them through
 * Win32 functions such as DialogBoxParamA and GetDlgItem. Answers and user actions come from
 * queues first, then from responder callbacks, then from a default; what happens is kept as a list
 * of events. dialogBox builds the windows from a resource template, calls the program's dialog
 * procedure and feeds it actions until EndDialog marks the dialog as ended. The Win32 functions
 * turn handles back into the shared Window objects through findWindow, so the procedure changes
 * the same state that the action loop reads. They work on the UserInterface of the current
 * Machine.
 */
#include "win32/user_interface.h"

#include "user_api.h"

#include "kernel/machine.h"
#include "win32/ansi_text.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstring>

namespace tq58::sim::win32 {

namespace {

// A dialog that never ends after this many user actions is a script problem.
constexpr int kMaxDialogActions = 1000;

// The order is part of the result: messageBox uses the default-button bits of the type as an index
// into this list. Unlisted types get a single OK.
std::vector<int> buttonsOf(uint32_t type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
        return {IDOK};
    }
}

std::string describeAction(const DialogAction &action)
{
    switch (action.kind) {
    case DialogAction::Click:
        return "click " + std::to_string(action.controlId);
    case DialogAction::Enter:
        return "enter";
    case DialogAction::Escape:
        return "escape";
    case DialogAction::Close:
        return "close";
    }
    return "?";
}

} // namespace

// Returns the first control with this id, or null. The pointer leads into the controls vector, so
// it lasts only as long as that vector is unchanged.
const ControlState *DialogState::control(int id) const
{
    for (const ControlState &state : controls) {
        if (state.id == id)
            return &state;
    }
    return nullptr;
}

UserInterface::UserInterface(Machine &machine) : machine_(machine) {}

UserInterface::~UserInterface() = default;

std::vector<UiEvent> UserInterface::eventsOf(UiEventKind kind) const
{
    std::vector<UiEvent> matching;
    for (const UiEvent &event : events_) {
        if (event.kind == kind)
            matching.push_back(event);
    }
    return matching;
}

// The event is stored before the observer is called, so an observer that looks at the event list
// already finds it there.
void UserInterface::record(UiEvent event)
{
    events_.push_back(event);
    if (observer)
        observer(events_.back());
}

void UserInterface::setProgramResources(HINSTANCE__ *module, const std::string &resourceScript)
{
    resourceScripts_[module] = resourceScript;
    // Drops the templates parsed from the previous script, so that the next findTemplate for this
    // module parses the new one.
    templates_.erase(module);
}

// Picks the default button, lets a scripted answer replace it if the box has that button, and
// records the outcome. It does not wait for anything.
int UserInterface::messageBox(HWND__ *owner, const char *text, const char *caption, uint32_t type)
{
    UiEvent box{UiEventKind::MessageBox};
    box.text = text != nullptr ? text : "";
    box.caption = caption != nullptr ? caption : "Error";
    box.type = type;

    std::vector<int> buttons = buttonsOf(type);
    // The default-button bits count in steps of 0x100. MB_YESNO with MB_DEFBUTTON2 gives 0x100 >>
    // 8 = 1, which is IDNO. An index beyond the last button falls back to the first.
    std::size_t defaultIndex = (type & MB_DEFMASK) >> 8;
    int answer = buttons[defaultIndex < buttons.size() ? defaultIndex : 0];
    bool scripted = false;
    int given = 0;
    // A queued answer wins over the responder. A responder returning 0 declines, which leaves the
    // default button, whereas a queued 0 counts as an answer and is reported as no button of the
    // box.
    if (!messageBoxAnswers.empty()) {
        given = messageBoxAnswers.front();
        messageBoxAnswers.pop_front();
        scripted = true;
    } else if (messageBoxResponder) {
        given = messageBoxResponder(box);
        scripted = given != 0;
    }
    if (scripted) {
        bool offered = false;
        for (int button : buttons)
            offered = offered || button == given;
        // An answer the box does not offer is noted as a script problem, and the caller still gets
        // the default button, so it never sees an impossible result.
        if (offered)
            answer = given;
        else
            scriptProblems_.push_back("the answer " + std::to_string(given) + " is no button of the box \"" +
                                      ansiToUtf8(box.caption) + "\"");
    }
    box.answer = answer;
    record(box);
    return answer;
}

// With neither a queued answer nor a responder, the answer is no. The event's answer is 1 or 0
// here, not IDYES or IDNO.
bool UserInterface::restartPrompt()
{
    bool restart = false;
    if (!restartAnswers.empty()) {
        restart = restartAnswers.front();
        restartAnswers.pop_front();
    } else if (restartResponder) {
        restart = restartResponder();
    }
    UiEvent prompt{UiEventKind::RestartPrompt};
    prompt.caption = "System Settings Change";
    prompt.text = "You must restart your computer before the new settings will take effect. "
                  "Do you want to restart your computer now?";
    prompt.type = MB_YESNO | MB_ICONQUESTION;
    prompt.answer = restart ? 1 : 0;
    record(prompt);
    if (restart)
        restartInitiated_ = true;
    return restart;
}

void UserInterface::recordShutdown(uint32_t flags, uint32_t reason, bool accepted)
{
    UiEvent shutdown{UiEventKind::Shutdown};
    shutdown.type = flags;
    shutdown.number = reason;
    shutdown.answer = accepted ? 1 : 0;
    record(shutdown);
    // A plain logoff has none of these bits and is recorded without counting as a restart. A
    // refused request is recorded too, with answer 0.
    if (accepted && (flags & (EWX_REBOOT | EWX_SHUTDOWN | EWX_POWEROFF)) != 0)
        restartInitiated_ = true;
}

// Finds a dialog by number, parsing the module's script on first use and keeping the result in
// templates_. On failure it returns null and puts the reason in problem. The returned pointer
// leads into that cache and becomes invalid when setProgramResources is called for the same
// module.
const DialogTemplate *UserInterface::findTemplate(HINSTANCE__ *module, const char *templateName,
                                                  std::string &problem)
{
    if (!IS_INTRESOURCE(templateName)) {
        problem = "dialog templates are named by number";
        return nullptr;
    }
    auto loaded = templates_.find(module);
    if (loaded == templates_.end()) {
        auto script = resourceScripts_.find(module);
        if (script == resourceScripts_.end() || script->second.empty()) {
            problem = "the module carries no resources";
            return nullptr;
        }
        // Parsed into a local list, so a script that cannot be read leaves no cache entry and is
        // parsed again at the next request.
        std::vector<DialogTemplate> dialogs;
        std::string error;
        if (!loadResourceScript(script->second, dialogs, &error)) {
            problem = "the resource script cannot be read: " + error;
            return nullptr;
        }
        loaded = templates_.emplace(module, std::move(dialogs)).first;
    }
    int id = static_cast<int>(reinterpret_cast<uintptr_t>(templateName));
    for (const DialogTemplate &dialog : loaded->second) {
        if (dialog.id == id)
            return &dialog;
    }
    problem = "no dialog " + std::to_string(id);
    return nullptr;
}

// A handle is the key of the window in windows_ cast to a pointer type and is never dereferenced.
// Null or the handle of a closed dialog therefore just finds nothing.
UserInterface::Window *UserInterface::findWindow(const HWND__ *handle)
{
    auto found = windows_.find(reinterpret_cast<uintptr_t>(handle));
    return found == windows_.end() ? nullptr : found->second.get();
}

// Searches the direct children only; with duplicate ids the first in template order wins.
UserInterface::Window *UserInterface::findControl(const HWND__ *dialog, int id)
{
    Window *window = findWindow(dialog);
    if (window == nullptr)
        return nullptr;
    for (Window *child : window->children) {
        if (child->id == id)
            return child;
    }
    return nullptr;
}

// Records the state after a change, so callers must alter the window first. A control is reported
// under its dialog's caption with its own id; a change to the dialog itself has number 0.
void UserInterface::recordChange(Window &window, const std::string &detail)
{
    Window *dialog = window.parent != nullptr ? window.parent : &window;
    UiEvent change{UiEventKind::DialogChange};
    change.caption = dialog->text;
    change.number = window.parent != nullptr ? window.id : 0;
    change.text = window.text;
    change.type = window.style;
    change.detail = detail;
    record(change);
}

// Only marks the dialog. It is usually called from inside the dialog procedure, so the window must
// stay alive until that call returns; the loop in dialogBox then stops and removes it.
void UserInterface::endDialog(Window &dialog, intptr_t result)
{
    dialog.ended = true;
    dialog.result = result;
}

// Controls are created without a procedure, so a message sent to one ends here with 0.
intptr_t UserInterface::send(Window &window, unsigned message, uintptr_t wParam, intptr_t lParam)
{
    if (window.procedure == nullptr)
        return 0;
    return window.procedure(window.handle, message, wParam, lParam);
}

DialogState UserInterface::snapshot(const Window &dialog) const
{
    DialogState state;
    state.templateId = dialog.templateId;
    state.caption = dialog.text;
    state.style = dialog.style;
    for (const Window *child : dialog.children)
        state.controls.push_back(ControlState{child->id, child->className, child->text, child->style, child->visible()});
    return state;
}

// Takes the queued action first, then asks the responder, which gets a snapshot made at that
// moment. Without either, the user presses Enter.
DialogAction UserInterface::nextAction(const Window &dialog)
{
    if (!dialogActions.empty()) {
        DialogAction action = dialogActions.front();
        dialogActions.pop_front();
        return action;
    }
    if (dialogResponder)
        return dialogResponder(snapshot(dialog));
    return DialogAction::enter();
}

// Runs a whole modal dialog within this call: create, initialise, act until ended, destroy.
// Returns the value given to endDialog, or -1 when the dialog cannot be created or does not end.
// The procedure may open another dialog in the meantime, since the windows of both live side by
// side in windows_.
intptr_t UserInterface::dialogBox(HINSTANCE__ *module, const char *templateName, HWND__ *owner,
                                  intptr_t (*procedure)(HWND__ *, unsigned, uintptr_t, intptr_t), intptr_t parameter)
{
    // Used for the failure event, where a template named by a string appears as 0.
    int templateId = IS_INTRESOURCE(templateName) ? static_cast<int>(reinterpret_cast<uintptr_t>(templateName)) : 0;
    std::string problem;
    const DialogTemplate *dialogTemplate = nullptr;
    if (machine_.component<Win32Settings>().dialogCreationFails)
        problem = "the dialog cannot be created";
    else if (procedure == nullptr)
        problem = "no dialog procedure";
    else
        dialogTemplate = findTemplate(module, templateName, problem);
    if (dialogTemplate == nullptr) {
        UiEvent failed{UiEventKind::DialogFailed};
        failed.number = templateId;
        failed.detail = problem;
        record(failed);
        return -1;
    }

    // The map takes ownership, while the reference stays valid because the Window itself does not
    // move. Handles rise by 0x10: a dialog at N with two controls uses N, N + 0x10 and N + 0x20.
    // All windows must be in the map before the first message, as the procedure will look them up
    // by handle.
    auto created = std::make_unique<Window>();
    Window &dialog = *created;
    dialog.handle = reinterpret_cast<HWND__ *>(nextWindow_);
    windows_[nextWindow_] = std::move(created);
    nextWindow_ += 0x10;
    dialog.className = "#32770";
    dialog.text = dialogTemplate->caption;
    dialog.style = dialogTemplate->style;
    dialog.exStyle = dialogTemplate->exStyle;
    dialog.templateId = dialogTemplate->id;
    dialog.procedure = procedure;
    Window *firstTabStop = nullptr;
    Window *defaultButton = nullptr;
    for (const DialogControlTemplate &control : dialogTemplate->controls) {
        auto child = std::make_unique<Window>();
        child->handle = reinterpret_cast<HWND__ *>(nextWindow_);
        child->parent = &dialog;
        child->id = control.id;
        child->className = control.className;
        child->text = control.text;
        child->style = control.style;
        child->exStyle = control.exStyle;
        if (firstTabStop == nullptr && (control.style & WS_TABSTOP))
            firstTabStop = child.get();
        // The low four style bits hold the button's type, so they are compared as a whole rather
        // than tested as a flag. The first match is kept for the life of the dialog; later style
        // changes do not choose another default button.
        if (defaultButton == nullptr && strcasecmp(control.className.c_str(), "Button") == 0 &&
            (control.style & 0xF) == BS_DEFPUSHBUTTON)
            defaultButton = child.get();
        dialog.children.push_back(child.get());
        windows_[nextWindow_] = std::move(child);
        nextWindow_ += 0x10;
    }

    // Recorded before WM_INITDIALOG, so that changes made by the procedure during initialisation
    // follow the opening in the event list.
    UiEvent opened{UiEventKind::DialogOpened};
    opened.caption = dialog.text;
    opened.number = dialog.templateId;
    record(opened);

    send(dialog, WM_INITDIALOG, reinterpret_cast<uintptr_t>(firstTabStop ? firstTabStop->handle : nullptr),
         parameter);
    // Taken after WM_INITDIALOG, so it shows the texts and visibility the procedure has set. A
    // dialog that ended itself during initialisation is not listed, and the loop below does not
    // run for it.
    if (!dialog.ended)
        openedDialogs_.push_back(snapshot(dialog));

    // The limit is needed because nextAction never runs dry: with no script it returns Enter
    // forever, and a procedure may ignore that. After 1000 actions the dialog is ended with -1 and
    // a script problem is noted.
    for (int actions = 0; !dialog.ended; ++actions) {
        if (actions == kMaxDialogActions) {
            scriptProblems_.push_back("dialog " + std::to_string(dialog.templateId) + " never ended");
            endDialog(dialog, -1);
            break;
        }
        DialogAction action = nextAction(dialog);
        UiEvent acted{UiEventKind::DialogAction};
        acted.caption = dialog.text;
        acted.number = action.controlId;
        acted.detail = describeAction(action);
        // Recorded before it is carried out, so the changes it causes come after it, and a click
        // that has no effect still appears.
        record(acted);
        switch (action.kind) {
        case DialogAction::Click: {
            // A refused click leaves only the switch, not the loop, so it uses up one action and
            // the next one follows.
            Window *control = findControl(dialog.handle, action.controlId);
            // Only a visible, enabled control can be clicked.
            if (control == nullptr || !control->visible() || (control->style & WS_DISABLED))
                break;
            send(dialog, WM_COMMAND, MAKEWPARAM(action.controlId, BN_CLICKED),
                 reinterpret_cast<intptr_t>(control->handle));
            break;
        }
        case DialogAction::Enter: {
            // The dialog manager presses the default button, or sends IDOK.
            int id = defaultButton != nullptr ? defaultButton->id : IDOK;
            send(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<intptr_t>(defaultButton ? defaultButton->handle : nullptr));
            break;
        }
        case DialogAction::Escape: {
            // IDCANCEL is sent even when the dialog has no such control; lParam is then null.
            Window *cancel = findControl(dialog.handle, IDCANCEL);
            send(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<intptr_t>(cancel ? cancel->handle : nullptr));
            break;
        }
        // A return of 0 from WM_CLOSE counts as not handled. The check of ended is needed as well,
        // since a procedure may call EndDialog and still return 0, and must then get no further
        // command.
        case DialogAction::Close:
            // Without a handler, the default dialog procedure turns a close
            // into IDCANCEL.
            if (!send(dialog, WM_CLOSE, 0, 0) && !dialog.ended)
                send(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
            break;
        }
    }

    // The result and caption are read before the windows are erased, because erasing the dialog's
    // map entry destroys the object behind the reference. The children go first, as their list
    // belongs to the dialog.
    intptr_t result = dialog.result;
    UiEvent ended{UiEventKind::DialogEnded};
    ended.caption = dialog.text;
    ended.number = result;
    record(ended);
    for (Window *child : dialog.children)
        windows_.erase(reinterpret_cast<uintptr_t>(child->handle));
    windows_.erase(reinterpret_cast<uintptr_t>(dialog.handle));
    return result;
}

} // namespace tq58::sim::win32

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

UserInterface &ui() { return Machine::current().component<UserInterface>(); }

// Turns a handle into its window, or sets the last error and returns null, so callers only have to
// return their own failure value.
UserInterface::Window *windowOrFail(HWND hWnd)
{
    UserInterface::Window *window = ui().findWindow(hWnd);
    if (window == nullptr)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

} // namespace

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    return ui().messageBox(hWnd, lpText, lpCaption, uType);
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    INT_PTR result = ui().dialogBox(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam);
    // Any -1 sets this error, including one the procedure passed to EndDialog itself.
    if (result == -1)
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return result;
}

// Accepts dialogs only; a control is recognised by its parent and refused. The procedure goes on
// running after this call, since the dialog is merely marked as ended.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    UserInterface::Window *dialog = windowOrFail(hDlg);
    if (dialog == nullptr || dialog->parent != nullptr)
        return FALSE;
    ui().endDialog(*dialog, nResult);
    return TRUE;
}

// An unknown dialog and an unknown control id both give null, but leave different last errors.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    if (windowOrFail(hDlg) == nullptr)
        return nullptr;
    UserInterface::Window *control = ui().findControl(hDlg, nIDDlgItem);
    if (control == nullptr) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return nullptr;
    }
    return control->handle;
}

// Null sets an empty text. On a dialog this changes its caption, which later events then carry.
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr)
        return FALSE;
    window->text = lpString != nullptr ? lpString : "";
    ui().recordChange(*window, "text");
    return TRUE;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString)
{
    // When the control is not found, the last error set by GetDlgItem is left in place.
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr && SetWindowTextA(control, lpString);
}

// Copies what fits and always ends it with a zero: "Install" into a buffer of 4 gives "Ins" and
// returns 3. Sizes of 0 or less are turned away first, because nMaxCount - 1 would become a huge
// number when cast to size_t.
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr || lpString == nullptr || nMaxCount <= 0)
        return 0;
    std::size_t length = window->text.size() < static_cast<std::size_t>(nMaxCount - 1)
                             ? window->text.size()
                             : static_cast<std::size_t>(nMaxCount - 1);
    std::memcpy(lpString, window->text.data(), length);
    lpString[length] = '\0';
    return static_cast<int>(length);
}

// Returns whether the window was visible before, not whether the call worked. Every command but
// SW_HIDE shows the window, and an event is recorded only when the visibility really changes.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr)
        return FALSE;
    bool wasVisible = window->visible();
    if (nCmdShow == SW_HIDE)
        window->style &= ~static_cast<uint32_t>(WS_VISIBLE);
    else
        window->style |= WS_VISIBLE;
    if (wasVisible != window->visible())
        ui().recordChange(*window, window->visible() ? "shown" : "hidden");
    return wasVisible ? TRUE : FALSE;
}

// A control in a hidden dialog counts as not visible, even if its own style says otherwise. An
// unknown handle gives FALSE without setting the last error.
BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    UserInterface::Window *window = ui().findWindow(hWnd);
    return window != nullptr && window->visible() && (window->parent == nullptr || window->parent->visible());
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr)
        return 0;
    // Only dialogs have a procedure, so this tells them from controls; the DWLP_ slots exist for
    // dialogs alone. A result of 0 may be a stored value or a failure.
    bool dialog = window->procedure != nullptr;
    switch (nIndex) {
    case GWL_STYLE:
        return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_USERDATA:
        return window->userData;
    case GWLP_ID:
        return window->id;
    default:
        if (dialog && nIndex == static_cast<int>(DWLP_USER))
            return window->dialogUser;
        if (dialog && nIndex == DWLP_MSGRESULT)
            return window->messageResult;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

// Stores the new value and returns the one it replaces. A change of GWL_STYLE is recorded as an
// event, after the write so that the event carries the new style; the other slots change without
// one. GWLP_ID can be read but not set, and ends in the invalid-parameter error.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr)
        return 0;
    bool dialog = window->procedure != nullptr;
    LONG_PTR previous = 0;
    switch (nIndex) {
    case GWL_STYLE:
        previous = static_cast<LONG_PTR>(window->style);
        window->style = static_cast<uint32_t>(dwNewLong);
        ui().recordChange(*window, "style");
        return previous;
    case GWL_EXSTYLE:
        previous = static_cast<LONG_PTR>(window->exStyle);
        window->exStyle = static_cast<uint32_t>(dwNewLong);
        return previous;
    case GWLP_USERDATA:
        previous = window->userData;
        window->userData = dwNewLong;
        return previous;
    default:
        if (dialog && nIndex == static_cast<int>(DWLP_USER)) {
            previous = window->dialogUser;
            window->dialogUser = dwNewLong;
            return previous;
        }
        if (dialog && nIndex == DWLP_MSGRESULT) {
            previous = window->messageResult;
            window->messageResult = dwNewLong;
            return previous;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    UserInterface::Window *window = windowOrFail(hWnd);
    if (window == nullptr)
        return 0;
    // Setting the text is handled here for dialogs and controls alike, because controls have no
    // procedure to do it. A dialog's procedure therefore does not see WM_SETTEXT.
    if (Msg == WM_SETTEXT)
        return SetWindowTextA(hWnd, reinterpret_cast<LPCSTR>(lParam));
    return ui().send(*window, Msg, wParam, lParam);
}
