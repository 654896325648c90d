// The counted-string routines: lengths, bounds, conversions and comparison.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls the counted-string routines on strings built in local buffers and checks the returned
// status, the byte counts and the memory around the text. Lengths are in bytes and a character
// takes two, so this helper halves Length and reads exactly that many units, which also works on a
// full buffer with no terminator. Two parameterised suites cover the conversions to and from
// integers, one table row per case. The last test needs a simulated machine, because its string
// lives in pool memory.
std::u16string text(const UNICODE_STRING &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.Buffer), s.Length / 2);
}

TEST(RtlStrings, InitSetsLengthsFromTheText)
{
    UNICODE_STRING s;
    // Four characters give a Length of 8 bytes; MaximumLength also counts the two-byte terminator,
    // hence 10.
    RtlInitUnicodeString(&s, L"COM3");
    EXPECT_EQ(s.Length, 8u);
    EXPECT_EQ(s.MaximumLength, 10u);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0u);
    EXPECT_EQ(s.MaximumLength, 0u);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST(RtlStrings, CopyTruncatesToTheDestinationAndTerminatesWhenRoomRemains)
{
    WCHAR small[3];
    // Room for three characters and no terminator. The copy keeps "abc" and uses all 6 bytes.
    UNICODE_STRING destination{0, sizeof small, small};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, L"abcdef");
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(text(destination), u"abc");
    WCHAR large[10];
    // The buffer starts as 0xFFFF units, so the zero found at index 6 can only have been written
    // by the copy.
    memset(large, 0xFF, sizeof large);
    UNICODE_STRING roomy{0, sizeof large, large};
    RtlCopyUnicodeString(&roomy, &source);
    EXPECT_EQ(text(roomy), u"abcdef");
    EXPECT_EQ(large[6], 0);
    RtlCopyUnicodeString(&roomy, nullptr);
    EXPECT_EQ(roomy.Length, 0u);
}

TEST(RtlStrings, AppendRefusesToOverflowAndChangesNothing)
{
    WCHAR buffer[8];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    // The text needs 18 bytes and the buffer has 16. Length staying 0 shows that no part of it was
    // appended.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, L"\\Registry"), STATUS_BUFFER_TOO_SMALL); // 9 characters
    EXPECT_EQ(s.Length, 0u);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, L"abc"), STATUS_SUCCESS);
    UNICODE_STRING more;
    RtlInitUnicodeString(&more, L"defgh");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &more), STATUS_SUCCESS); // exactly full, no room for a NUL
    EXPECT_EQ(text(s), u"abcdefgh");
    EXPECT_EQ(RtlAppendUnicodeToString(&s, L"i"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &more), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text(s), u"abcdefgh");
    // A null source adds nothing, so it succeeds even though the string is full.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, nullptr), STATUS_SUCCESS);
}

TEST(RtlStrings, EqualAndCompare)
{
    UNICODE_STRING a, b, c;
    // The first two strings differ only in letter case and the third in its last digit, so the
    // case flag alone decides whether the first pair matches.
    RtlInitUnicodeString(&a, L"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003");
    RtlInitUnicodeString(&b, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003");
    RtlInitUnicodeString(&c, L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0004");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &c, TRUE));
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&b, &c, TRUE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&c, &a, TRUE), 0);
    // The copy shares a's buffer and only its count is shortened: 10 bytes cover "{4D36". With
    // equal beginnings, the shorter string sorts first.
    UNICODE_STRING prefix = a;
    prefix.Length = 10;
    EXPECT_LT(RtlCompareUnicodeString(&prefix, &a, FALSE), 0);
    EXPECT_FALSE(RtlEqualUnicodeString(&prefix, &a, TRUE));
}

struct ToIntegerCase {
    const wchar_t *input;
    ULONG base;
    NTSTATUS status;
    ULONG value;
};

class RtlStringToInteger : public ::testing::TestWithParam<ToIntegerCase> {};

TEST_P(RtlStringToInteger, Converts)
{
    const ToIntegerCase &c = GetParam();
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.input);
    // No row expects this value, so a conversion that reports success without storing a result
    // fails the comparison.
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(value, c.value);
    }
}

