/*
 * Checks the INF reader from the bottom up: splitting lines, joining sections, substituting
 * strings, refusing bad input, then choosing models and install sections for a target. Each case
 * parses a small text from memory and looks at the lines or at the InfError. The model tests share
 * one INF, kModelsInf, whose sections are laid out so that each rule has a rival to beat. The last
 * group loads the product's own INF files from TQ58_INF_DIR and follows each hardware ID through
 * to the service binary.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel/inf_file.h"

using namespace tq58::inf;

namespace {

// For texts that must parse. A failure is recorded with its reason and line, and an empty InfFile
// is returned so that the caller gets an object in either case.
InfFile parseOk(std::string_view text)
{
    InfError error;
    std::optional<InfFile> file = InfFile::parse(text, &error);
    EXPECT_TRUE(file.has_value()) << describe(error.kind) << " at line " << error.line;
    return file ? std::move(*file) : InfFile{};
}

std::vector<std::string> fieldsOf(const InfLine &line)
{
    return line.fields;
}

}  // namespace

struct LineCase {
    const char *name;
    const char *body;  // one line (or a continued line) of section [S]
    const char *key;
    // Tells a line without "=" from one with a key: "a,b" has an empty key and hasKey false, while
    // "Key =" has a key and no fields.
    bool hasKey;
    std::vector<std::string> fields;
};

class InfLineParsing : public ::testing::TestWithParam<LineCase> {};

TEST_P(InfLineParsing, SplitsKeyAndFields)
{
    const LineCase &c = GetParam();
    std::string text = std::string("[S]\n") + c.body + "\n[Strings]\nName = \"Value, with comma\"\nEmpty = \"\"\n";
    InfFile file = parseOk(text);
    const InfSection *section = file.section("s");
    ASSERT_NE(section, nullptr);
    // A body continued with a backslash covers two physical lines but must give one InfLine.
    ASSERT_EQ(section->lines.size(), 1u);
    const InfLine &line = section->lines[0];
    EXPECT_EQ(line.key, c.key);
    EXPECT_EQ(line.hasKey, c.hasKey);
    EXPECT_EQ(fieldsOf(line), c.fields);
    // A continued line carries the number of its first physical line.
    EXPECT_EQ(line.lineNumber, 2u);
}

// Splitting comes before substitution: %Name% stands for a text with a comma in it and still gives
// one field. In "x%%y" the doubled sign becomes one, an unknown name stays as written with its
// signs, and %empty% finds Empty whatever its case. Blanks around a field are cut unless they are
// quoted, and an empty field between or after commas is kept. gtest accepts only letters, digits
// and underscores in the case names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfLineParsing,
    ::testing::Values(
        LineCase{"KeyAndValues", "Key = a, b ,c", "Key", true, {"a", "b", "c"}},
        LineCase{"NoKey", "a,b", "", false, {"a", "b"}},
        LineCase{"EmptyFieldsKept", "HKR,,Value,0x10001,5", "", false, {"HKR", "", "Value", "0x10001", "5"}},
        LineCase{"TrailingComma", "a,", "", false, {"a", ""}},
        LineCase{"KeyWithoutValue", "Key =", "Key", true, {}},
        LineCase{"QuotedKeepsCommasAndBlanks", "K = \" x, y \" , z", "K", true, {" x, y ", "z"}},
        LineCase{"DoubledQuote", "K = \"say \"\"hi\"\"\"", "K", true, {"say \"hi\""}},
        LineCase{"QuotedEqualsIsNotKey", "\"a=b\", c", "", false, {"a=b", "c"}},
        LineCase{"CommentCut", "K = v ; comment, with = signs", "K", true, {"v"}},
        LineCase{"SemicolonInQuotes", "K = \"a;b\" ; real comment", "K", true, {"a;b"}},
        LineCase{"InnerBlanksKept", "K = two  words", "K", true, {"two  words"}},
        LineCase{"Continuation", "K = a, \\\n   b, c", "K", true, {"a", "b", "c"}},
        LineCase{"ContinuationBeforeComment", "K = a, \\ ; more follows\n b", "K", true, {"a", "b"}},
        LineCase{"Substitution", "K = %Name%, x%%y, %Unknown%, %empty%", "K", true,
                 {"Value, with comma", "x%y", "%Unknown%", ""}},
        LineCase{"SubstitutionInKey", "%name% = v", "Value, with comma", true, {"v"}},
        LineCase{"LonePercentKept", "K = 50%", "K", true, {"50%"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InfFile, SectionsJoinAndAreFoundWithoutCase)
{
    // Mixes both line endings and repeats both section names in another case, so four headers have
    // to give two sections.
    InfFile file = parseOk(
        "; leading comment\n"
        "\n"
        "[Version]\r\n"
        "Signature = \"$Windows NT$\"\r\n"
        "[ My Section ]  ; trailing comment\n"
        "a = 1\n"
        "[version]\n"
        "Class = Ports\n"
        "[my section]\n"
        "b = 2\n");
    ASSERT_EQ(file.sections().size(), 2u);
    const InfSection *mine = file.section("MY SECTION");
    ASSERT_NE(mine, nullptr);
    // The second [my section] adds to the first, and its lines come after the ones already there.
    ASSERT_EQ(mine->lines.size(), 2u);
    EXPECT_EQ(mine->lines[1].key, "b");
    EXPECT_EQ(file.versionValue("class"), "Ports");
    EXPECT_TRUE(file.isWin4Style());
    EXPECT_EQ(file.findLine("My Section", "B")->fields[0], "2");
    // A missing key and a missing section both give nullptr; a caller cannot tell them apart by
    // the result.
    EXPECT_EQ(file.findLine("My Section", "c"), nullptr);
    EXPECT_EQ(file.findLine("Nothing", "a"), nullptr);
}

TEST(InfFile, FieldNumberingFollowsSetupApi)
{
    InfFile file = parseOk("[S]\nkey = one, two\nalone, more\n");
    const InfLine &keyed = file.section("S")->lines[0];
    // field() counts as SetupAPI does, with the key as field 0 and the values from 1, whereas the
    // fields vector holds only the values. So field(1) is fields[0].
    EXPECT_EQ(keyed.field(0), "key");
    EXPECT_EQ(keyed.field(1), "one");
    EXPECT_EQ(keyed.field(2), "two");
    EXPECT_FALSE(keyed.field(3).has_value());
    const InfLine &bare = file.section("S")->lines[1];
    // Without a key field 0 is absent, and the first value is still number 1, not 0.
    EXPECT_FALSE(bare.field(0).has_value());
    EXPECT_EQ(bare.field(1), "alone");
}

TEST(InfFile, StringsAreLiteralAndUnicodeFilesAreRead)
{
    // [Strings] values are not substituted again, so a value naming another
    // key cannot expand without bound.
    InfFile file = parseOk("[Strings]\nA = \"%B%%B%\"\nB = \"%A%%A%\"\n[S]\nK = %A%\n");
    EXPECT_EQ(file.stringValue("a"), "%B%%B%");
    EXPECT_EQ(file.findLine("S", "K")->fields[0], "%B%%B%");

    std::u16string text = u"[Strings]\r\nTQOptions = \"uninstallable\"\r\nJa = \"\u30c9\u30e9\u30a4\u30d0\"\r\n";
    // The bytes FF FE mark little-endian UTF-16, and the loop writes each unit low byte first:
    // U+30C9 becomes C9 30.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    InfFile unicode = parseOk(bytes);
    EXPECT_EQ(unicode.stringValue("TQOptions"), "uninstallable");
    EXPECT_EQ(unicode.stringValue("Ja"), "\u30c9\u30e9\u30a4\u30d0");
}

struct MalformedCase {
    const char *name;
    // A std::string and not a C string, because some of the texts contain NUL bytes.
    std::string text;
    InfErrorKind kind;
    // The line counts from 1. Encoding errors carry 0, as they concern the file's bytes and not a
    // line.
    unsigned line;
};

class InfMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(InfMalformed, IsRefusedWithItsLine)
{
    const MalformedCase &c = GetParam();
    InfError error;
    EXPECT_FALSE(InfFile::parse(c.text, &error).has_value());
    EXPECT_EQ(error.kind, c.kind) << describe(error.kind);
    EXPECT_EQ(error.line, c.line);
}

// Each text breaks one rule. LongAfterSubstitution has a short line, but %S%%S% grows to 3000 +
// 3000 = 6000 characters, so the length has to be checked after expansion as well. The three
// encoding cases pass their length because the plain constructor would stop at the first NUL.
// OddUnicode leaves five bytes after the mark, which is no whole number of units, and
// LoneSurrogate follows 0xD800 with an ordinary "[".
INSTANTIATE_TEST_SUITE_P(
    Cases, InfMalformed,
    ::testing::Values(
        MalformedCase{"LineBeforeSection", "; ok\nKey = 1\n", InfErrorKind::ExpectedSectionName, 2},
        MalformedCase{"UnclosedHeader", "[Version\nA=1\n", InfErrorKind::BadSectionNameLine, 1},
        MalformedCase{"TextAfterHeader", "[A] junk\n", InfErrorKind::BadSectionNameLine, 1},
        MalformedCase{"EmptyHeader", "[]\n", InfErrorKind::BadSectionNameLine, 1},
        MalformedCase{"LongSectionName", "[" + std::string(256, 'n') + "]\n", InfErrorKind::SectionNameTooLong, 1},
        MalformedCase{"UnterminatedQuote", "[A]\nok = 1\nK = \"open\n", InfErrorKind::UnterminatedQuote, 3},
        MalformedCase{"LongField", "[A]\nK = " + std::string(4096, 'x') + "\n", InfErrorKind::FieldTooLong, 2},
        MalformedCase{"LongAfterSubstitution",
                      "[Strings]\nS = \"" + std::string(3000, 's') + "\"\n[A]\nK = %S%%S%\n",
                      InfErrorKind::FieldTooLong, 4},
        MalformedCase{"TooManyFields", "[A]\nK = " + [] {
            // 1100 times "x," gives 1101 fields, since the trailing comma adds an empty one.
            std::string s;
            for (int i = 0; i < 1100; ++i) s += "x,";
            return s;
        }() + "\n", InfErrorKind::TooManyFields, 2},
        MalformedCase{"NulByte", std::string("[A]\nK = a\0b\n", 12), InfErrorKind::BadEncoding, 0},
        MalformedCase{"OddUnicode", std::string("\xFF\xFE[\0A\0]", 7), InfErrorKind::BadEncoding, 0},
        MalformedCase{"LoneSurrogate", std::string("\xFF\xFE\x00\xD8[\0", 6), InfErrorKind::BadEncoding, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InfFile, EndlessContinuationIsBounded)
{
    std::string text = "[A]\nK = ";
    // Each round adds five characters to one logical line, about 100,000 in all. The default file
    // limit must let the text of some 140,000 bytes through, or the error would be FileTooLarge.
    for (int i = 0; i < 20000; ++i) text += "abcd \\\n";
    InfError error;
    EXPECT_FALSE(InfFile::parse(text, &error).has_value());
    EXPECT_EQ(error.kind, InfErrorKind::LineTooLong);
    // The error names the line where the logical line began, not the one where the limit was
    // reached.
    EXPECT_EQ(error.line, 2u);
}

TEST(InfFile, OversizeFileIsRefused)
{
    InfLimits limits;
    limits.maxFileBytes = 64;
    InfError error;
    // 65 bytes against a limit of 64. The text is a single comment, so nothing but its size can be
    // the reason for the refusal.
    EXPECT_FALSE(InfFile::parse(std::string(65, ';'), &error, limits).has_value());
    EXPECT_EQ(error.kind, InfErrorKind::FileTooLarge);
}

TEST(InfFile, RandomTextNeverBreaksTheReader)
{
    // Seeded, so every run reads the same texts.
    std::mt19937 random(58);
    // Mostly characters that mean something to the reader, so that short texts reach many of its
    // branches. The "- 1" below leaves out the terminating NUL.
    const char alphabet[] = "[]=,;\"%\\ \t\r\nabcAB01\x1A";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 299, so the empty text can come up too. Plain % on mt19937 gives
        // the same numbers with every standard library, which the distribution classes do not
        // promise.
        std::size_t length = random() % 300;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
        InfError error;
        std::optional<InfFile> file = InfFile::parse(text, &error);
        // For a text that parses, the calls below only have to return; their results do not
        // matter. A refused text must give a reason.
        if (file) {
            (void)file->models(InfTarget{});
            (void)file->isWin4Style();
        } else {
            EXPECT_NE(error.kind, InfErrorKind::None);
        }
    }
}

namespace {

// Shared by the model tests, which mostly use the target amd64 6.1. That target takes
// [Models.NTamd64] and [Plain]; the 6.2 and 99 sections are too new for it, and [Models] has no
// decoration. [Models.NTx86] is named in the manufacturer line but has no section.
const char *kModelsInf =
    "[Version]\n"
    "Signature = \"$Windows NT$\"\n"
    "[Manufacturer]\n"
    "%Mfg% = Models, NTx86, NTamd64, NTamd64.6.2, NTamd64.99\n"
    "Other = Plain\n"
    "[Models]\n"
    "Undecorated = Undecorated_Install, USB\\VID_1111&PID_0001\n"
    "[Models.NTamd64]\n"
    "Generic = Generic_Install, USB\\VID_1111&PID_0001, USB\\Class_02\n"
    "Exact = Exact_Install, USB\\VID_1111&PID_0002&MI_00\n"
    "[Models.NTamd64.6.2]\n"
    "Newer = Newer_Install, USB\\VID_1111&PID_0003\n"
    "[Models.NTamd64.99]\n"
    "Future = Future_Install, USB\\VID_1111&PID_0004\n"
    "[Plain]\n"
    "PlainDevice = Plain_Install, USB\\VID_2222&PID_0001\n"
    "[Exact_Install]\n"
    "[Exact_Install.NT]\n"
    "[Exact_Install.NTamd64]\n"
    "[Generic_Install.NT]\n"
    "[Strings]\n"
    "Mfg = \"Maker\"\n";

}  // namespace

TEST(InfModels, DecorationsPickTheBestSectionForTheTarget)
{
    InfFile file = parseOk(kModelsInf);
    const InfSection *manufacturer = file.section("Manufacturer");
    ASSERT_NE(manufacturer, nullptr);
    const InfLine &line = manufacturer->lines[0];
    EXPECT_EQ(line.key, "Maker");
    // The highest version that is not above the target wins. For 6.1 both 6.2 and 99 are too new,
    // which leaves the section without a version; for 10.0 the 6.2 section is allowed and beats
    // it.
    EXPECT_EQ(file.modelsSectionFor(line, InfTarget{"amd64", 6, 1}), "Models.NTamd64");
    EXPECT_EQ(file.modelsSectionFor(line, InfTarget{"amd64", 10, 0}), "Models.NTamd64.6.2");
    // The name is built from the line's decorations alone: this INF has no section [Models.NTx86].
    EXPECT_EQ(file.modelsSectionFor(line, InfTarget{"x86", 6, 1}), "Models.NTx86");
    // A line with decorations does not fall back to the plain [Models] if none fits. The empty
    // name means that nothing is offered for this platform.
    EXPECT_EQ(file.modelsSectionFor(line, InfTarget{"arm64", 10, 0}), "");
    // A line without decorations names its section for every platform.
    EXPECT_EQ(file.modelsSectionFor(manufacturer->lines[1], InfTarget{"amd64", 6, 1}), "Plain");

    std::vector<InfModel> models = file.models(InfTarget{"amd64", 6, 1});
    // Two models from [Models.NTamd64] and one from [Plain], in the order of the manufacturer
    // lines.
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0].description, "Generic");
    // After the install section the first ID is the hardware ID; those behind it are compatible
    // IDs.
    EXPECT_EQ(models[0].compatibleIds, std::vector<std::string>{"USB\\Class_02"});
    EXPECT_EQ(models[2].installSection, "Plain_Install");
}

TEST(InfModels, InstallSectionDecorationOrder)
{
    InfFile file = parseOk(kModelsInf);
    InfTarget target{"amd64", 6, 1};
    // The architecture's section is tried before .NT, and .NT before the bare name. The result has
    // the spelling of the INF, not that of the caller.
    EXPECT_EQ(file.actualInstallSection("exact_install", target), "Exact_Install.NTamd64");
    EXPECT_EQ(file.actualInstallSection("Generic_Install", target), "Generic_Install.NT");
    // There is no section for x86, so .NT is next; it wins even though a bare [Exact_Install]
    // exists.
    EXPECT_EQ(file.actualInstallSection("Exact_Install", InfTarget{"x86", 6, 1}), "Exact_Install.NT");
    EXPECT_EQ(file.actualInstallSection("Missing", target), "");
}

struct MatchCase {
    const char *name;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    const char *description;  // empty: no match
    // Spelled as the device reports the ID, not as the INF writes it; the comparison ignores case.
    const char *matchingId;
    // Lower is better. The base is 0 if a hardware ID meets a model's hardware ID, 0x1000 if it
    // meets a model's compatible ID, and 0x2000 if a compatible ID meets a model's hardware ID. In
    // the hardware cases the second ID in the device's list gives 0x0100.
    unsigned rank;
};

class InfModelMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(InfModelMatching, RanksAsWindowsDoes)
{
    const MatchCase &c = GetParam();
    InfFile file = parseOk(kModelsInf);
    std::optional<InfModelMatch> match = file.findModel(c.hardwareIds, c.compatibleIds, InfTarget{"amd64", 6, 1});
    // An empty description marks a case that must find nothing, so the fields after it are not
    // looked at.
    if (std::string(c.description).empty()) {
        EXPECT_FALSE(match.has_value());
        return;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->model.description, c.description);
    EXPECT_EQ(match->matchingDeviceId, c.matchingId);
    EXPECT_EQ(match->rank, c.rank);
}

// In EarlierHardwareIdWins both IDs match, and Generic stands first in the INF, but Exact meets
// the device's first ID and has rank 0 against 0x0100. HardwareIdBeatsCompatible sets 0x0100
// against 0x2000. In UndecoratedSectionUnused the ID stands only in [Models.NTamd64.99], which a
// 6.1 target does not reach.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfModelMatching,
    ::testing::Values(
        MatchCase{"FirstHardwareId", {"USB\\VID_1111&PID_0001&REV_0100", "usb\\vid_1111&pid_0001"}, {}, "Generic",
                  "usb\\vid_1111&pid_0001", 0x0100},
        MatchCase{"EarlierHardwareIdWins",
                  {"USB\\Vid_1111&Pid_0002&Mi_00", "USB\\VID_1111&PID_0001"}, {}, "Exact", "USB\\Vid_1111&Pid_0002&Mi_00", 0},
        MatchCase{"HardwareIdBeatsCompatible", {"USB\\VID_9999", "USB\\VID_1111&PID_0001"}, {"USB\\VID_1111&PID_0002&MI_00"},
                  "Generic", "USB\\VID_1111&PID_0001", 0x0100},
        MatchCase{"DeviceHardwareIdOnModelCompatible", {"USB\\CLASS_02"}, {}, "Generic", "USB\\CLASS_02", 0x1000},
        MatchCase{"CompatibleIdOnly", {"USB\\VID_9999"}, {"USB\\VID_2222&PID_0001"}, "PlainDevice",
                  "USB\\VID_2222&PID_0001", 0x2000},
        MatchCase{"UndecoratedSectionUnused", {"USB\\VID_1111&PID_0004"}, {}, "", "", 0},
        MatchCase{"Nothing", {"USB\\VID_FFFF&PID_FFFF"}, {"USB\\Class_FF"}, "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The driver packages shipped with the product.
struct PackageCase {
    const char *file;
    const char *className;
    // Also the base name of the driver file: the test expects the service's binary to be this name
    // with ".sys".
    const char *service;
    std::vector<std::string> hardwareIds;
};

class ProductInf : public ::testing::TestWithParam<PackageCase> {};

TEST_P(ProductInf, IsAnInstallableWindowsPackage)
{
    const PackageCase &c = GetParam();
    InfError error;
    std::optional<InfFile> file = InfFile::load(std::string(TQ58_INF_DIR) + "/" + c.file, &error);
    ASSERT_TRUE(file.has_value()) << describe(error.kind) << " at line " << error.line;
    EXPECT_TRUE(file->isWin4Style());
    EXPECT_EQ(file->versionValue("Class"), c.className);
    EXPECT_FALSE(file->versionValue("ClassGuid").empty());
    EXPECT_EQ(file->versionValue("Provider"), "TQ");
    // DriverVer holds a date and then a version; value 2 is the version, which is easily left out.
    EXPECT_FALSE(file->versionValue("DriverVer", 2).empty());
    EXPECT_FALSE(file->versionValue("CatalogFile").empty());
    std::optional<std::string> options = file->stringValue("TQOptions");
    ASSERT_TRUE(options.has_value());
    EXPECT_NE(toLowerAscii(*options).find("uninstallable"), std::string::npos);

    InfTarget target{"amd64", 6, 1};
    for (const std::string &id : c.hardwareIds) {
        // A child reports its IDs in the form the bus driver's templates give.
        std::vector<std::string> hardwareIds{id + "&Rev_0100", id};
        std::optional<InfModelMatch> match = file->findModel(hardwareIds, {}, target);
        ASSERT_TRUE(match.has_value()) << id;
        // The match gives the undecorated name from the models line. The decorated section has to
        // exist, and its services section is named after it, as in Exact_Install.NTamd64.Services.
        std::string install = file->actualInstallSection(match->model.installSection, target);
        ASSERT_FALSE(install.empty());
        const InfLine *addService = file->findLine(install + ".Services", "AddService");
        ASSERT_NE(addService, nullptr);
        EXPECT_EQ(addService->field(1), c.service);
        // AddService lists the service name, its flags and then the section that describes the
        // service, so field 3 leads on to ServiceBinary.
        std::string serviceSection(*addService->field(3));
        const InfLine *binary = file->findLine(serviceSection, "ServiceBinary");
        ASSERT_NE(binary, nullptr);
        // %12% is not a key in [Strings] but the number of the system's drivers directory. The
        // reader leaves unknown names as they are, so it is still there in the field.
        EXPECT_EQ(binary->fields[0], std::string("%12%\\") + c.service + ".sys");
        // A driver file that is missing from this list could not be copied from the package.
        EXPECT_NE(file->findLine("SourceDisksFiles", std::string(c.service) + ".sys"), nullptr);
    }
    // The uninstaller reads only the undecorated models section, so 64-bit
    // packages keep one for it.
    const InfLine &manufacturer = file->section("Manufacturer")->lines.at(0);
    // Field 1 is the models name before any decorations, so this looks for the plain section
    // itself.
    EXPECT_NE(file->section(*manufacturer.field(1)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, ProductInf,
    ::testing::Values(
        PackageCase{"tq58bus.inf", "USB", "tq58bus", {"USB\\Vid_1b3c&Pid_0a25", "USB\\Vid_1b3c&Pid_c4a9"}},
        PackageCase{"tq58mdm.inf", "Ports", "tq58mdm",
                    {"USB\\Vid_1b3c&Pid_0a25&Mi_00", "USB\\Vid_1b3c&Pid_c4a9&Mi_00",
                     "USB\\Vid_1b3c&Pid_0a25&Mi_00&Link_00&Mode_01&Os_NT", "USB\\VID_05E9&PID_00C0",
                     "USB\\VID_10C4&PID_EA60"}},
        PackageCase{"tq58hsp.inf", "Ports", "tq58hsp", {"USB\\Vid_1b3c&Pid_0a25&Mi_02", "USB\\Vid_1b3c&Pid_c4a9&Mi_02"}},
        PackageCase{"tq58diag.inf", "Ports", "tq58diag", {"USB\\Vid_1b3c&Pid_0a25&Mi_04", "USB\\Vid_1b3c&Pid_c4a9&Mi_04"}}),
    [](const auto &info) {
        // The test name is the file name up to the dot, because gtest does not allow a dot in it.
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });
