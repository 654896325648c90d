// The registry's text form: saveText and loadText, and the file routines over them.
#include "kernel/registry_store.h"

#include "kernel/wide_text.h"

#include <cstdio>
#include <fstream>
#include <sstream>

// The text form written by saveText, one item per line:
//
//   tq58-registry 1
//   key "\Registry\Machine\SYSTEM\CurrentControlSet\Services\tq58bus"
//     value "Start" REG_DWORD 0x00000003
//     value "ImagePath" REG_EXPAND_SZ "\SystemRoot\System32\drivers\tq58bus.sys"
//     value "Raw" REG_SZ "12" unterminated
//     value "Ids" REG_MULTI_SZ ["USB\VID_1234", "USB\CLASS_02"]
//     value "Blob" REG_BINARY hex 01 02 ff
//
// Names and strings are UTF-8 in double quotes with \\, \" and \u{XXXX}
// (one UTF-16 code unit) escapes. A string shown in quotes ends in exactly one
// NUL unless "unterminated" follows; a multi-string list ends in an empty
// string. Data that no readable form reproduces exactly is written as hex, so
// a load gives back every byte that was saved. Keys come parent first, in
// enumeration order; "#" starts a comment line.

namespace tq58::sim {

namespace {

// Turns the registry's key tree into lines of text and builds a tree back from such lines. Going
// out, saveText walks the tree with its own stack, and formatData picks a readable form for a
// value when that form gives the same bytes back, else hex. Coming in, loadText cuts the text into
// lines, wraps them in a LineParser and lets parseType and parseData undo what typeName and
// formatData wrote, so both sides have to change together. The new tree grows in a separate store
// and replaces the old one after the last line is accepted.
constexpr ULONG kRegSz = 1;
constexpr ULONG kRegExpandSz = 2;
constexpr ULONG kRegDword = 4;
constexpr ULONG kRegLink = 6;
constexpr ULONG kRegMultiSz = 7;
constexpr ULONG kRegQword = 11;

// The index is the type number, so the order is fixed: typeName indexes the table and parseType
// returns the index of the matching name. REG_QWORD, for example, has to stay at 11 to agree with
// kRegQword.
const char *const kTypeNames[] = {
    "REG_NONE",      "REG_SZ",        "REG_EXPAND_SZ",                "REG_BINARY",
    "REG_DWORD",     "REG_DWORD_BIG_ENDIAN", "REG_LINK",              "REG_MULTI_SZ",
    "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
};

// Reads the bytes as little-endian UTF-16, so 41 00 becomes "A". The division would drop an odd
// last byte, which is why formatData tests for an even size before it calls this.
std::u16string toText(const std::vector<std::uint8_t> &data)
{
    std::u16string text(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

// Writes text so that LineParser::quoted gets the same code units back. Control characters are
// escaped because loadText cuts at newlines before it looks at quotes: a raw newline inside a name
// would end its line early.
std::string quote(std::u16string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        bool pairedHigh = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] <= 0xDFFF;
        if (pairedHigh) {
            out += wide::toUtf8(text.substr(i, 2));
            ++i;
        } else if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'"') {
            out += "\\\"";
        } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFD) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += wide::toUtf8(std::u16string_view(&text[i], 1));
        }
    }
    out += '"';
    return out;
}

