#include "kernel/registry_store.h"

#include "kernel/machine.h"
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

constexpr ULONG kRegSz = 1;
constexpr ULONG kRegExpandSz = 2;
constexpr ULONG kRegDword = 4;
constexpr ULONG kRegLink = 6;
constexpr ULONG kRegMultiSz = 7;
constexpr ULONG kRegQword = 11;

const char *const kTypeNames[] = {
    "REG_NONE",      "REG_SZ",        "REG_EXPAND_SZ",                "REG_BINARY",
    "REG_DWORD",     "REG_DWORD_BIG_ENDIAN", "REG_LINK",              "REG_MULTI_SZ",
    "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
};

std::u16string toText(const std::vector<std::uint8_t> &data)
{
    std::u16string text(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

void appendText(std::vector<std::uint8_t> &data, std::u16string_view text)
{
    for (char16_t c : text) {
        data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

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
        std::size_t nul = text.find(u'\0');
        if (nul == std::u16string::npos)
            return quote(text) + " unterminated";
        if (nul == text.size() - 1)
            return quote(std::u16string_view(text).substr(0, nul));
    }
    if (value.type == kRegMultiSz && data.size() % 2 == 0 && data.size() >= 2) {
        std::u16string text = toText(data);
        std::vector<std::u16string> strings;
        std::size_t start = 0;
        bool wellFormed = text.back() == u'\0';
        while (wellFormed && start < text.size() - 1) {
            std::size_t nul = text.find(u'\0', start);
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
        ULONG v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "0x%08X", v);
        return buffer;
    }
    if (value.type == kRegQword && data.size() == 8) {
        unsigned long long v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | data[i];
        std::snprintf(buffer, sizeof buffer, "0x%016llX", v);
        return buffer;
    }
    std::string out = "hex";
    for (std::uint8_t b : data) {
        std::snprintf(buffer, sizeof buffer, " %02x", b);
        out += buffer;
    }
    return out;
}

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
    std::string_view line_;
    std::size_t pos_ = 0;
};

bool parseNumber(const std::string &text, unsigned long long &value, unsigned long long max)
{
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
    if (p.quoted(text)) {
        appendText(data, text);
        std::string word;
        if (p.word(word)) {
            if (word != "unterminated")
                return false;
        } else {
            appendText(data, std::u16string(1, u'\0'));
        }
        return p.atEnd();
    }
    if (p.punct('[')) {
        bool first = true;
        while (!p.punct(']')) {
            if (!first && !p.punct(','))
                return false;
            if (!p.quoted(text) || text.empty())
                return false;
            appendText(data, text);
            appendText(data, std::u16string(1, u'\0'));
            first = false;
        }
        appendText(data, std::u16string(1, u'\0'));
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
            if (!parseNumber("0x" + byte, v, 0xFF))
                return false;
            data.push_back(static_cast<std::uint8_t>(v));
        }
        return true;
    }
    unsigned long long v;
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

std::u16string RegistryKey::path() const
{
    if (deleted_)
        return {};
    std::vector<const RegistryKey *> chain;
    for (const RegistryKey *k = this; k != nullptr; k = k->parent_)
        chain.push_back(k);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += u'\\';
        out += (*it)->name_;
    }
    return out;
}

std::size_t RegistryKey::longestSubkeyName() const
{
    std::size_t longest = 0;
    for (const auto &[folded, subkey] : subkeys_)
        longest = std::max(longest, subkey->name_.size());
    return longest;
}

std::size_t RegistryKey::longestValueName() const
{
    std::size_t longest = 0;
    for (const RegistryValue &value : values_)
        longest = std::max(longest, value.name.size());
    return longest;
}

std::size_t RegistryKey::largestValueData() const
{
    std::size_t largest = 0;
    for (const RegistryValue &value : values_)
        largest = std::max(largest, value.data.size());
    return largest;
}

RegistryKeyPtr RegistryStore::makeKey(std::u16string_view name, RegistryKey *parent, bool isVolatile)
{
    auto key = std::make_shared<RegistryKey>();
    key->name_ = std::u16string(name);
    key->parent_ = parent;
    key->volatile_ = isVolatile;
    return key;
}

RegistryStore::RegistryStore()
{
    root_ = makeKey(u"Registry", nullptr, false);
    for (const char16_t *hive : {u"Machine", u"User"})
        root_->subkeys_.emplace(wide::fold(hive), makeKey(hive, root_.get(), false));
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    for (const char16_t *path : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control",
                                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
                                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
                                 u"\\Registry\\Machine\\SOFTWARE", u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"})
        createKey(nullptr, path, options, key);
}

RegistryStore::RegistryStore(Machine &machine) : RegistryStore()
{
    Machine *owner = &machine;
    clock_ = [owner] { return owner->options().bootSystemTime + owner->now().count(); };
}

bool RegistryStore::isValidKeyName(std::u16string_view name)
{
    if (name.empty() || name.size() > kRegistryMaxKeyNameChars)
        return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'\0')
            return false;
    return true;
}

