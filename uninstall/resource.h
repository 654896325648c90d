// Resource identifiers of TQ58Uninstall, shared by the resource script and
// the program.
#pragma once

#define IDD_UNINSTALL 102
#define IDC_UNINSTALL_TEXT 1002
#define IDC_UNINSTALL_BUTTON 1003
#define IDC_CANCEL_BUTTON 1004
