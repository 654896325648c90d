// The ID routines beneath the children's ID queries: the template language,
// the descriptor hash, and the copy an ID query hands the Plug and Play
// manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "machine_fixture.h"

namespace tq58::test {
namespace {

// One row of the table: a template text, the variables it may use and what its expansion must
// give.
struct TemplateCase {
    const char *name;
    const char16_t *text;
    bool withLinkAndMode;
    NTSTATUS status;
    std::u16string output; // when it succeeds
};

// Builds a variable table by hand for each case, runs the expansion into a counted string and
// frees both again.
class TemplateExpansionTest : public MachineTest, public ::testing::WithParamInterface<TemplateCase> {
protected:
    void addVariable(IdVariableTable &table, PCWSTR name, PCWSTR value)
    {
        // Only the value is a copy that has to be freed later. RtlInitUnicodeString makes the name
        // point at the caller's literal, so the names are never freed.
        IdVariable &row = table.Rows[table.Count++];
        RtlInitUnicodeString(&row.Name, name);
        ASSERT_EQ(DuplicateCountedString(&row.Value, value), STATUS_SUCCESS);
    }
};

TEST_P(TemplateExpansionTest, ExpandsOrFails)
{
    const TemplateCase &c = GetParam();
    IdVariableTable table = {};
    addVariable(table, L"VID", L"1234");
    addVariable(table, L"PID", L"5678");
    // Without these two rows the table holds just VID and PID, so a template naming $LINK has
    // nothing to look up and must fail.
    if (c.withLinkAndMode) {
        addVariable(table, L"LINK", L"00");
        addVariable(table, L"MODE", L"01");
    }
    UNICODE_STRING output = {0, 0, nullptr};
    CountedStringSinkContext sink = {&output, STATUS_SUCCESS, 1, 0};
    NTSTATUS status = ExpandTemplateToString(&output, &table, reinterpret_cast<PCWSTR>(c.text), &sink);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(c.status)) {
        // Length counts bytes, hence the division. Building the text from pointer and length keeps
        // the NULs that a separator leaves inside it.
        std::u16string text(reinterpret_cast<const char16_t *>(output.Buffer), output.Length / sizeof(WCHAR));
        EXPECT_EQ(text, c.output);
        // The terminator stands just past Length and is not counted in it.
        EXPECT_EQ(output.Buffer[output.Length / sizeof(WCHAR)], L'\0');
    }
    FreeCountedString(&output);
    for (ULONG row = 0; row < table.Count; ++row) {
        FreeCountedString(&table.Rows[row].Value);
    }
}

// "$," yields a NUL, so "$VID$,$PID$,$," becomes 4 + 1 + 4 + 2 = 11 characters. The length is
// passed because a plain literal would stop at the first NUL, and the literal is split because
// "\05678" would be read as the octal escape \056 followed by "78".
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateExpansionTest,
    ::testing::Values(
        TemplateCase{"plain_variables", u"USB\\Vid_$VID&Pid_$PID", false, STATUS_SUCCESS, u"USB\\Vid_1234&Pid_5678"},
        TemplateCase{"doubled_dollar_is_one_dollar", u"a$$b", false, STATUS_SUCCESS, u"a$b"},
        TemplateCase{"separator_is_a_nul", u"$VID$,$PID$,$,", false, STATUS_SUCCESS,
                     std::u16string(u"1234\0"
                                    u"5678\0\0",
                                    11)},
        TemplateCase{"braced_name_before_a_letter", u"${VID}x", false, STATUS_SUCCESS, u"1234x"},
        TemplateCase{"plain_name_runs_into_the_letter", u"$VIDx", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"template_ending_inside_braces", u"${PID", false, STATUS_SUCCESS, u"5678"},
        TemplateCase{"dollar_at_the_end", u"abc$", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"dollar_before_punctuation", u"$-", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"empty_braced_name", u"${}", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"braced_name_ended_by_another_character", u"${VID-}", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"link_without_its_row", u"Link_$LINK", false, STATUS_UNSUCCESSFUL, u""},
        TemplateCase{"link_and_mode", u"Link_$LINK&Mode_$MODE", true, STATUS_SUCCESS, u"Link_00&Mode_01"},
        TemplateCase{"names_compare_case_sensitively", u"$vid", false, STATUS_UNSUCCESSFUL, u""},
        // An empty output has no room for its NUL: it fails.
        TemplateCase{"empty_template", u"", false, STATUS_UNSUCCESSFUL, u""}),
    [](const ::testing::TestParamInfo<TemplateCase> &info) { return std::string(info.param.name); });