// Base 0 lets the prefix choose: "0x1F" is 31, "0o17" is 15, and "42" without a prefix is decimal.
// "+678abc" stops at the 'a' in base 10 but is read whole in base 16. A minus sign wraps within 32
// bits, so "-345" gives 4294966951. Text without digits succeeds with 0, whereas empty or blank
// text is an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, RtlStringToInteger,
    ::testing::Values(ToIntegerCase{L"123", 10, STATUS_SUCCESS, 123}, ToIntegerCase{L"-345", 10, STATUS_SUCCESS, 0u - 345u},
                      ToIntegerCase{L"xyz", 10, STATUS_SUCCESS, 0}, ToIntegerCase{L"+678abc", 10, STATUS_SUCCESS, 678},
                      ToIntegerCase{L"+678abc", 16, STATUS_SUCCESS, 0x678ABC},
                      ToIntegerCase{L"  16384", 10, STATUS_SUCCESS, 16384},
                      ToIntegerCase{L"0x1F", 0, STATUS_SUCCESS, 31}, ToIntegerCase{L"0o17", 0, STATUS_SUCCESS, 15},
                      ToIntegerCase{L"0b101", 0, STATUS_SUCCESS, 5}, ToIntegerCase{L"42", 0, STATUS_SUCCESS, 42},
                      ToIntegerCase{L"4294967295", 10, STATUS_SUCCESS, 4294967295u},
                      ToIntegerCase{L"", 10, STATUS_INVALID_PARAMETER, 0},
                      ToIntegerCase{L"   ", 10, STATUS_INVALID_PARAMETER, 0},
                      ToIntegerCase{L"12", 7, STATUS_INVALID_PARAMETER, 0}));

TEST(RtlStrings, StringToIntegerStopsAtTheCountedLength)
{
    // "16384" followed by a NUL inside the counted length, as a REG_SZ's data is.
    WCHAR data[] = {L'1', L'6', L'3', L'8', L'4', 0, L'9'};
    UNICODE_STRING s{sizeof data, sizeof data, data};
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 16384u);
    // Four bytes cover only "16", so the digits that follow in memory must not be read.
    s.Length = 4;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 16u);
}

struct ToStringCase {
    ULONG value;
    ULONG base;
    USHORT maximum;
    NTSTATUS status;
    const char16_t *text;
};

class RtlIntegerToString : public ::testing::TestWithParam<ToStringCase> {};

TEST_P(RtlIntegerToString, Converts)
{
    const ToStringCase &c = GetParam();
    // 80 bytes, more than the largest maximum in the table (64), so there is filled space behind
    // the limit in which a stray write would show.
    WCHAR buffer[40];
    memset(buffer, 0xFF, sizeof buffer);
    UNICODE_STRING s{0, c.maximum, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(text(s), c.text);
        EXPECT_EQ(buffer[s.Length / 2], 0) << "terminated";
    } else {
        EXPECT_EQ(s.Length, 0) << "a string too small is left as it was";
    }
    for (std::size_t i = c.maximum / 2; i < 40; ++i)
        ASSERT_EQ(buffer[i], static_cast<WCHAR>(0xFFFF)) << "written past MaximumLength";
}

// The terminator counts as needed room: "65535" takes 10 bytes plus 2, so 12 succeeds while 10 and
// 8 overflow. For the same reason a single digit does not fit in 2 bytes. Base 0 means decimal
// here, and base 3 is refused.
INSTANTIATE_TEST_SUITE_P(Table, RtlIntegerToString,
                         ::testing::Values(ToStringCase{65535, 10, 64, STATUS_SUCCESS, u"65535"},
                                           ToStringCase{0, 10, 64, STATUS_SUCCESS, u"0"},
                                           ToStringCase{4294967295u, 0, 64, STATUS_SUCCESS, u"4294967295"},
                                           ToStringCase{255, 16, 64, STATUS_SUCCESS, u"FF"},
                                           ToStringCase{5, 2, 64, STATUS_SUCCESS, u"101"},
                                           ToStringCase{8, 8, 64, STATUS_SUCCESS, u"10"},
                                           ToStringCase{65535, 10, 12, STATUS_SUCCESS, u"65535"},
                                           ToStringCase{65535, 10, 10, STATUS_BUFFER_OVERFLOW, u""},
                                           ToStringCase{65535, 10, 8, STATUS_BUFFER_OVERFLOW, u""},
                                           ToStringCase{7, 10, 2, STATUS_BUFFER_OVERFLOW, u""},
                                           ToStringCase{1, 3, 64, STATUS_INVALID_PARAMETER, u""}));

TEST(RtlStrings, FreeReleasesPoolStringsAndEmptiesTheString)
{
    tq58::sim::Machine machine{tq58::test::testMachineOptions()};
    UNICODE_STRING s;
    // The buffer has to come from the pool, because RtlFreeUnicodeString gives it back there.
    s.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 8, 0x74736554));
    s.Length = 0;
    s.MaximumLength = 8;
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0u);
    RtlFreeUnicodeString(&s); // an empty string is left alone
}

} // namespace