std::vector<std::u16string> RegistryStore::splitPath(std::u16string_view path)
{
    std::vector<std::u16string> names;
    if (path.empty())
        return names;
    std::size_t start = 0;
    while (true) {
        std::size_t sep = path.find(u'\\', start);
        names.emplace_back(path.substr(start, sep == std::u16string_view::npos ? std::u16string_view::npos
                                                                                : sep - start));
        if (sep == std::u16string_view::npos)
            break;
        start = sep + 1;
    }
    return names;
}

NTSTATUS RegistryStore::resolve(const RegistryKeyPtr &base, std::u16string_view path,
                                std::vector<std::u16string> &names, RegistryKeyPtr &start) const
{
    bool absolute = !path.empty() && path[0] == u'\\';
    if (base == nullptr) {
        if (!absolute)
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        names = splitPath(path.substr(1));
        if (names.empty() || !wide::equalIgnoringCase(names[0], root_->name_))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        names.erase(names.begin());
        start = root_;
    } else {
        if (absolute)
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (base->deleted_)
            return STATUS_KEY_DELETED;
        names = splitPath(path);
        start = base;
    }
    std::size_t depth = names.size();
    for (const RegistryKey *k = start.get(); k->parent_ != nullptr; k = k->parent_)
        ++depth;
    if (depth > kRegistryMaxDepth)
        return STATUS_OBJECT_NAME_INVALID;
    for (const auto &name : names)
        if (!isValidKeyName(name))
            return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::openKey(const RegistryKeyPtr &base, std::u16string_view path, RegistryKeyPtr &key) const
{
    RegistryKeyPtr from = base; // key may be the same variable as base
    key.reset();
    std::vector<std::u16string> names;
    RegistryKeyPtr current;
    NTSTATUS status = resolve(from, path, names, current);
    if (!NT_SUCCESS(status))
        return status;
    for (const auto &name : names) {
        auto it = current->subkeys_.find(wide::fold(name));
        if (it == current->subkeys_.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        current = it->second;
    }
    key = current;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::createKey(const RegistryKeyPtr &base, std::u16string_view path,
                                  const RegistryCreateOptions &options, RegistryKeyPtr &key, bool *created)
{
    RegistryKeyPtr from = base; // key may be the same variable as base
    key.reset();
    if (created)
        *created = false;
    std::vector<std::u16string> names;
    RegistryKeyPtr current;
    NTSTATUS status = resolve(from, path, names, current);
    if (!NT_SUCCESS(status))
        return status;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::u16string folded = wide::fold(names[i]);
        auto it = current->subkeys_.find(folded);
        if (it != current->subkeys_.end()) {
            current = it->second;
            continue;
        }
        bool last = i + 1 == names.size();
        if (!last && !options.createIntermediateKeys)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (current->volatile_ && !options.isVolatile)
            return STATUS_CHILD_MUST_BE_VOLATILE;
        if (current->parent_ == nullptr && current == root_)
            return STATUS_ACCESS_DENIED; // the hives are fixed
        RegistryKeyPtr child = makeKey(names[i], current.get(), options.isVolatile);
        touch(*child);
        current->subkeys_.emplace(std::move(folded), child);
        touch(*current);
        current = child;
        if (last && created)
            *created = true;
    }
    key = current;
    return STATUS_SUCCESS;
}

void RegistryStore::markDeleted(RegistryKey &key)
{
    for (auto &entry : key.subkeys_)
        markDeleted(*entry.second);
    key.subkeys_.clear();
    key.values_.clear();
    key.deleted_ = true;
    key.parent_ = nullptr;
}

NTSTATUS RegistryStore::deleteKey(const RegistryKeyPtr &key)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (!key->subkeys_.empty())
        return STATUS_CANNOT_DELETE;
    return deleteKeyTree(key);
}

NTSTATUS RegistryStore::deleteKeyTree(const RegistryKeyPtr &key)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    RegistryKey *parent = key->parent_;
    if (parent == nullptr || parent == root_.get())
        return STATUS_CANNOT_DELETE;
    parent->subkeys_.erase(wide::fold(key->name_));
    touch(*parent);
    markDeleted(*key);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::enumerateSubkey(const RegistryKeyPtr &key, std::size_t index, std::u16string &name) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (index >= key->subkeys_.size())
        return STATUS_NO_MORE_ENTRIES;
    auto it = key->subkeys_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    name = it->second->name_;
    return STATUS_SUCCESS;
}

void RegistryStore::touch(RegistryKey &key)
{
    if (clock_)
        key.lastWriteTime_ = clock_();
}

