// The text of a profile (.ini) file: sections of "key=value" lines, names
// compared without case. WritePrivateProfileStringA edits it and the restart
// of a Windows 9x machine reads the [rename] section of wininit.ini.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq58::sim::win32 {

class IniText {
public:
    static IniText parse(std::string_view text);

    void set(std::string_view section, std::string_view key, std::string_view value);
    void removeKey(std::string_view section, std::string_view key);
    void removeSection(std::string_view section);
    // The section's lines in file order as (key, value).
    std::vector<std::pair<std::string, std::string>> lines(std::string_view section) const;
    std::string text() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    Section *find(std::string_view name);
    std::vector<Section> sections_;
};

} // namespace tq58::sim::win32
