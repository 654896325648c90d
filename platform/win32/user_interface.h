// The simulated user in front of the machine: message boxes, modal dialogs
// built from a program's resource script, the restart prompt and shutdown
// requests. Every interaction is recorded in order; answers come from the
// scripts a test queues, else from responders (the simulator command's
// console), else from the default a user pressing Enter would give.
//
// Texts are kept as the program gave them: ANSI (code page 932) bytes.
#pragma once

#include "win32/resource_script.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct HINSTANCE__;
struct HWND__;

namespace tq58::sim {

class Machine;

namespace win32 {

enum class UiEventKind {
    MessageBox,     // caption, text, type (MB_ flags), answer (ID*)
    DialogOpened,   // caption (template caption), number = template id
    DialogAction,   // what the user did: detail; number = control id
    DialogChange,   // what the program changed: detail; number = control id (0: the dialog),
                    // text and type = the window's text and style afterwards
    DialogEnded,    // number = result
    DialogFailed,   // number = template id; detail says why
    RestartPrompt,  // answer 1 = restart now, 0 = later
    Shutdown,       // type = EWX_ flags, number = reason, answer 1 = accepted
};

struct UiEvent {
    UiEventKind kind;
    std::string caption;
    std::string text;
    uint32_t type = 0;
    int64_t number = 0;
    int answer = 0;
    std::string detail;
};

struct DialogAction {
    enum Kind { Click, Enter, Escape, Close } kind = Enter;
    int controlId = 0;
    static DialogAction click(int id) { return DialogAction{Click, id}; }
    static DialogAction enter() { return DialogAction{Enter, 0}; }
    static DialogAction escape() { return DialogAction{Escape, 0}; }
    static DialogAction close() { return DialogAction{Close, 0}; }
};

struct ControlState {
    int id = 0;
    std::string className;
    std::string text;
    uint32_t style = 0;
    bool visible = true;
};

struct DialogState {
    int templateId = 0;
    std::string caption;
    uint32_t style = 0;
    std::vector<ControlState> controls;
    const ControlState *control(int id) const;
};

class UserInterface {
public:
    explicit UserInterface(Machine &machine);
    ~UserInterface();

    // Scripts, consumed in order.
    std::deque<int> messageBoxAnswers;
    std::deque<DialogAction> dialogActions;
    std::deque<bool> restartAnswers;

    // Asked when the matching script is empty. A box responder that
    // answers 0 leaves the box to its default button.
    std::function<int(const UiEvent &box)> messageBoxResponder;
    std::function<DialogAction(const DialogState &dialog)> dialogResponder;
    std::function<bool()> restartResponder;
    // Sees every event as it is recorded.
    std::function<void(const UiEvent &event)> observer;

    const std::vector<UiEvent> &events() const { return events_; }
    std::vector<UiEvent> eventsOf(UiEventKind kind) const;
    // The state of each dialog as the user first saw it (after WM_INITDIALOG).
    const std::vector<DialogState> &openedDialogs() const { return openedDialogs_; }
    // Set once the user agreed to restart or a shutdown request was accepted.
    bool restartInitiated() const { return restartInitiated_; }
    // Problems with the scripts (an answer a box does not offer, a dialog
    // that never ended); a test expects none.
    const std::vector<std::string> &scriptProblems() const { return scriptProblems_; }

    void setProgramResources(HINSTANCE__ *module, const std::string &resourceScript);

    // The API routines' side.
    int messageBox(HWND__ *owner, const char *text, const char *caption, uint32_t type);
    intptr_t dialogBox(HINSTANCE__ *module, const char *templateName, HWND__ *owner,
                       intptr_t (*procedure)(HWND__ *, unsigned, uintptr_t, intptr_t), intptr_t parameter);
    bool restartPrompt();
    void recordShutdown(uint32_t flags, uint32_t reason, bool accepted);

    struct Window;
    Window *findWindow(const HWND__ *handle);
    Window *findControl(const HWND__ *dialog, int id);
    void recordChange(Window &window, const std::string &detail);
    void endDialog(Window &dialog, intptr_t result);
    intptr_t send(Window &window, unsigned message, uintptr_t wParam, intptr_t lParam);

private:
    void record(UiEvent event);
    DialogState snapshot(const Window &dialog) const;
    DialogAction nextAction(const Window &dialog);
    const DialogTemplate *findTemplate(HINSTANCE__ *module, const char *templateName, std::string &problem);

    Machine &machine_;
    std::vector<UiEvent> events_;
    std::vector<DialogState> openedDialogs_;
    std::vector<std::string> scriptProblems_;
    bool restartInitiated_ = false;
    std::map<HINSTANCE__ *, std::string> resourceScripts_;
    std::map<HINSTANCE__ *, std::vector<DialogTemplate>> templates_;
    std::map<uintptr_t, std::unique_ptr<Window>> windows_;
    uintptr_t nextWindow_ = 0x10010;
};

struct UserInterface::Window {
    HWND__ *handle = nullptr;
    Window *parent = nullptr;
    std::vector<Window *> children;
    int id = 0;
    std::string className;
    std::string text;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    intptr_t userData = 0;
    // Dialogs only.
    int templateId = 0;
    intptr_t (*procedure)(HWND__ *, unsigned, uintptr_t, intptr_t) = nullptr;
    intptr_t dialogUser = 0;
    intptr_t messageResult = 0;
    bool ended = false;
    intptr_t result = 0;
    bool visible() const { return (style & 0x10000000) != 0; }
};

} // namespace win32
} // namespace tq58::sim
