// The switch scenarios that the Wine check runs the real TQ58Uninstall.exe
// for (windows/wine/uninstaller_scenarios.txt): the simulation must give the
// exit codes and the state after the removal that the table lists, on the
// same layout (windows/wine/uninstaller_layout.reg and the listed files).
#include "uninstall_fixture.h"

#include "kernel/file_system.h"
#include "uninstall_command.h"

#include <fstream>
#include <sstream>

namespace tq58::test {
namespace {

// Turns a text table into parameterized tests and replays each scenario on the simulated machine.
// The table is read twice over: once to build the scenarios, and again inside each test for the
// files to lay out and the state to expect. A test optionally imports the registry layout, runs
// the uninstaller once and compares the exit code; removal scenarios then go on to check pending
// renames, keys, values and files.
const std::string kWineFolder = TQ58_WINE_DIR;

std::vector<std::string> tableLines()
{
    std::vector<std::string> lines;
    // A file that cannot be opened ends the loop at once and gives an empty list, hence no
    // scenarios.
    std::ifstream in(kWineFolder + "/uninstaller_scenarios.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

struct Scenario {
    bool installed = false;
    // Set for scenarios whose state afterwards is checked too, not just the exit code.
    bool removal = false;
    int exitCode = 0;
    std::string switches;
};

void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << (scenario.installed ? "installed " : "fresh ") << scenario.switches;
}

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> result;
    for (const std::string &line : tableLines()) {
        std::istringstream words(line);
        // A "removal" line has no layout column, so the default stands: "removal 0 X" is installed
        // with exit code 0 and switches "X", while "run fresh 0 X" starts without the layout.
        std::string kind, layout = "installed";
        words >> kind;
        if (kind != "run" && kind != "removal")
            continue;
        Scenario scenario;
        scenario.removal = kind == "removal";
        if (kind == "run")
            words >> layout;
        scenario.installed = layout == "installed";
        words >> scenario.exitCode;
        // Takes the rest of the line, inner blanks included; a line without switches leaves the
        // string empty.
        std::getline(words >> std::ws, scenario.switches);
        result.push_back(scenario);
    }
    return result;
}

// "HKEY_LOCAL_MACHINE\X" as the registry store names it.
std::u16string storeKey(const std::string &key)
{
    // The key must start with this prefix, as it is cut off by length alone:
    // "HKEY_LOCAL_MACHINE\SOFTWARE\X" becomes "\Registry\Machine\SOFTWARE\X".
    const std::string machine = "HKEY_LOCAL_MACHINE\\";
    return u"\\Registry\\Machine\\" + sim::win32::ansiToWide(key.substr(machine.size()));
}

// The REGEDIT4 text's keys with their string and dword values.
void importRegistryText(sim::RegistryStore &registry, const std::string &path)
{
    std::ifstream in(path);
    std::string line, key;
    while (std::getline(in, line)) {
        // A section line sets the key for the value lines that follow it, up to the next section.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            key = line.substr(1, line.size() - 2);
            continue;
        }
        if (line.empty() || line[0] != '"')
            continue;
        // For "Name"=dword:0000000a the closing quote is at 5, so the name is the 4 characters
        // from 1 and the data starts at 7; it is read as hexadecimal, giving 10.
        std::size_t nameEnd = line.find("\"=");
        std::u16string name = sim::win32::ansiToWide(line.substr(1, nameEnd - 1));
        std::string data = line.substr(nameEnd + 2);
        if (data.rfind("dword:", 0) == 0) {
            registry.writeDword(storeKey(key), name, static_cast<ULONG>(std::stoul(data.substr(6), nullptr, 16)));
            continue;
        }
        std::string text;
        // Skips the outer quotes and drops one backslash of each escape, so C:\\TQ in the file is
        // stored as C:\TQ.
        for (std::size_t index = 1; index + 1 < data.size(); ++index) {
            if (data[index] == '\\')
                ++index;
            text.push_back(data[index]);
        }
        registry.writeString(storeKey(key), name, sim::win32::ansiToWide(text));
    }
}

class WineScenario : public UninstallMachine, public ::testing::WithParamInterface<Scenario> {
protected:
    WineScenario() : files(machine.component<sim::FileSystem>())
    {
        PrepareWindowsForUninstaller(machine, 16);
        removeInstalledDriver();
        modulePath = "C:\\Program Files\\TQ\\Orvo K5\\TQ58Uninstall.exe";
        // The program's own file exists in fresh scenarios too, at the path the module reports.
        files.writeFile(modulePath, "TQ58Uninstall");
    }
    sim::FileSystem &files;
};

TEST_P(WineScenario, GivesTheExitCodeAndStateOfTheTable)
{
    const Scenario &scenario = GetParam();
    if (scenario.installed) {
        importRegistryText(registry, kWineFolder + "/uninstaller_layout.reg");
        // Only lines that begin with "file " are laid out; a "kept file" line is an expectation
        // and does not match at position 0.
        for (const std::string &line : tableLines())
            if (line.rfind("file ", 0) == 0)
                files.writeFile(line.substr(5), "laid out by the check");
    }
    EXPECT_EQ(run(scenario.switches), scenario.exitCode);
    if (!scenario.removal)
        return;

    sim::RegistryValue value;
    // The value holds two bytes per character. The low byte is kept and each terminating zero
    // becomes a newline, so one entry can be searched for as a whole line. If the value is missing
    // this stays empty and the "pending" lines fail.
    std::string pending;
    if (registry.readValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                           u"PendingFileRenameOperations", value) == STATUS_SUCCESS)
        for (std::size_t index = 0; index + 1 < value.data.size(); index += 2)
            pending.push_back(value.data[index] == 0 ? '\n' : static_cast<char>(value.data[index]));
    for (const std::string &line : tableLines()) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string state, kind;
        words >> state >> kind;
        std::string rest;
        std::getline(words >> std::ws, rest);
        // A pending line has no kind column, so a path with a blank was split across kind and rest
        // and is joined again here. The closing newline stops a path from matching as the mere
        // start of a longer one.
        if (state == "pending") {
            EXPECT_NE(pending.find("\\??\\" + kind + (rest.empty() ? "" : " " + rest) + "\n"), std::string::npos)
                << pending;
        } else if (kind == "key") {
            // "kept" expects the key to be there; any other state word expects it gone.
            EXPECT_EQ(registry.keyExists(storeKey(rest)), state == "kept");
        } else if (kind == "value") {
            // The last blank separates key from value name, so keys may contain blanks but value
            // names may not.
            std::size_t blank = rest.rfind(' ');
            EXPECT_EQ(registry.readValue(storeKey(rest.substr(0, blank)),
                                         sim::win32::ansiToWide(rest.substr(blank + 1)), value) == STATUS_SUCCESS,
                      state == "kept");
        } else if (kind == "file") {
            EXPECT_EQ(files.exists(rest), state == "kept");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WineScenario, ::testing::ValuesIn(scenarios()));

} // namespace
} // namespace tq58::test
