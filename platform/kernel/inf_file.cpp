/*
 * Turns the bytes of a Windows INF file into sections of keyed, comma-separated lines and answers
 * questions about them. Loading reads the bytes and hands them to parsing, which decodes them to
 * text, runs the line parser to get raw sections, then merges sections of equal name and replaces
 * string tokens. That order matters: a token may name a string defined further down, so
 * substitution waits until the whole text is split. The lookups work on the merged sections, and
 * the driver queries chain them: manufacturer line, models section, model, then a ranked match
 * against device IDs.
 */
#include "kernel/inf_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tq58::inf {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Folds A to Z alone and ignores the locale. Bytes of 0x80 and above pass unchanged, so accented
// letters that differ in case compare as different.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result is a view into the caller's text, and is empty when the text holds nothing but
// blanks.
std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which decodeText ensures before
// calling. Example: 0xE9 takes the two-byte branch and gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode INF files are UTF-16LE with a byte-order mark; everything else is
// read as 8-bit text. The result is UTF-8 (or the 8-bit text unchanged).
std::optional<std::string> decodeText(std::string_view bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        // UTF-16 units take two bytes, so an odd count means a truncated file. The loop below
        // relies on an even size when it reads bytes[i + 1].
        if (bytes.size() % 2 != 0) return std::nullopt;
        std::string out;
        out.reserve(bytes.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(bytes[i]) |
                            (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
            // A NUL character is refused here and in the 8-bit branch below, so decoded text never
            // contains one.
            if (unit == 0) return std::nullopt;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate needs a full second unit after it; without this check a file
                // ending in half a pair would be read past its end.
                if (i + 3 >= bytes.size()) return std::nullopt;
                char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                               (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                // Each half of the pair supplies ten bits. Example: 0xD83D and 0xDE00 give 0x10000
                // + (0x3D << 10) + 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                // Skips the low half; the loop's own step then passes the high half.
                i += 2;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::nullopt;
            }
            appendUtf8(out, unit);
        }
        return out;
    }
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
        bytes.remove_prefix(3);
    }
    // Also turns away UTF-16 text without a byte-order mark as soon as it contains an ASCII
    // character, since that has a zero byte.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(bytes);
}

// A line as the first pass leaves it: quotes resolved, %strkey% tokens not yet.
struct RawLine {
    std::string key;
    // Tells "= x", which has an empty key, from "x", which has none.
    bool hasKey = false;
    std::vector<std::string> fields;
    // Where the logical line begins, counted from 1; lines joined to it by a backslash do not
    // change it.
    unsigned lineNumber = 0;
};

// One entry per section header as met in the text. Headers that repeat a name stay separate here
// and are merged in InfFile::parse.
struct RawSection {
    std::string name;
    std::vector<RawLine> lines;
};

// First pass over the decoded text: joins physical lines into logical ones and splits them into
// keys and fields. It keeps a reference to the limits, so they must outlive the parser.
class Parser {
public:
    Parser(const InfLimits &limits) : limits_(limits) {}

