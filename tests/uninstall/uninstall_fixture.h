// A machine as the uninstaller meets it: Windows 7 x64, an administrator,
// the product's driver installed, the handset unplugged. Each test changes
// what it needs, runs the program and looks at what the user saw.
#pragma once

#include "kernel/machine.h"
#include "machine_fixture.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/device_stand_in.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include "uninstall_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tq58::test {

using sim::win32::UiEvent;
using sim::win32::UiEventKind;

inline const char16_t *const kRunOnceKey = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline const char *const kModulePath = "C:\\Program Files\\TQ\\Orvo K5\\TQ58Uninstall.exe";
inline const char *const kProductGuid = "{2430A4AC-857D-4a0e-8650-6D0880E15388}";

class UninstallMachine : public ::testing::Test {
protected:
    UninstallMachine();

    sim::Machine machine{tq58::test::testMachineOptions()};
    sim::win32::Win32Settings &settings;
    sim::win32::UserInterface &ui;
    sim::RegistryStore &registry;
    // The program's own file.
    std::string modulePath = kModulePath;

    void useWindows(int code);
    void removeInstalledDriver();
    void connectHandset();
    // Runs TQ58Uninstall with these switches and returns its exit code. The
    // program must leave no heap block and no handle behind.
    int run(const std::string &switches);
    // Runs another program entry (for other product descriptions).
    int runEntry(int (*entry)(HINSTANCE__ *, HINSTANCE__ *, char *, int), const std::string &switches);

    std::vector<UiEvent> boxes() const { return ui.eventsOf(UiEventKind::MessageBox); }
    std::size_t restartPrompts() const { return ui.eventsOf(UiEventKind::RestartPrompt).size(); }
    bool runOnceRegistered(std::string *data = nullptr) const;

private:
    std::unique_ptr<sim::win32::PresentDeviceStandIn> handset_;
};

// Code page 932 bytes of a UTF-8 text, converted independently of the
// program's own byte escapes.
std::string cp932(const char *utf8);

} // namespace tq58::test