// The reflected CRC-16 of polynomial 0xA001, for comparison.
uint16_t crc16Arc(const std::vector<uint8_t> &bytes, uint16_t crc)
{
    // Works bit by bit, lowest bit first, with no final inversion, so it shares no lookup table
    // with the routine under test.
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

TEST(IdHashCrc16Test, IsCrc16ArcButForTheLastHighNibbleEntry)
{
    // A replacement sample must also keep the high nibble of (crc ^ byte) away from 15 at each
    // step, for both start values below, or the two results part.
    std::vector<uint8_t> low = {0x12, 0x01, 0x00, 0x02, 0x3C, 0x1B, 0x25, 0x0A};
    EXPECT_EQ(IdHashCrc16(low.data(), ULONG(low.size()), 0), crc16Arc(low, 0));
    EXPECT_EQ(IdHashCrc16(low.data(), ULONG(low.size()), 0x1234), crc16Arc(low, 0x1234));
    // A byte that drives the high-nibble index to 15.
    std::vector<uint8_t> high = {0xF0};
    // From a zero start, 0xF0 picks low-nibble entry 0 (0x0000) and high-nibble entry 15 (0x4600).
    // The bitwise loop gives 0x4400 for the same byte.
    EXPECT_EQ(IdHashCrc16(high.data(), 1, 0), 0x4600 ^ 0x0000);
    EXPECT_NE(IdHashCrc16(high.data(), 1, 0), crc16Arc(high, 0));
    // A null buffer, even with a nonzero length, or a zero length hands back the start value
    // unchanged.
    EXPECT_EQ(IdHashCrc16(nullptr, 4, 0x55AA), 0x55AA);
    EXPECT_EQ(IdHashCrc16(high.data(), 0, 0x55AA), 0x55AA);
}

TEST(WideEqualsNoCaseTest, ComparesWholeStringsWithoutCase)
{
    EXPECT_TRUE(WideEqualsNoCase(L"Dummy", L"DUMMY"));
    // A shared prefix is not enough, and a null second string is unequal rather than an error.
    EXPECT_FALSE(WideEqualsNoCase(L"DUMMY1", L"DUMMY"));
    EXPECT_FALSE(WideEqualsNoCase(L"DUMMY", nullptr));
    PCWSTR same = L"x";
    EXPECT_TRUE(WideEqualsNoCase(same, same));
}

class CopyIdTest : public MachineTest {};

// An ID whose buffer ends without a NUL still reaches the manager as a list
// that ends with two.
TEST_F(CopyIdTest, CopyEndsWithTwoNulsWhateverTheStringHolds)
{
    WCHAR text[] = {L'A', L'B', L'C'};
    // Length and MaximumLength are both 6 bytes, which leaves no room for a terminator in the
    // source.
    UNICODE_STRING id = {sizeof(text), sizeof(text), text};
    IRP irp = {};
    ASSERT_EQ(CopyIdToIrp(nullptr, &irp, &id), STATUS_SUCCESS);
    const WCHAR *copy = reinterpret_cast<const WCHAR *>(irp.IoStatus.Information);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], L'A');
    EXPECT_EQ(copy[2], L'C');
    // Both NULs lie beyond the three source characters, so the copy has to be at least five
    // characters long.
    EXPECT_EQ(copy[3], L'\0');
    EXPECT_EQ(copy[4], L'\0');
    // The copy is a pool allocation owned by whoever receives the IRP's Information; here the test
    // frees it.
    ExFreePool(reinterpret_cast<PVOID>(irp.IoStatus.Information));

    // An empty ID is refused outright instead of becoming a list of nothing but NULs.
    UNICODE_STRING empty = {0, 0, nullptr};
    EXPECT_EQ(CopyIdToIrp(nullptr, &irp, &empty), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace tq58::test
