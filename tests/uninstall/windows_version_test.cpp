// The Windows version code and the OS tokens.
#include "uninstall_fixture.h"

#include "windows_version.h"

#include <cstring>

namespace tq58::test {
namespace {

// Puts a simulated Windows in place through the fixture's settings, asks for its version code and
// compares the answer with a table. One suite lets the fixture pick the system for a code; another
// writes the raw version fields itself to reach the edges between systems. The token suite at the
// end needs no machine: it passes the version code in by hand and checks both the match flag and
// how far the text pointer moved.
class EveryVersionCode : public UninstallMachine, public ::testing::WithParamInterface<int> {};

TEST_P(EveryVersionCode, SystemOfTheTableGivesItsCode)
{
    useWindows(GetParam());
    EXPECT_EQ(GetWindowsVersionCode(), GetParam());
}

// Range leaves out its end, so codes 0 to 18 run.
INSTANTIATE_TEST_SUITE_P(Table, EveryVersionCode, ::testing::Range(0, 19));

struct VersionCase {
    const char *name;
    uint32_t platform, major, minor, build;
    const char *servicePack;
    uint16_t architecture;
    bool hasNativeSystemInfo;
    int code;
};

// GoogleTest finds this through argument-dependent lookup and shows the name in place of the
// struct's raw bytes.
void PrintTo(const VersionCase &versionCase, std::ostream *out) { *out << versionCase.name; }

class VersionRules : public UninstallMachine, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRules, Classify)
{
    const VersionCase &v = GetParam();
    // The whole system has to be described before the call below, since the code is worked out
    // from these settings.
    settings.version = sim::win32::WindowsVersion{v.platform, v.major, v.minor, v.build, v.servicePack};
    settings.nativeArchitecture = v.architecture;
    settings.hasNativeSystemInfo = v.hasNativeSystemInfo;
    EXPECT_EQ(GetWindowsVersionCode(), v.code);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, VersionRules,
    ::testing::Values(
        VersionCase{"Nt52Amd64", 2, 5, 2, 3790, "", 9, true, 10},
        VersionCase{"Nt52Arm64", 2, 5, 2, 3790, "", 12, true, 0},
        VersionCase{"Nt52WithoutNativeSystemInfo", 2, 5, 2, 3790, "", 9, false, 0},
        VersionCase{"Nt53", 2, 5, 3, 1, "", 9, true, 0}, VersionCase{"Nt61Arm", 2, 6, 1, 7601, "", 5, true, 0},
        VersionCase{"Nt62", 2, 6, 2, 9200, "", 9, true, 0}, VersionCase{"Nt63", 2, 6, 3, 9600, "", 9, true, 0},
        VersionCase{"Nt70", 2, 7, 0, 1, "", 9, true, 18}, VersionCase{"Nt100", 2, 10, 0, 19045, "", 9, true, 18},
        VersionCase{"Nt351", 2, 3, 51, 1057, "", 0, false, 6},
        VersionCase{"Win98SeEvenWithBuild3000", 1, 4, 10, 3000, " A", 0, false, 4},
        VersionCase{"Win410Build3000IsMe", 1, 4, 10, 3000, " C", 0, false, 5},
        VersionCase{"Win98", 1, 4, 10, 1998, "", 0, false, 3},
        VersionCase{"Win95B", 1, 4, 0, 1111, " B", 0, false, 2},
        VersionCase{"Win95C", 1, 4, 0, 1212, " C", 0, false, 2},
        VersionCase{"Win95A", 1, 4, 0, 950, " A", 0, false, 1},
        VersionCase{"Win9xOtherMinor", 1, 4, 20, 1, "", 0, false, 0},
        VersionCase{"Win9xOtherMajor", 1, 5, 0, 1, "", 0, false, 0},
        VersionCase{"Win32s", 0, 3, 10, 1, "", 0, false, 0}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

TEST_F(UninstallMachine, VersionQueryThatFailsGivesUnknown)
{
    settings.versionQueryFails = true;
    EXPECT_EQ(GetWindowsVersionCode(), WINDOWS_CODE_UNKNOWN);
}

TEST_F(UninstallMachine, NativeArchitectureComesFromTheSystemFolder)
{
    settings.nativeArchitecture = sim::win32::kArchitectureIa64;
    EXPECT_EQ(GetNativeProcessorArchitecture(), sim::win32::kArchitectureIa64);
    // The architecture setting still says Ia64 here, so 0xFFFF shows that the answer depends on
    // the native query being available.
    settings.hasNativeSystemInfo = false;
    EXPECT_EQ(GetNativeProcessorArchitecture(), 0xFFFF);
}

struct TokenCase {
    const char *text;
    WindowsVersionCode code;
    LONG match;
    size_t advance;
};

void PrintTo(const TokenCase &tokenCase, std::ostream *out) { *out << tokenCase.text << " on " << tokenCase.code; }

class OsTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(OsTokens, RecognisedTokenMovesBehindIt)
{
    const TokenCase &t = GetParam();
    // Starts at a value that is neither 0 nor 1, so a call that leaves the flag unwritten fails,
    // even for text it does not recognise.
    LONG match = 7;
    const char *behind = MatchOsToken(t.text, t.code, &match);
    EXPECT_EQ(match, t.match);
    EXPECT_EQ(static_cast<size_t>(behind - t.text), t.advance);
}

// A known token is stepped over whether or not it fits the system: "win98" on 4 gives match 0 but
// advance 5. Unknown text such as "winnt" gives 0 and 0. The longer token has to win: "win98se" on
// 3 must give 0 and 7, where a plain "win98" would give 1 and 5. Trailing text is left alone
// ("win98x" advances 5), and case does not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, OsTokens,
    ::testing::Values(TokenCase{"win98vers", 3, 1, 9}, TokenCase{"win98vers", 4, 1, 9},
                      TokenCase{"win98vers", 5, 0, 9}, TokenCase{"win98se", 4, 1, 7},
                      TokenCase{"win98se", 3, 0, 7}, TokenCase{"win98", 3, 1, 5}, TokenCase{"win98", 4, 0, 5},
                      TokenCase{"win98x", 3, 1, 5}, TokenCase{"winme", 5, 1, 5}, TokenCase{"winver4", 3, 1, 7},
                      TokenCase{"winver4", 5, 1, 7}, TokenCase{"winver4", 1, 0, 7}, TokenCase{"winver4", 2, 0, 7},
                      TokenCase{"win2k", 7, 1, 5}, TokenCase{"winxp", 8, 1, 5}, TokenCase{"winxp", 16, 0, 5},
                      TokenCase{"winserv2003", 9, 1, 11}, TokenCase{"winserv2003", 10, 0, 11},
                      TokenCase{"winserv2003", 11, 0, 11}, TokenCase{"winver5", 7, 1, 7},
                      TokenCase{"winver5", 17, 1, 7}, TokenCase{"winver5", 18, 0, 7},
                      TokenCase{"winver5", 6, 0, 7}, TokenCase{"winvista", 12, 1, 8},
                      TokenCase{"WinVista", 14, 1, 8}, TokenCase{"WINVISTA", 15, 0, 8},
                      TokenCase{"win7", 15, 1, 4}, TokenCase{"Win7", 16, 1, 4}, TokenCase{"win7", 17, 1, 4},
                      TokenCase{"win7", 13, 0, 4}, TokenCase{"winnt", 16, 0, 0}, TokenCase{"", 16, 0, 0},
                      TokenCase{"xp", 8, 0, 0}));

} // namespace
} // namespace tq58::test
