// The counted-string routines of the run-time library. Lengths are bytes;
// none of them reads past Length or writes past MaximumLength.
#include "kernel_api.h"

#include "kernel/wide_text.h"

namespace {

using tq58::sim::wide::compare;

// Fills, copies, joins, compares and frees counted strings, and converts between them and numbers.
// The copy and the two appends settle arguments and room first and then share appendBytes, which
// moves the bytes and sets the new Length. The comparisons and the number parser read through
// view, which turns a null string or buffer into empty text. Lengths are in bytes, so each step to
// or from characters goes through sizeof(WCHAR).
constexpr USHORT kMaxCountedBytes = 0xFFFE;

std::u16string_view view(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    // An odd Length is rounded down to whole characters.
    return std::u16string_view(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

std::size_t wideLength(PCWSTR text)
{
    std::size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Appends `bytes` bytes and a NUL when it fits; the caller checked room.
void appendBytes(PUNICODE_STRING destination, const void *source, USHORT bytes)
{
    auto *end = reinterpret_cast<char *>(destination->Buffer) + destination->Length;
    // memmove, because source and destination may share a buffer, as when a string is copied onto
    // itself.
    if (bytes != 0)
        memmove(end, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    // The NUL is a courtesy and not part of Length. With Length 4 it is written if MaximumLength
    // is 6 but left out if it is 4, so readers must go by Length.
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
}

int digitValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'Z')
        return c - L'A' + 10;
    // Larger than any base in use, so the caller's test against the base ends the number here.
    return 99;
}

} // namespace

NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (DestinationString == nullptr)
        return;
    // No copy is made: the string points at the caller's text, which must outlive it.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    std::size_t bytes = wideLength(SourceString) * sizeof(WCHAR);
    // Text too long for a USHORT is cut to 0xFFFC bytes, which leaves MaximumLength, two more for
    // the NUL, at 0xFFFE.
    if (bytes > kMaxCountedBytes - sizeof(WCHAR))
        bytes = kMaxCountedBytes - sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (DestinationString == nullptr)
        return;
    if (SourceString == nullptr || SourceString->Buffer == nullptr || DestinationString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // Copies what fits and reports nothing about the rest. The mask keeps whole characters: room
    // for 7 bytes takes 6.
    if (bytes > DestinationString->MaximumLength)
        bytes = static_cast<USHORT>(DestinationString->MaximumLength & ~1u);
    // Cleared so that appendBytes starts at the front of the buffer. The source length was read
    // before this, which matters when both arguments are the same string.
    DestinationString->Length = 0;
    appendBytes(DestinationString, SourceString->Buffer, bytes);
}

NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Destination == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Source == nullptr)
        return STATUS_SUCCESS;
    std::size_t bytes = wideLength(Source) * sizeof(WCHAR);
    // The sum is made in size_t, so it cannot wrap as a USHORT would. Room for a NUL is not
    // required: an exact fit succeeds without one, and a refusal leaves Destination unchanged.
    if (Destination->Length + bytes > Destination->MaximumLength ||
        (bytes != 0 && Destination->Buffer == nullptr))
        return STATUS_BUFFER_TOO_SMALL;
    appendBytes(Destination, Source, static_cast<USHORT>(bytes));
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Destination == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Source == nullptr || Source->Length == 0)
        return STATUS_SUCCESS;
    if (Source->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Destination->Length + static_cast<std::size_t>(Source->Length) > Destination->MaximumLength ||
        Destination->Buffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    appendBytes(Destination, Source->Buffer, Source->Length);
    return STATUS_SUCCESS;
}

NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive)
{
    auto a = view(String1);
    auto b = view(String2);
    // A null string equals an empty one, as view returns empty text for both.
    return a.size() == b.size() && compare(a, b, CaseInSensitive != FALSE) == 0;
}

NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive)
{
    return compare(view(String1), view(String2), CaseInSensitive != FALSE);
}

NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if ((Base != 2 && Base != 8 && Base != 10 && Base != 16) || String == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most room, 32 digits for a 32-bit value.
    WCHAR digits[33];
    int count = 0;
    // Digits come out lowest first and are reversed on copying: 26 in base 16 yields A, then 1,
    // and is stored as "1A" with Length 4. Testing at the end gives zero its one digit.
    do {
        ULONG d = Value % Base;
        digits[count++] = static_cast<WCHAR>(d < 10 ? L'0' + d : L'A' + (d - 10));
        Value /= Base;
    } while (Value != 0);
    // The digits and their terminator must fit; a string too small is left as it was.
    USHORT bytes = static_cast<USHORT>(count * sizeof(WCHAR));
    if (bytes + sizeof(WCHAR) > String->MaximumLength || String->Buffer == nullptr)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < count; ++i)
        String->Buffer[i] = digits[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = bytes;
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Value == nullptr || (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16))
        return STATUS_INVALID_PARAMETER;
    auto text = view(String);
    std::size_t i = 0;
    // Skips control characters as well as spaces. Text with nothing else in it is refused and
    // Value stays untouched.
    while (i < text.size() && text[i] <= u' ')
        ++i;
    if (i == text.size())
        return STATUS_INVALID_PARAMETER;
    bool negative = false;
    if (text[i] == u'-' || text[i] == u'+') {
        negative = text[i] == u'-';
        ++i;
    }
    if (Base == 0) {
        Base = 10;
        // A prefix counts only when Base is 0: "0x1F" then gives 31, while with Base 16 parsing
        // stops at the x and gives 0.
        if (i + 1 < text.size() && text[i] == u'0') {
            char16_t p = text[i + 1];
            if (p == u'x' || p == u'X')
                Base = 16;
            else if (p == u'o' || p == u'O')
                Base = 8;
            else if (p == u'b' || p == u'B')
                Base = 2;
            if (Base != 10)
                i += 2;
        }
    }
    ULONG result = 0;
    // Stops at the first character that is no digit of the base, so "12ab" in base 10 gives 12.
    // Having no digits at all is not an error and gives 0. Large numbers wrap around, and "-1"
    // gives 0xFFFFFFFF.
    for (; i < text.size(); ++i) {
        int d = digitValue(static_cast<WCHAR>(text[i]));
        if (d >= static_cast<int>(Base))
            break;
        result = result * Base + static_cast<ULONG>(d);
    }
    *Value = negative ? static_cast<ULONG>(0u - result) : result;
    return STATUS_SUCCESS;
}

NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString == nullptr)
        return;
    // The buffer must come from the pool, so a string set by RtlInitUnicodeString over the
    // caller's own text does not belong here. Clearing the fields afterwards makes a second call
    // on the same string harmless.
    if (UnicodeString->Buffer != nullptr)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
