/*
 * Turns profile text into sections of key and value pairs, edits them and writes them back. parse
 * fills sections_, the set and remove methods change it, and text builds the whole file anew from
 * it. Comment lines, blank lines and lines before the first section are not stored, so they do not
 * come back in the rebuilt text.
 */
#include "win32/ini_text.h"

#include <algorithm>

namespace tq58::sim::win32 {

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string trim(std::string_view text)
{
    std::size_t start = text.find_first_not_of(" \t\r");
    std::size_t end = text.find_last_not_of(" \t\r");
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start, end - start + 1));
}

} // namespace

IniText IniText::parse(std::string_view text)
{
    IniText ini;
    Section *current = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line =
            trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Without a final newline the last line runs to the end of the text, and start is moved
        // there to end the loop.
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[' && line.back() == ']') {
            ini.sections_.push_back(Section{line.substr(1, line.size() - 2), {}});
            // The pointer is taken again after each push_back, because growing the vector may move
            // the sections.
            current = &ini.sections_.back();
            continue;
        }
        if (current == nullptr)
            continue;
        std::size_t equals = line.find('=');
        // A line without "=" is kept as a key with an empty value, so text() writes "name" back as
        // "name=". Otherwise the first "=" divides: "a = b=c" gives "a" and "b=c".
        if (equals == std::string::npos)
            current->lines.emplace_back(line, std::string());
        else
            current->lines.emplace_back(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return ini;
}

IniText::Section *IniText::find(std::string_view name)
{
    for (Section &section : sections_)
        if (sameName(section.name, name))
            return &section;
    return nullptr;
}

void IniText::set(std::string_view section, std::string_view key, std::string_view value)
{
    Section *found = find(section);
    if (found == nullptr) {
        sections_.push_back(Section{std::string(section), {}});
        found = &sections_.back();
    }
    // Only the first line with this key changes and it keeps its place; a new key goes to the end
    // of the section.
    for (auto &line : found->lines) {
        if (sameName(line.first, key)) {
            line.second = std::string(value);
            return;
        }
    }
    found->lines.emplace_back(std::string(key), std::string(value));
}

void IniText::removeKey(std::string_view section, std::string_view key)
{
    Section *found = find(section);
    if (found == nullptr)
        return;
    auto &lines = found->lines;
    // Takes out every line with the key, duplicates included, and leaves the section in place even
    // when it is now empty.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const auto &line) { return sameName(line.first, key); }),
                lines.end());
}

void IniText::removeSection(std::string_view section)
{
    sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                   [&](const Section &entry) { return sameName(entry.name, section); }),
                    sections_.end());
}

std::vector<std::pair<std::string, std::string>> IniText::lines(std::string_view section) const
{
    // With several sections of one name the first one answers, the same one that find() gives to
    // set(). An unknown section gives an empty list.
    for (const Section &entry : sections_)
        if (sameName(entry.name, section))
            return entry.lines;
    return {};
}

std::string IniText::text() const
{
    std::string text;
    for (const Section &section : sections_) {
        text += "[" + section.name + "]\r\n";
        for (const auto &[key, value] : section.lines)
            text += key + "=" + value + "\r\n";
    }
    return text;
}

} // namespace tq58::sim::win32