NTSTATUS RegistryStore::setValue(const RegistryKeyPtr &key, std::u16string_view name, ULONG type, const void *data,
                                 std::size_t size)
{
    if (key == nullptr || (data == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (name.size() > kRegistryMaxValueNameChars)
        return STATUS_OBJECT_NAME_INVALID;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    for (auto &value : key->values_)
        if (wide::equalIgnoringCase(value.name, name)) {
            value.type = type;
            value.data.assign(bytes, bytes + size);
            touch(*key);
            return STATUS_SUCCESS;
        }
    RegistryValue value;
    value.name = std::u16string(name);
    value.type = type;
    value.data.assign(bytes, bytes + size);
    key->values_.push_back(std::move(value));
    touch(*key);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::queryValue(const RegistryKeyPtr &key, std::u16string_view name, RegistryValue &value) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    for (const auto &candidate : key->values_)
        if (wide::equalIgnoringCase(candidate.name, name)) {
            value = candidate;
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RegistryStore::deleteValue(const RegistryKeyPtr &key, std::u16string_view name)
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    for (auto it = key->values_.begin(); it != key->values_.end(); ++it)
        if (wide::equalIgnoringCase(it->name, name)) {
            key->values_.erase(it);
            touch(*key);
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RegistryStore::enumerateValue(const RegistryKeyPtr &key, std::size_t index, RegistryValue &value) const
{
    if (key == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (key->deleted_)
        return STATUS_KEY_DELETED;
    if (index >= key->values_.size())
        return STATUS_NO_MORE_ENTRIES;
    value = key->values_[index];
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::writeValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                                   const void *data, std::size_t size)
{
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    NTSTATUS status = createKey(nullptr, keyPath, options, key);
    if (!NT_SUCCESS(status))
        return status;
    return setValue(key, name, type, data, size);
}

NTSTATUS RegistryStore::writeString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
                                    ULONG type)
{
    std::vector<std::uint8_t> data;
    appendText(data, text);
    appendText(data, std::u16string(1, u'\0'));
    return writeValue(keyPath, name, type, data.data(), data.size());
}

NTSTATUS RegistryStore::writeMultiString(std::u16string_view keyPath, std::u16string_view name,
                                         const std::vector<std::u16string> &strings)
{
    std::vector<std::uint8_t> data;
    for (const auto &s : strings) {
        appendText(data, s);
        appendText(data, std::u16string(1, u'\0'));
    }
    appendText(data, std::u16string(1, u'\0'));
    return writeValue(keyPath, name, kRegMultiSz, data.data(), data.size());
}

NTSTATUS RegistryStore::writeDword(std::u16string_view keyPath, std::u16string_view name, ULONG value)
{
    return writeValue(keyPath, name, kRegDword, &value, sizeof value);
}

NTSTATUS RegistryStore::readValue(std::u16string_view keyPath, std::u16string_view name, RegistryValue &value) const
{
    RegistryKeyPtr key;
    NTSTATUS status = openKey(nullptr, keyPath, key);
    if (!NT_SUCCESS(status))
        return status;
    return queryValue(key, name, value);
}

bool RegistryStore::keyExists(std::u16string_view keyPath) const
{
    RegistryKeyPtr key;
    return NT_SUCCESS(openKey(nullptr, keyPath, key));
}

std::string RegistryStore::saveText() const
{
    std::string out = "tq58-registry 1\n";
    std::vector<const RegistryKey *> pending{root_.get()};
    // Depth first, parents before children, children in enumeration order.
    while (!pending.empty()) {
        const RegistryKey *key = pending.back();
        pending.pop_back();
        if (key->volatile_)
            continue;
        if (key != root_.get()) {
            out += "key " + quote(key->path()) + "\n";
            for (const auto &value : key->values_)
                out += "  value " + quote(value.name) + " " + typeName(value.type) + " " + formatData(value) + "\n";
        }
        for (auto it = key->subkeys_.rbegin(); it != key->subkeys_.rend(); ++it)
            pending.push_back(it->second.get());
    }
    return out;
}

NTSTATUS RegistryStore::loadText(std::string_view text, std::string *error)
{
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
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        LineParser p(line);
        if (p.atEnd() || p.punct('#'))
            continue;
        std::string word;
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
            std::vector<std::u16string> names = splitPath(path.empty() ? path : path.substr(1));
            if (path.empty() || path[0] != u'\\' || names.size() < 2 ||
                !wide::equalIgnoringCase(names[0], u"Registry"))
                return fail(lineNumber, "key path must start with \\Registry\\");
            // The hives themselves are created here, under the root.
            RegistryKeyPtr hive;
            auto it = loaded.root_->subkeys_.find(wide::fold(names[1]));
            if (it == loaded.root_->subkeys_.end()) {
                if (!isValidKeyName(names[1]))
                    return fail(lineNumber, "invalid key name");
                hive = makeKey(names[1], loaded.root_.get(), false);
                loaded.root_->subkeys_.emplace(wide::fold(names[1]), hive);
            } else {
                hive = it->second;
            }
            std::u16string rest;
            for (std::size_t i = 2; i < names.size(); ++i)
                rest += (i > 2 ? u"\\" : u"") + names[i];
            RegistryCreateOptions options;
            options.createIntermediateKeys = true;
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
    for (const char16_t *hive : {u"Machine", u"User"})
        if (loaded.root_->subkeys_.find(wide::fold(hive)) == loaded.root_->subkeys_.end())
            loaded.root_->subkeys_.emplace(wide::fold(hive), makeKey(hive, loaded.root_.get(), false));
    // Keys opened before the load refer to the old contents, which are gone.
    markDeleted(*root_);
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
    contents << file.rdbuf();
    return loadText(contents.str(), error);
}

} // namespace tq58::sim