// The readable form of a value's type and data, or hex when none is exact.
std::string formatData(const RegistryValue &value)
{
    char buffer[64];
    const auto &data = value.data;
    if ((value.type == kRegSz || value.type == kRegExpandSz || value.type == kRegLink) && data.size() % 2 == 0) {
        std::u16string text = toText(data);
        // The first NUL decides. With none, the text is marked unterminated; empty data takes this
        // path too and loads as zero bytes. A NUL in last place is implied by the closing quote.
        // An earlier one, as in A NUL B NUL, passes both tests by and ends up as hex.
        std::size_t nul = text.find(u'\0');
        if (nul == std::u16string::npos)
            return quote(text) + " unterminated";
        if (nul == text.size() - 1)
            return quote(std::u16string_view(text).substr(0, nul));
    }
    // At least one whole unit is needed, because text.back() below may not be called on an empty
    // string.
    if (value.type == kRegMultiSz && data.size() % 2 == 0 && data.size() >= 2) {
        std::u16string text = toText(data);
        std::vector<std::u16string> strings;
        std::size_t start = 0;
        bool wellFormed = text.back() == u'\0';
        // Collects strings up to the last unit, the NUL that ends the list. For A NUL B C NUL NUL,
        // six units, start goes 0, 2, 5 and the loop stops. A single NUL skips the loop and
        // becomes [].
        while (wellFormed && start < text.size() - 1) {
            std::size_t nul = text.find(u'\0', start);
            // A NUL at start is an empty string inside the list, and one in last place means the
            // list's own terminator is missing. The bracket form can reproduce neither: A NUL
            // written as ["A"] would load with one NUL more.
            if (nul == start || nul == text.size() - 1) {
                wellFormed = false;
                break;
            }
            strings.push_back(text.substr(start, nul - start));
            start = nul + 1;
        }
        if (wellFormed) {
            std::string out = "[";
            for (std::size_t i = 0; i < strings.size(); ++i)
                out += (i ? ", " : "") + quote(strings[i]);
            return out + "]";
        }
    }
    if (value.type == kRegDword && data.size() == 4) {
        // Low byte first: 03 00 00 00 gives 0x00000003. The top byte is widened before the shift,
        // since 0x80 or more moved up 24 bits does not fit a signed int.
        ULONG v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "0x%08X", v);
        return buffer;
    }
    if (value.type == kRegQword && data.size() == 8) {
        unsigned long long v = 0;
        // Runs from the highest byte down, so that data[0] ends in the lowest eight bits.
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | data[i];
        std::snprintf(buffer, sizeof buffer, "0x%016llX", v);
        return buffer;
    }
    // Takes whatever no form above accepted, such as a REG_DWORD that is not four bytes long.
    // Empty data gives the bare word "hex", which parseData reads back as no bytes.
    std::string out = "hex";
    for (std::uint8_t b : data) {
        std::snprintf(buffer, sizeof buffer, " %02x", b);
        out += buffer;
    }
    return out;
}

// A number beyond the table is spelled out, 32 as type(0x20), in the form parseType reads back.
std::string typeName(ULONG type)
{
    if (type < sizeof kTypeNames / sizeof kTypeNames[0])
        return kTypeNames[type];
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "type(0x%X)", type);
    return buffer;
}

// A cursor over one line of the text form.
class LineParser {
public:
    explicit LineParser(std::string_view line) : line_(line) {}