    // Takes one physical line per turn, cuts its comment, and collects text in `logical` until a
    // line does not continue. On failure it returns false with `error` filled in, and `sections`
    // may already hold earlier lines.
    bool run(std::string_view text, std::vector<RawSection> &sections, InfError &error)
    {
        unsigned physical = 0;
        std::size_t pos = 0;
        std::string logical;
        unsigned logicalStart = 0;
        bool continuing = false;
        std::size_t lineCount = 0;
        // The bound is inclusive so that text ending in a line break still yields a final empty
        // line. That line also closes a continuation left open by a backslash just before the
        // break.
        while (pos <= text.size()) {
            std::size_t end = text.find_first_of("\r\n", pos);
            bool last = end == std::string_view::npos;
            std::string_view physicalLine = text.substr(pos, last ? std::string_view::npos : end - pos);
            ++physical;
            if (!last) {
                pos = end + 1;
                // CR LF counts as one break, while a lone CR or LF also ends a line. Treating the
                // pair as two would throw off line numbers and cut continued lines short.
                if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
            } else {
                pos = text.size() + 1;
            }
            // A control-Z ends old-style files.
            std::size_t eof = physicalLine.find('\x1A');
            bool stop = eof != std::string_view::npos;
            if (stop) physicalLine = physicalLine.substr(0, eof);

            if (++lineCount > limits_.maxLines) return fail(error, InfErrorKind::TooManyLines, physical);

            std::string_view content;
            bool quoteOpen = false;
            bool continued = false;
            stripComment(physicalLine, content, quoteOpen);
            // Quotes must close on the physical line they open on; a quoted string cannot run
            // across a backslash continuation.
            if (quoteOpen) return fail(error, InfErrorKind::UnterminatedQuote, physical);
            content = trimBlanks(content);
            // Quotes are balanced by now, so a final backslash stands outside them. A line ending
            // in "C:\dir\" with its quotes ends in a quote character and does not continue.
            if (!content.empty() && content.back() == '\\') {
                continued = true;
                content.remove_suffix(1);
            }
            if (!continuing) {
                logical.clear();
                logicalStart = physical;
            }
            // Checked before appending, so the joined line never grows past the limit. The error
            // names the line where the logical line began.
            if (logical.size() + content.size() > limits_.maxLogicalLineChars)
                return fail(error, InfErrorKind::LineTooLong, logicalStart);
            logical.append(content);
            // With no further line to join, a trailing backslash is dropped and the text gathered
            // so far is handled as it stands.
            continuing = continued && !stop && !last;
            if (!continuing) {
                if (!handleLogicalLine(logical, logicalStart, sections, error)) return false;
            }
            if (stop) break;
        }
        return true;
    }

private:
    static bool fail(InfError &error, InfErrorKind kind, unsigned line)
    {
        error.kind = kind;
        error.line = line;
        return false;
    }

    // Cuts a physical line at its first ';' outside quotes.
    static void stripComment(std::string_view line, std::string_view &content, bool &quoteOpen)
    {
        quoteOpen = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                // Leaving the state unchanged after a doubled quote keeps a ';' that follows it
                // inside the string from being taken for a comment.
                quoteOpen = !quoteOpen;  // a doubled quote toggles twice
            } else if (c == ';' && !quoteOpen) {
                content = line.substr(0, i);
                return;
            }
        }
        content = line;
    }

    // Sorts a joined line into nothing (blank), a section header, or an entry added to the most
    // recent section. An entry before the first header is an error, because there is no section to
    // hold it.
    bool handleLogicalLine(std::string_view line, unsigned lineNumber, std::vector<RawSection> &sections,
                           InfError &error)
    {
        line = trimBlanks(line);
        if (line.empty()) return true;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            if (close == std::string_view::npos) return fail(error, InfErrorKind::BadSectionNameLine, lineNumber);
            // Only blanks may follow the closing bracket; comments are already gone by this point.
            if (!trimBlanks(line.substr(close + 1)).empty())
                return fail(error, InfErrorKind::BadSectionNameLine, lineNumber);
            std::string_view name = trimBlanks(line.substr(1, close - 1));
            if (name.empty()) return fail(error, InfErrorKind::BadSectionNameLine, lineNumber);
            if (name.size() > limits_.maxSectionNameChars)
                return fail(error, InfErrorKind::SectionNameTooLong, lineNumber);
            sections.push_back(RawSection{std::string(name), {}});
            return true;
        }
        if (sections.empty()) return fail(error, InfErrorKind::ExpectedSectionName, lineNumber);

        RawLine raw;
        raw.lineNumber = lineNumber;
        // The key is what stands before the first '=' outside quotes.
        bool quoted = false;
        std::size_t equals = std::string_view::npos;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            else if (line[i] == '=' && !quoted) {
                equals = i;
                break;
            }
        }
        std::string_view values = line;
        if (equals != std::string_view::npos) {
            std::vector<std::string> keyFields;
            // Splitting with commas turned off yields exactly one field, so a key such as "a, b"
            // stays whole while its quotes and outer blanks are handled as for values.
            if (!splitFields(line.substr(0, equals), keyFields, lineNumber, error, false)) return false;
            raw.hasKey = true;
            raw.key = keyFields.empty() ? std::string() : std::move(keyFields[0]);
            values = line.substr(equals + 1);
            // "key =" gives a line with no fields. Without this early return splitFields would add
            // one empty field, and the two cases could not be told apart by field count.
            if (trimBlanks(values).empty()) {
                sections.back().lines.push_back(std::move(raw));
                return true;
            }
        }
        if (!splitFields(values, raw.fields, lineNumber, error, true)) return false;
        sections.back().lines.push_back(std::move(raw));
        return true;
    }

    // Splits at commas outside quotes (a key is one field whatever it holds). Inside quotes a doubled quote stands
    // for one; blanks outside quotes at either end of a field are dropped.
    bool splitFields(std::string_view text, std::vector<std::string> &fields, unsigned lineNumber,
                     InfError &error, bool atCommas)
    {
        std::string field;
        // Blanks are appended as they come, since more text may follow; cutting the field back to
        // this length drops the trailing ones. Example: a "b " followed by a blank and a comma is
        // collected as five characters, of which four are significant, giving "a b " with its
        // quoted blank kept.
        std::size_t significant = 0;  // length up to the last quoted or non-blank character
        bool quoted = false;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            bool atEnd = i == text.size();
            // The end of the text acts as one more comma, which flushes the last field. "a,"
            // therefore gives two fields, the second empty.
            char c = atEnd ? ',' : text[i];
            if (quoted) {
                if (atEnd) return fail(error, InfErrorKind::UnterminatedQuote, lineNumber);
                if (c == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        significant = field.size();
                    } else {
                        quoted = false;
                    }
                } else {
                    field += c;
                    significant = field.size();
                }
            } else if (c == '"') {
                quoted = true;
                // Blanks between earlier text and an opening quote become part of the field, even
                // if the quotes turn out to be empty.
                significant = field.size();
            } else if (c == ',' && (atCommas || atEnd)) {
                field.resize(significant);
                if (fields.size() >= limits_.maxFieldsPerLine)
                    return fail(error, InfErrorKind::TooManyFields, lineNumber);
                fields.push_back(std::move(field));
                // The string was just moved from, so its content is unspecified until it is
                // cleared.
                field.clear();
                significant = 0;
            } else if (isBlank(c) && field.size() == 0 && significant == 0) {
                // leading blank
            } else {
                field += c;
                if (!isBlank(c)) significant = field.size();
            }
            // Tested after every character, so an oversized field stops the parse early. Trailing
            // blanks count until the field is closed.
            if (field.size() > limits_.maxFieldChars) return fail(error, InfErrorKind::FieldTooLong, lineNumber);
        }
        return true;
    }

    const InfLimits &limits_;
};

