// Dialog templates read from a program's resource script (.rc), the same
// script the resource compiler turns into the Windows image's resources, so
// that the simulated program shows exactly the dialogs the real one carries.
//
// The reader knows what the program's script uses: #define and
// #include "file" (for the identifiers), LANGUAGE, and DIALOG / DIALOGEX
// statements with STYLE, EXSTYLE, CAPTION and FONT and their CONTROL,
// PUSHBUTTON, DEFPUSHBUTTON, LTEXT, CTEXT and RTEXT lines. Style
// expressions are '|'-joined numbers and WS_, DS_, BS_ and SS_ names.
// Other statements (VERSIONINFO, resources named by file) are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq58::sim::win32 {

struct DialogControlTemplate {
    std::string text;
    int id = 0;
    std::string className; // "Button", "Static", ... as written
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

struct DialogTemplate {
    int id = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::string caption;
    int fontPointSize = 0;
    std::string fontName;
    std::vector<DialogControlTemplate> controls;
};

// False (with `error` saying which line) when the script cannot be read.
bool loadResourceScript(const std::string &path, std::vector<DialogTemplate> &dialogs, std::string *error = nullptr);
bool parseResourceScript(const std::string &text, const std::string &includeDirectory,
                         std::vector<DialogTemplate> &dialogs, std::string *error = nullptr);

} // namespace tq58::sim::win32
