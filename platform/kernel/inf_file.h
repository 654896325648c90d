// A reader for Windows INF files, shared by the simulated Plug and Play
// manager (driver matching and installation) and the simulated user-mode
// SetupAPI (SetupOpenInfFile and the line and field routines).
//
// An INF file is outside input: every size is bounded, malformed text gives a
// parse error with its line number, and nothing here trusts a length or an
// index found in the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq58::inf {

// Bounds on what one file may hold. The field bound follows SetupAPI's
// largest INF string (4096 characters, terminator included).
struct InfLimits {
    std::size_t maxFileBytes = 4u << 20;
    std::size_t maxLogicalLineChars = 64u << 10;
    std::size_t maxFieldChars = 4095;
    std::size_t maxSectionNameChars = 255;
    std::size_t maxFieldsPerLine = 1024;
    std::size_t maxLines = 200000;
};

// Why a file was refused; the names follow SetupAPI's INF errors.
enum class InfErrorKind {
    None,
    FileTooLarge,          // larger than InfLimits::maxFileBytes
    BadEncoding,           // NUL bytes or a broken UTF-16 file
    ExpectedSectionName,   // a line before the first section header
    BadSectionNameLine,    // "[" without "]" or text after "]"
    SectionNameTooLong,
    LineTooLong,           // a logical line (continuations joined) too long
    FieldTooLong,
    TooManyFields,
    TooManyLines,
    UnterminatedQuote,
    CannotRead,            // the file could not be opened or read
};

struct InfError {
    InfErrorKind kind = InfErrorKind::None;
    unsigned line = 0;  // 1-based physical line where the fault was seen; 0 for the file
};

std::string_view describe(InfErrorKind kind);

// One line of a section after quotes, comments and %strkey% tokens have been
// resolved. SetupAPI numbers a line's fields from 1; field 0 is the key.
struct InfLine {
    std::string key;                  // empty for a line without "="
    bool hasKey = false;
    std::vector<std::string> fields;  // the values after "=", or the whole line
    unsigned lineNumber = 0;          // 1-based physical line of its start

    std::size_t fieldCount() const { return fields.size(); }
    // Field 0 is the key (missing on a line without one); 1.. the values.
    std::optional<std::string_view> field(std::size_t index) const;
};

struct InfSection {
    std::string name;  // as first written
    std::vector<InfLine> lines;
};

// The platform a driver is being installed for, as the decorations of model
// and install sections name it (NT<architecture>.<major>.<minor>).
struct InfTarget {
    std::string architecture = "amd64";
    unsigned majorVersion = 10;
    unsigned minorVersion = 0;
};

// One device line of a models section: "description = install, hwid, compat...".
struct InfModel {
    std::string manufacturer;     // key of the [Manufacturer] line
    std::string modelsSection;    // the section the line stands in
    std::string description;
    std::string installSection;   // undecorated, as written
    std::string hardwareId;       // field 2
    std::vector<std::string> compatibleIds;  // fields 3..
};

// A device matched to a model line. Lower ranks are better, as Windows ranks
// them: a device hardware ID on a model's hardware ID, then on a model's
// compatible ID, then a device compatible ID on each; earlier IDs of the
// device (and of the model line) rank better.
struct InfModelMatch {
    InfModel model;
    std::string matchingDeviceId;  // the device's ID that matched, as the device reported it
    unsigned rank = 0;
};

class InfFile {
public:
    static std::optional<InfFile> parse(std::string_view text, InfError *error = nullptr,
                                        const InfLimits &limits = {});
    static std::optional<InfFile> load(const std::filesystem::path &path, InfError *error = nullptr,
                                       const InfLimits &limits = {});

    // Sections are found without regard to case; sections of one name written
    // more than once are joined, in file order.
    const InfSection *section(std::string_view name) const;
    const std::vector<InfSection> &sections() const { return sections_; }

    // The first line of a section whose key equals key (no case), or null.
    const InfLine *findLine(std::string_view sectionName, std::string_view key) const;

    // The value of a [Strings] key (no case), quotes removed.
    std::optional<std::string> stringValue(std::string_view key) const;

    // A [Version] value such as Signature, Class, ClassGuid, Provider,
    // DriverVer; empty when missing.
    std::string versionValue(std::string_view key, std::size_t fieldIndex = 1) const;

    // The file is of the INF style that SetupAPI opens as INF_STYLE_WIN4:
    // [Version] has a Signature of "$Windows NT$", "$Chicago$" or "$Windows 95$".
    bool isWin4Style() const;

    // The models section that one [Manufacturer] line names for the target:
    // the best matching decorated name, or the undecorated name when the line
    // has no decorations at all. Empty when nothing fits.
    std::string modelsSectionFor(const InfLine &manufacturerLine, const InfTarget &target) const;

    // Every model line of every manufacturer, for the target.
    std::vector<InfModel> models(const InfTarget &target) const;

    // The best model line for a device's IDs, or nothing.
    std::optional<InfModelMatch> findModel(std::span<const std::string> hardwareIds,
                                           std::span<const std::string> compatibleIds,
                                           const InfTarget &target) const;

    // The install section that SetupAPI would use for a model's section name:
    // name.NT<arch>, then name.NT, then name itself; empty when none exists.
    std::string actualInstallSection(std::string_view baseName, const InfTarget &target) const;

private:
    std::vector<InfSection> sections_;
};

// ASCII case-insensitive comparison, the rule for INF names and device IDs.
bool equalsNoCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view text);

}  // namespace tq58::inf