bool isStringsSection(std::string_view name)
{
    return equalsNoCase(name, "Strings");
}

// Searches the raw sections in file order, across repeated [Strings] headers, and the first match
// wins. The pointer stays valid as long as the raw sections are not changed.
const RawLine *findRawString(const std::vector<RawSection> &sections, std::string_view key)
{
    for (const RawSection &section : sections) {
        if (!isStringsSection(section.name)) continue;
        for (const RawLine &line : section.lines) {
            if (line.hasKey && equalsNoCase(line.key, key)) return &line;
        }
    }
    return nullptr;
}

// Replaces %strkey% tokens from [Strings]; %% is one percent sign and an
// unknown key stays as written. Values are not substituted again, so the
// result is bounded by the field limit.
bool substitute(const std::string &in, const std::vector<RawSection> &sections, const InfLimits &limits,
                std::string &out)
{
    out.clear();
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t open = in.find('%', pos);
        if (open == std::string::npos) {
            out.append(in, pos, std::string::npos);
            break;
        }
        out.append(in, pos, open - pos);
        std::size_t close = in.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(in, open, std::string::npos);
            break;
        }
        if (close == open + 1) {
            out += '%';
        } else {
            std::string_view name(in.data() + open + 1, close - open - 1);
            const RawLine *line = findRawString(sections, name);
            if (line != nullptr && !line->fields.empty()) out += line->fields[0];
            else if (line != nullptr) {
                // an empty string value
            } else out.append(in, open, close - open + 1);
        }
        pos = close + 1;
        // Stops inside the loop, so a field packed with tokens for long strings cannot build a
        // huge result first.
        if (out.size() > limits.maxFieldChars) return false;
    }
    return out.size() <= limits.maxFieldChars;
}

// A version of 0.0 stands for a decoration that names none, and it passes the version test for any
// target.
struct Decoration {
    std::string architecture;
    unsigned major = 0;
    unsigned minor = 0;
};