    void skipSpaces()
    {
        while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t'))
            ++pos_;
    }
    bool atEnd()
    {
        skipSpaces();
        return pos_ >= line_.size();
    }
    // Stops before a blank, quote, bracket or comma and leaves it unread; an empty result counts
    // as failure. Parentheses do not stop it, so type(0x20) comes out as one word.
    bool word(std::string &out)
    {
        skipSpaces();
        std::size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t' && line_[pos_] != '"' &&
               line_[pos_] != '[' && line_[pos_] != ']' && line_[pos_] != ',')
            ++pos_;
        out.assign(line_.substr(start, pos_ - start));
        return !out.empty();
    }
    bool punct(char c)
    {
        skipSpaces();
        if (pos_ < line_.size() && line_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool quoted(std::u16string &out)
    {
        skipSpaces();
        if (pos_ >= line_.size() || line_[pos_] != '"')
            return false;
        ++pos_;
        out.clear();
        // Plain bytes are gathered here and converted together, because one character may take
        // several UTF-8 bytes and cannot be converted byte by byte.
        std::string run;
        auto flush = [&] {
            out += wide::fromUtf8(run);
            run.clear();
        };
        while (pos_ < line_.size()) {
            char c = line_[pos_++];
            if (c == '"') {
                flush();
                return true;
            }
            if (c != '\\') {
                run += c;
                continue;
            }
            if (pos_ >= line_.size())
                return false;
            char e = line_[pos_++];
            if (e == '\\' || e == '"') {
                run += e;
            } else if (e == 'u' && pos_ < line_.size() && line_[pos_] == '{') {
                std::size_t close = line_.find('}', pos_);
                // pos_ stands on the opening brace, so the difference is the number of digits. One
                // to four are allowed, as more would not fit a char16_t.
                if (close == std::string_view::npos || close - pos_ - 1 == 0 || close - pos_ - 1 > 4)
                    return false;
                unsigned v = 0;
                for (std::size_t k = pos_ + 1; k < close; ++k) {
                    char h = line_[k];
                    int d = (h >= '0' && h <= '9') ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (d < 0)
                        return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                // The text gathered so far has to go out first, or the escaped unit would land
                // ahead of it. The unit itself bypasses the UTF-8 conversion, which is how a lone
                // surrogate comes through a save and load unchanged.
                flush();
                out.push_back(static_cast<char16_t>(v));
                pos_ = close + 1;
            } else {
                return false;
            }
        }
        return false;
    }

private:
    // A view into the caller's text, which has to outlive the parser.
    std::string_view line_;
    // Index of the next unread character.
    std::size_t pos_ = 0;
};

bool parseNumber(const std::string &text, unsigned long long &value, unsigned long long max)
{
    // The length limit of 18 means "0x" and at most sixteen digits, which just fill 64 bits, so
    // the sum below cannot overflow.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() > 18)
        return false;
    value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        char h = text[i];
        int d = (h >= '0' && h <= '9') ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value <= max;
}

bool parseType(const std::string &text, ULONG &type)
{
    for (std::size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; ++i)
        if (text == kTypeNames[i]) {
            type = static_cast<ULONG>(i);
            return true;
        }
    if (text.rfind("type(", 0) == 0 && text.back() == ')') {
        unsigned long long v;
        // Six is the length of "type(" and ")" together: type(0x20) has ten characters, and the
        // four from index 5 are 0x20.
        if (!parseNumber(text.substr(5, text.size() - 6), v, 0xFFFFFFFFull))
            return false;
        type = static_cast<ULONG>(v);
        return true;
    }
    return false;
}

// Parses the data part of a value line for the given type.
bool parseData(LineParser &p, ULONG type, std::vector<std::uint8_t> &data)
{
    data.clear();
    std::u16string text;
    // Strings, lists and hex are accepted whatever the type; the type matters for plain numbers.
    // Each form must reach the end of the line, so trailing text is refused.
    if (p.quoted(text)) {
        wide::appendUtf16(data, text);
        std::string word;
        if (p.word(word)) {
            if (word != "unterminated")
                return false;
        } else {
            // Puts back the NUL that the quotes imply: "12" loads as 31 00 32 00 00 00, and with
            // "unterminated" the last two bytes stay away.
            wide::appendUtf16(data, std::u16string(1, u'\0'));
        }
        return p.atEnd();
    }
    if (p.punct('[')) {
        bool first = true;
        while (!p.punct(']')) {
            if (!first && !p.punct(','))
                return false;
            // An empty string is refused because its lone NUL would read as the end of the list.
            if (!p.quoted(text) || text.empty())
                return false;
            wide::appendUtf16(data, text);
            wide::appendUtf16(data, std::u16string(1, u'\0'));
            first = false;
        }
        // The empty string that closes the list; [] therefore loads as 00 00.
        wide::appendUtf16(data, std::u16string(1, u'\0'));
        return p.atEnd();
    }
    std::string word;
    if (!p.word(word))
        return false;
    if (word == "hex") {
        while (!p.atEnd()) {
            std::string byte;
            if (!p.word(byte) || byte.size() != 2)
                return false;
            unsigned long long v;
            // The prefix is added so that parseNumber can do the digit check. The size test above
            // already ensures two characters to a byte.
            if (!parseNumber("0x" + byte, v, 0xFF))
                return false;
            data.push_back(static_cast<std::uint8_t>(v));
        }
        return true;
    }
    unsigned long long v;
    // A number too large for the type fails here and reaches the final return false.
    if (type == kRegDword && parseNumber(word, v, 0xFFFFFFFFull)) {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return p.atEnd();
    }
    if (type == kRegQword && parseNumber(word, v, ~0ull)) {
        for (int i = 0; i < 8; ++i)
            data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return p.atEnd();
    }
    return false;
}

} // namespace

std::string RegistryStore::saveText() const
{
    std::string out = "tq58-registry 1\n";
    // An explicit stack replaces recursion, so deep trees do not use up the call stack.
    std::vector<const RegistryKey *> pending{root_.get()};
    // Depth first, parents before children, children in enumeration order.
    while (!pending.empty()) {
        const RegistryKey *key = pending.back();
        pending.pop_back();
        // Leaving before the subkeys are pushed drops the whole subtree under a volatile key, not
        // just the key.
        if (key->volatile_)
            continue;
        // The root gets no line of its own: loadText creates it and refuses a path of fewer than
        // two names.
        if (key != root_.get()) {
            out += "key " + quote(key->path()) + "\n";
            for (const auto &value : key->values_)
                out += "  value " + quote(value.name) + " " + typeName(value.type) + " " + formatData(value) + "\n";
        }
        // Pushed last to first, because the stack hands back the latest entry first.
        for (auto it = key->subkeys_.rbegin(); it != key->subkeys_.rend(); ++it)
            pending.push_back(it->second.get());
    }
    return out;
}

NTSTATUS RegistryStore::loadText(std::string_view text, std::string *error)
{
    // Lines are applied to this separate store, so a failure on any of them leaves the present
    // tree as it was.
    RegistryStore loaded;
    // Start from nothing but the root and its two hives: the text says the rest.
    loaded.root_ = makeKey(u"Registry", nullptr, false);
    loaded.clock_ = clock_;
    auto fail = [&](std::size_t lineNumber, const char *why) {
        if (error)
            *error = "line " + std::to_string(lineNumber) + ": " + why;
        return STATUS_DATA_ERROR;
    };
    RegistryKeyPtr current;
    std::size_t lineNumber = 0;
    bool sawHeader = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        // Accepts lines that end in CR LF.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        LineParser p(line);
        if (p.atEnd() || p.punct('#'))
            continue;
        std::string word;
        // A line that starts with punctuation gives an empty word, which matches no keyword and is
        // rejected below.
        p.word(word);
        if (!sawHeader) {
            std::string version;
            if (word != "tq58-registry" || !p.word(version) || version != "1" || !p.atEnd())
                return fail(lineNumber, "not a registry text (expected \"tq58-registry 1\")");
            sawHeader = true;
            continue;
        }
        if (word == "key") {
            std::u16string path;
            if (!p.quoted(path) || !p.atEnd())
                return fail(lineNumber, "expected key \"path\"");
            // Drops the leading backslash. The test for an empty path is needed already here,
            // since substr(1) on an empty string throws.
            std::vector<std::u16string> names = splitPath(path.empty() ? path : path.substr(1));
            if (path.empty() || path[0] != u'\\' || names.size() < 2 ||
                !wide::equalIgnoringCase(names[0], u"Registry"))
                return fail(lineNumber, "key path must start with \\Registry\\");
            // The hives themselves are created here, under the root.
            RegistryKeyPtr hive;
            // Subkeys are filed under the folded name, so look-up and insertion both have to go
            // through wide::fold.
            auto it = loaded.root_->subkeys_.find(wide::fold(names[1]));
            if (it == loaded.root_->subkeys_.end()) {
                if (!isValidKeyName(names[1]))
                    return fail(lineNumber, "invalid key name");
                hive = makeKey(names[1], loaded.root_.get(), false);
                loaded.root_->subkeys_.emplace(wide::fold(names[1]), hive);
            } else {
                hive = it->second;
            }
            // Joins what follows the hive into a path relative to it: \Registry\Machine\SYSTEM\X
            // leaves SYSTEM\X.
            std::u16string rest;
            for (std::size_t i = 2; i < names.size(); ++i)
                rest += (i > 2 ? u"\\" : u"") + names[i];
            RegistryCreateOptions options;
            options.createIntermediateKeys = true;
            // The key comes back in current, and the value lines that follow belong to it until
            // the next key line.
            if (!NT_SUCCESS(loaded.createKey(hive, rest, options, current)))
                return fail(lineNumber, "invalid key path");
            continue;
        }
        if (word == "value") {
            if (current == nullptr)
                return fail(lineNumber, "value before any key");
            RegistryValue value;
            std::string type;
            if (!p.quoted(value.name) || !p.word(type) || !parseType(type, value.type))
                return fail(lineNumber, "expected value \"name\" TYPE data");
            if (!parseData(p, value.type, value.data))
                return fail(lineNumber, "unreadable value data");
            if (!NT_SUCCESS(loaded.setValue(current, value.name, value.type, value.data)))
                return fail(lineNumber, "invalid value name");
            continue;
        }
        return fail(lineNumber, "expected key or value");
    }
    if (!sawHeader)
        return fail(lineNumber, "empty registry text");
    // These two hives exist after a load even when the text has no line for them.
    for (const char16_t *hive : {u"Machine", u"User"})
        if (loaded.root_->subkeys_.find(wide::fold(hive)) == loaded.root_->subkeys_.end())
            loaded.root_->subkeys_.emplace(wide::fold(hive), makeKey(hive, loaded.root_.get(), false));
    // Keys opened before the load refer to the old contents, which are gone.
    markDeleted(*root_);
    // Has to come after the marking, since from here on root_ is the new tree.
    root_ = loaded.root_;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::saveToFile(const std::string &fileName) const
{
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        return STATUS_ACCESS_DENIED;
    std::string text = saveText();
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered bytes, so the stream is tested after it; a write that fails
    // this late still turns into an error status.
    file.close();
    return file ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

NTSTATUS RegistryStore::loadFromFile(const std::string &fileName, std::string *error)
{
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        if (error)
            *error = "cannot open " + fileName;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::ostringstream contents;
    // An empty file leaves contents empty, and loadText then reports the missing header.
    contents << file.rdbuf();
    return loadText(contents.str(), error);
}

} // namespace tq58::sim