// Nine digits at most keep the value at or below 999999999, which fits 32 bits. On failure `value`
// may hold a partial number, so callers must not use it.
bool parseUnsigned(std::string_view text, unsigned &value)
{
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// NT[architecture][.major[.minor[.product type[.suite mask]]]]
std::optional<Decoration> parseDecoration(std::string_view text)
{
    if (text.size() < 2 || !equalsNoCase(text.substr(0, 2), "NT")) return std::nullopt;
    text.remove_prefix(2);
    Decoration decoration;
    std::size_t dot = text.find('.');
    decoration.architecture = std::string(text.substr(0, dot));
    if (dot == std::string_view::npos) return decoration;
    text.remove_prefix(dot + 1);
    dot = text.find('.');
    if (!parseUnsigned(text.substr(0, dot), decoration.major)) return std::nullopt;
    if (dot == std::string_view::npos) return decoration;
    text.remove_prefix(dot + 1);
    dot = text.find('.');
    if (!text.substr(0, dot).empty() && !parseUnsigned(text.substr(0, dot), decoration.minor)) return std::nullopt;
    return decoration;
}

}  // namespace

std::string_view describe(InfErrorKind kind)
{
    switch (kind) {
    case InfErrorKind::None: return "no error";
    case InfErrorKind::FileTooLarge: return "file too large";
    case InfErrorKind::BadEncoding: return "bad text encoding";
    case InfErrorKind::ExpectedSectionName: return "a section name was expected";
    case InfErrorKind::BadSectionNameLine: return "bad section name line";
    case InfErrorKind::SectionNameTooLong: return "section name too long";
    case InfErrorKind::LineTooLong: return "line too long";
    case InfErrorKind::FieldTooLong: return "field too long";
    case InfErrorKind::TooManyFields: return "too many fields on a line";
    case InfErrorKind::TooManyLines: return "too many lines";
    case InfErrorKind::UnterminatedQuote: return "unterminated quoted string";
    case InfErrorKind::CannotRead: return "cannot read the file";
    }
    // Reached when `kind` holds a number that matches none of the enumerators.
    return "unknown error";
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out) c = lowerAscii(c);
    return out;
}

// Index 0 is the key and values start at 1, so "k = a,b" has "b" at index 2. The view points into
// this line's strings and must not outlive them.
std::optional<std::string_view> InfLine::field(std::size_t index) const
{
    if (index == 0) {
        if (!hasKey) return std::nullopt;
        return std::string_view(key);
    }
    if (index > fields.size()) return std::nullopt;
    return std::string_view(fields[index - 1]);
}

// Returns no file on the first error, with the reason in `error` if the caller passed one; a null
// pointer is accepted. The error is reset at the start, so an old one does not linger after
// success.
std::optional<InfFile> InfFile::parse(std::string_view bytes, InfError *error, const InfLimits &limits)
{
    InfError local;
    InfError &err = error ? *error : local;
    err = {};
    if (bytes.size() > limits.maxFileBytes) {
        err.kind = InfErrorKind::FileTooLarge;
        return std::nullopt;
    }
    std::optional<std::string> text = decodeText(bytes);
    if (!text) {
        err.kind = InfErrorKind::BadEncoding;
        return std::nullopt;
    }
    std::vector<RawSection> raw;
    Parser parser(limits);
    if (!parser.run(*text, raw, err)) return std::nullopt;

    InfFile file;
    for (RawSection &section : raw) {
        // The first header sets the spelling of the name, and later sections of that name add
        // their lines after the earlier ones.
        InfSection *target = nullptr;
        for (InfSection &existing : file.sections_) {
            if (equalsNoCase(existing.name, section.name)) {
                target = &existing;
                break;
            }
        }
        if (target == nullptr) {
            file.sections_.push_back(InfSection{section.name, {}});
            target = &file.sections_.back();
        }
        bool literal = isStringsSection(section.name);
        for (RawLine &line : section.lines) {
            InfLine out;
            out.hasKey = line.hasKey;
            out.lineNumber = line.lineNumber;
            if (literal) {
                // Copied rather than moved, because substitute still searches `raw` for the lines
                // that follow. Moving these strings out would make later tokens resolve to
                // nothing.
                out.key = line.key;
                out.fields = line.fields;
            } else {
                if (!substitute(line.key, raw, limits, out.key)) {
                    err = {InfErrorKind::FieldTooLong, line.lineNumber};
                    return std::nullopt;
                }
                out.fields.resize(line.fields.size());
                for (std::size_t i = 0; i < line.fields.size(); ++i) {
                    if (!substitute(line.fields[i], raw, limits, out.fields[i])) {
                        err = {InfErrorKind::FieldTooLong, line.lineNumber};
                        return std::nullopt;
                    }
                }
            }
            target->lines.push_back(std::move(out));
        }
    }
    return file;
}

std::optional<InfFile> InfFile::load(const std::filesystem::path &path, InfError *error, const InfLimits &limits)
{
    InfError local;
    InfError &err = error ? *error : local;
    err = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err.kind = InfErrorKind::CannotRead;
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    // The last, partly filled block makes read fail but still reports its byte count, so both
    // conditions are needed to keep the tail of the file. The next turn reads nothing and ends the
    // loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked per block, so an oversized file costs at most one 8192-byte buffer beyond the
        // limit.
        if (bytes.size() > limits.maxFileBytes) {
            err.kind = InfErrorKind::FileTooLarge;
            return std::nullopt;
        }
    }
    // Reaching the end of the file also leaves the stream in a failed state, but only a real read
    // error sets the bad bit.
    if (in.bad()) {
        err.kind = InfErrorKind::CannotRead;
        return std::nullopt;
    }
    return parse(bytes, error, limits);
}

const InfSection *InfFile::section(std::string_view name) const
{
    for (const InfSection &section : sections_) {
        if (equalsNoCase(section.name, name)) return &section;
    }
    return nullptr;
}

// Returns the first line with that key; lines without a key never match. The pointer refers into
// this object's sections.
const InfLine *InfFile::findLine(std::string_view sectionName, std::string_view key) const
{
    const InfSection *found = section(sectionName);
    if (found == nullptr) return nullptr;
    for (const InfLine &line : found->lines) {
        if (line.hasKey && equalsNoCase(line.key, key)) return &line;
    }
    return nullptr;
}

// No value means the key is absent, while an empty string means the key is there without a value.
std::optional<std::string> InfFile::stringValue(std::string_view key) const
{
    const InfLine *line = findLine("Strings", key);
    if (line == nullptr) return std::nullopt;
    return line->fields.empty() ? std::string() : line->fields[0];
}

// A missing line and a missing field both come back as an empty string.
std::string InfFile::versionValue(std::string_view key, std::size_t fieldIndex) const
{
    const InfLine *line = findLine("Version", key);
    if (line == nullptr) return {};
    std::optional<std::string_view> value = line->field(fieldIndex);
    return value ? std::string(*value) : std::string();
}

bool InfFile::isWin4Style() const
{
    std::string signature = versionValue("Signature");
    return equalsNoCase(signature, "$Windows NT$") || equalsNoCase(signature, "$Chicago$") ||
           equalsNoCase(signature, "$Windows 95$");
}

// Picks the models section for one manufacturer line, where field 1 is the base name and later
// fields are decorations. An empty result means that nothing suits the target.
std::string InfFile::modelsSectionFor(const InfLine &manufacturerLine, const InfTarget &target) const
{
    std::optional<std::string_view> base = manufacturerLine.field(1);
    if (!base || base->empty()) return {};
    if (manufacturerLine.fieldCount() < 2) return std::string(*base);
    int bestScore = -1;
    std::string best;
    for (std::size_t i = 2; i <= manufacturerLine.fieldCount(); ++i) {
        std::string_view text = *manufacturerLine.field(i);
        std::optional<Decoration> decoration = parseDecoration(text);
        if (!decoration) continue;
        if (!decoration->architecture.empty() && !equalsNoCase(decoration->architecture, target.architecture))
            continue;
        // Drops decorations newer than the target: for target 10.0, 6.1 stays and 10.1 goes.
        if (decoration->major > target.majorVersion ||
            (decoration->major == target.majorVersion && decoration->minor > target.minorVersion))
            continue;
        // The version part is at most 999 * 1000 + 999 = 999999, below 1 << 20 = 1048576, so a
        // named architecture outranks any version. For an amd64 target at 10.0, NTamd64.6.1 scores
        // 1054577 and beats NT.10.0 with 10000.
        int score = (decoration->architecture.empty() ? 0 : 1 << 20) +
                    static_cast<int>(std::min(decoration->major, 999u) * 1000 + std::min(decoration->minor, 999u));
        // A strict comparison, so the earlier of two equal decorations is kept.
        if (score > bestScore) {
            bestScore = score;
            best = std::string(*base) + "." + std::string(text);
        }
    }
    // Only 32-bit x86 falls back to the undecorated models section; 64-bit
    // platforms need a decoration of their own.
    if (best.empty() && equalsNoCase(target.architecture, "x86")) return std::string(*base);
    return best;
}

// Lists the usable models in file order. Manufacturers without a suitable or existing models
// section are passed over, as are lines that lack an install section or a hardware ID.
std::vector<InfModel> InfFile::models(const InfTarget &target) const
{
    std::vector<InfModel> out;
    const InfSection *manufacturers = section("Manufacturer");
    if (manufacturers == nullptr) return out;
    for (const InfLine &manufacturer : manufacturers->lines) {
        std::string modelsName = modelsSectionFor(manufacturer, target);
        if (modelsName.empty()) continue;
        const InfSection *modelsSection = section(modelsName);
        if (modelsSection == nullptr) continue;
        for (const InfLine &line : modelsSection->lines) {
            if (line.fieldCount() < 2) continue;
            InfModel model;
            model.manufacturer = manufacturer.key;
            model.modelsSection = modelsSection->name;
            model.description = line.key;
            model.installSection = line.fields[0];
            model.hardwareId = line.fields[1];
            for (std::size_t i = 2; i < line.fields.size(); ++i) {
                // Empty entries are left out, so a compatible ID's index, which feeds the rank in
                // findModel, counts the non-empty ones alone.
                if (!line.fields[i].empty()) model.compatibleIds.push_back(line.fields[i]);
            }
            if (model.installSection.empty() || model.hardwareId.empty()) continue;
            out.push_back(std::move(model));
        }
    }
    return out;
}

// Compares every device ID with every ID of each model and keeps the lowest rank. Both ID lists
// should come best first, since an earlier position ranks better.
std::optional<InfModelMatch> InfFile::findModel(std::span<const std::string> hardwareIds,
                                                std::span<const std::string> compatibleIds,
                                                const InfTarget &target) const
{
    std::optional<InfModelMatch> best;
    auto consider = [&](const InfModel &model, unsigned rankClass, std::size_t deviceIndex, std::size_t modelIndex,
                        const std::string &deviceId) {
        // The match class sits above bit 12, the device ID's index in bits 8 to 11, the model ID's
        // index in bits 0 to 7. Class 2 with indexes 1 and 3 gives 0x2103. The caps keep a large
        // index from spilling into the field above it.
        unsigned rank = (rankClass << 12) | (static_cast<unsigned>(std::min<std::size_t>(deviceIndex, 0xF)) << 8) |
                        static_cast<unsigned>(std::min<std::size_t>(modelIndex, 0xFF));
        // On equal ranks the model met first stays.
        if (!best || rank < best->rank) best = InfModelMatch{model, deviceId, rank};
    };
    for (const InfModel &model : models(target)) {
        for (std::size_t d = 0; d < hardwareIds.size(); ++d) {
            if (equalsNoCase(hardwareIds[d], model.hardwareId)) consider(model, 0, d, 0, hardwareIds[d]);
            for (std::size_t c = 0; c < model.compatibleIds.size(); ++c) {
                if (equalsNoCase(hardwareIds[d], model.compatibleIds[c])) consider(model, 1, d, c, hardwareIds[d]);
            }
        }
        for (std::size_t d = 0; d < compatibleIds.size(); ++d) {
            if (equalsNoCase(compatibleIds[d], model.hardwareId)) consider(model, 2, d, 0, compatibleIds[d]);
            for (std::size_t c = 0; c < model.compatibleIds.size(); ++c) {
                if (equalsNoCase(compatibleIds[d], model.compatibleIds[c]))
                    consider(model, 3, d, c, compatibleIds[d]);
            }
        }
    }
    return best;
}

// Tries the most specific name first: for base "Inst" and amd64, "Inst.NTamd64", then "Inst.NT",
// then "Inst". Returns the name as spelled in the file, or an empty string if none exists.
std::string InfFile::actualInstallSection(std::string_view baseName, const InfTarget &target) const
{
    std::string candidates[] = {std::string(baseName) + ".NT" + target.architecture, std::string(baseName) + ".NT",
                                std::string(baseName)};
    for (const std::string &candidate : candidates) {
        if (const InfSection *found = section(candidate)) return found->name;
    }
    return {};
}

}  // namespace tq58::inf
