// FormatWide: the framework's wide-character printf engine. It walks the
// format once and hands every piece it produces to a sink, so that the same
// engine serves counted strings and the bus driver's ID templates.
#include "framework_internal.h"

namespace {

// The first five bits come from the flag characters and can be combined in any order. PRECISION
// records that a "." was seen, which tells a precision of 0 from none at all; WIDE records an "l".
#define FORMAT_FLAG_LEFT 0x01u
#define FORMAT_FLAG_ZERO 0x02u
#define FORMAT_FLAG_PLUS 0x04u
#define FORMAT_FLAG_SPACE 0x08u
#define FORMAT_FLAG_ALTERNATE 0x10u
#define FORMAT_FLAG_PRECISION 0x20u
#define FORMAT_FLAG_WIDE 0x40u

#define PAD_RUN 16
#define WIDEN_RUN 64
#define DIGIT_BUFFER 24 // 64 bits in octal need 22

const WCHAR NullText[] = L"{NULL}";
const WCHAR NoFloatsText[] = L"no floats yet";

// One conversion's output, in the pieces the flags order.
struct FormatPiece {
    // Holds a sign, a space, the octal "0" or the two characters of "0x". It is kept apart from
    // the digits so that zero padding can go between them.
    WCHAR Prefix[2];
    ULONG PrefixLength;
    // Zeros the precision asks for, sent directly before the digits.
    ULONG Zeros;
    const WCHAR *Wide;      // wide characters, sent in one call
    const UCHAR *Bytes;     // or narrow characters, widened in runs
    const UCHAR *Unaligned; // or wide characters at any alignment, sent one by one
    ULONG Length;           // characters of whichever is set
};

// Writes the digits of Value in Base right to left, ending at End; 0 gives
// no digits. Returns the first digit.
WCHAR *DigitsToBuffer(ULONG64 Value, ULONG Base, BOOLEAN Upper, WCHAR *End)
{
    // A Value of 0 leaves the loop unentered and returns End; the caller supplies the visible "0"
    // through Zeros. For 255 in base 16 the loop stores "f" twice, moving left, and returns the
    // address of "ff".
    const char *digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR *at = End;
    while (Value != 0) {
        ULONG digit;
        if (Base == 10) {
            digit = (ULONG)(Value % 10);
            Value /= 10;
        } else {
            // Any base but 10 is handled as a power of two: 16 shifts by 4, everything else by 3
            // as octal, and Base - 1 serves as the digit mask.
            ULONG shift = Base == 16 ? 4 : 3;
            digit = (ULONG)(Value & (Base - 1));
            Value >>= shift;
        }
        *--at = (WCHAR)digits[digit];
    }
    return at;
}

// The sink answers with the number of characters it took, or a negative value for failure. Count
// can be 0, and the sink must then answer 0, since FormatWideList treats any other answer to an
// empty run as an error.
LONG SendToSink(FormatSinkRoutine Sink, PVOID SinkContext, const WCHAR *Characters, ULONG Count)
{
    return Sink(SinkContext, Characters, Count);
}

// Sends Count copies of Pad, at most PAD_RUN at a time; a short take stops.
LONG PadOutput(FormatSinkRoutine Sink, PVOID SinkContext, WCHAR Pad, ULONG Count)
{
    // One filled run serves all chunks: a Count of 20 goes out as 16 and then 4. A Count of 0
    // never reaches the sink.
    WCHAR run[PAD_RUN];
    for (ULONG i = 0; i < PAD_RUN; ++i) {
        run[i] = Pad;
    }
    LONG total = 0;
    while (Count > 0) {
        ULONG chunk = Count < PAD_RUN ? Count : PAD_RUN;
        LONG taken = SendToSink(Sink, SinkContext, run, chunk);
        if (taken < 0 || (ULONG)taken != chunk) {
            return -1;
        }
        total += taken;
        Count -= chunk;
    }
    return total;
}

// Uses the first source that is set, in the order Wide, Bytes, Unaligned; with none set it sends
// nothing and returns 0. A short take from the sink is not an error here: the count taken so far
// is returned, while PadOutput returns -1 in that case.
LONG SendCharacters(FormatSinkRoutine Sink, PVOID SinkContext, const FormatPiece *Piece)
{
    if (Piece->Wide != NULL) {
        return SendToSink(Sink, SinkContext, Piece->Wide, Piece->Length);
    }
    LONG total = 0;
    if (Piece->Bytes != NULL) {
        WCHAR run[WIDEN_RUN];
        for (ULONG done = 0; done < Piece->Length;) {
            ULONG chunk = Piece->Length - done < WIDEN_RUN ? Piece->Length - done : WIDEN_RUN;
            for (ULONG i = 0; i < chunk; ++i) {
                // Each byte is zero-extended with no code page involved, so 0xE9 becomes 0x00E9.
                run[i] = (WCHAR)Piece->Bytes[done + i];
            }
            LONG taken = SendToSink(Sink, SinkContext, run, chunk);
            if (taken < 0) {
                return -1;
            }
            total += taken;
            if ((ULONG)taken != chunk) {
                break;
            }
            done += chunk;
        }
        return total;
    }
    if (Piece->Unaligned != NULL) {
        for (ULONG i = 0; i < Piece->Length; ++i) {
            // Built from two bytes, low byte first, so the text may start at an odd address
            // without a misaligned read.
            WCHAR character = (WCHAR)(Piece->Unaligned[2 * i] | (Piece->Unaligned[2 * i + 1] << 8));
            LONG taken = SendToSink(Sink, SinkContext, &character, 1);
            if (taken < 0) {
                return -1;
            }
            total += taken;
            if (taken != 1) {
                break;
            }
        }
    }
    return total;
}

// Adds a piece's result to the total; false once a piece failed.
BOOLEAN AddPiece(LONG *Total, LONG Result)
{
    // A failed piece leaves the total as it was; SendPiece then skips its remaining steps and
    // returns -1.
    if (Result < 0) {
        return FALSE;
    }
    *Total += Result;
    return TRUE;
}

// The order is space padding, prefix, zero padding, precision zeros, characters, trailing spaces.
// LEFT overrides ZERO, so only one of the three paddings is ever sent. For -42 with "%08d" the
// content is 3 and the padding 5, which gives "-0000042".
LONG SendPiece(FormatSinkRoutine Sink, PVOID SinkContext, const FormatPiece *Piece, ULONG Flags, LONG Width)
{
    ULONG content = Piece->PrefixLength + Piece->Zeros + Piece->Length;
    // The comparison comes before the subtraction because the values are unsigned: a width smaller
    // than the content would otherwise wrap to a huge padding.
    ULONG padding = Width >= 0 && (ULONG)Width >= content ? (ULONG)Width - content : 0;
    LONG total = 0;
    BOOLEAN ok = TRUE;
    if ((Flags & FORMAT_FLAG_LEFT) == 0 && (Flags & FORMAT_FLAG_ZERO) == 0) {
        ok = AddPiece(&total, PadOutput(Sink, SinkContext, L' ', padding));
    }
    if (ok && Piece->PrefixLength > 0) {
        ok = AddPiece(&total, SendToSink(Sink, SinkContext, Piece->Prefix, Piece->PrefixLength));
    }
    if (ok && (Flags & FORMAT_FLAG_LEFT) == 0 && (Flags & FORMAT_FLAG_ZERO) != 0) {
        ok = AddPiece(&total, PadOutput(Sink, SinkContext, L'0', padding));
    }
    if (ok) {
        ok = AddPiece(&total, PadOutput(Sink, SinkContext, L'0', Piece->Zeros));
    }
    if (ok) {
        ok = AddPiece(&total, SendCharacters(Sink, SinkContext, Piece));
    }
    if (ok && (Flags & FORMAT_FLAG_LEFT) != 0) {
        ok = AddPiece(&total, PadOutput(Sink, SinkContext, L' ', padding));
    }
    return ok ? total : -1;
}

// The bound is tested before the character is read, so text with a precision needs no terminator
// as long as Bound characters are readable. Without Bounded, Bound is ignored and the text must
// end in a zero.
ULONG NarrowLength(const UCHAR *Text, BOOLEAN Bounded, ULONG Bound)
{
    ULONG length = 0;
    while ((!Bounded || length < Bound) && Text[length] != 0) {
        ++length;
    }
    return length;
}

ULONG WideLength(const WCHAR *Text, BOOLEAN Bounded, ULONG Bound)
{
    ULONG length = 0;
    while ((!Bounded || length < Bound) && Text[length] != 0) {
        ++length;
    }
    return length;
}

// Length counts two-byte characters, and only a pair of zero bytes ends the text. A character such
// as 0x0100, whose low byte is zero, does not.
ULONG UnalignedLength(const UCHAR *Text, BOOLEAN Bounded, ULONG Bound)
{
    ULONG length = 0;
    while ((!Bounded || length < Bound) && (Text[2 * length] != 0 || Text[2 * length + 1] != 0)) {
        ++length;
    }
    return length;
}

// Applies the precision to an explicit 64-bit count: 9 with a precision of 5 gives 5. Without a
// precision, a count beyond 32 bits is held at 0xFFFFFFFF instead of being truncated to its low
// half.
ULONG CutToPrecision(ULONG64 Count, ULONG Flags, ULONG Precision)
{
    if ((Flags & FORMAT_FLAG_PRECISION) != 0 && Count > Precision) {
        return Precision;
    }
    return Count > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)Count;
}

VOID SetNullText(FormatPiece *Piece, ULONG Flags, ULONG Precision)
{
    Piece->Wide = NullText;
    // The -1 leaves out the terminator, so the full text is 6 characters; a precision of 3 cuts it
    // to "{NU".
    Piece->Length = CutToPrecision(sizeof(NullText) / sizeof(WCHAR) - 1, Flags, Precision);
}

VOID UpperCase(WCHAR *Characters, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i) {
        // Only a to z change; digits, signs and accented letters pass through unchanged.
        if (Characters[i] >= L'a' && Characters[i] <= L'z') {
            Characters[i] = (WCHAR)(Characters[i] - L'a' + L'A');
        }
    }
}

// Reads a "*" or a run of digits; a negative value counts as 0.
LONG ReadCount(const WCHAR **At, va_list *Arguments)
{
    LONG value = 0;
    if (**At == L'*') {
        // Takes an int from the shared list, so a "*" argument must stand before the value it
        // formats. A negative one ends up as 0 and does not switch to left alignment.
        value = va_arg(*Arguments, int);
        ++*At;
    } else {
        while (**At >= L'0' && **At <= L'9') {
            value = value * 10 + (LONG)(**At - L'0');
            ++*At;
        }
    }
    return value < 0 ? 0 : value;
}

// Each round sends the literal run up to the next "%", then parses flags, width, precision, "l"
// and the conversion letter, in that order. Arguments is a pointer so that what ReadCount consumes
// is also consumed here. The result is the number of characters the sink took, or -1; characters
// already sent before a failure stay with the sink.
LONG FormatWideList(FormatSinkRoutine Sink, PVOID SinkContext, PCWSTR Format, va_list *Arguments)
{
    LONG total = 0;
    const WCHAR *at = Format;
    for (;;) {
        const WCHAR *run = at;
        while (*at != L'\0' && *at != L'%') {
            ++at;
        }
        ULONG runLength = (ULONG)(at - run);
        // Also called for an empty run, as between the two conversions of "%d%d".
        LONG taken = SendToSink(Sink, SinkContext, run, runLength);
        if (taken < 0 || (ULONG)taken != runLength) {
            return -1;
        }
        total += taken;
        if (*at == L'\0') {
            return total;
        }
        ++at; // the "%"

        ULONG flags = 0;
        // A leading "0" is always taken here as a flag, so "%08d" reads as ZERO with width 8.
        for (;; ++at) {
            if (*at == L'-') {
                flags |= FORMAT_FLAG_LEFT;
            } else if (*at == L'0') {
                flags |= FORMAT_FLAG_ZERO;
            } else if (*at == L'+') {
                flags |= FORMAT_FLAG_PLUS;
            } else if (*at == L' ') {
                flags |= FORMAT_FLAG_SPACE;
            } else if (*at == L'#') {
                flags |= FORMAT_FLAG_ALTERNATE;
            } else {
                break;
            }
        }
        LONG width = ReadCount(&at, Arguments);
        ULONG precision = 0;
        if (*at == L'.') {
            ++at;
            flags |= FORMAT_FLAG_PRECISION;
            // A "." with no digits after it means precision 0.
            precision = (ULONG)ReadCount(&at, Arguments);
        }
        // Only s and b look at this flag. The number conversions always read 32 bits, which suits
        // "%ld" because a Windows long has the size of an int.
        if (*at == L'l') {
            flags |= FORMAT_FLAG_WIDE;
            ++at;
        }
        WCHAR conversion = *at;
        // A format that ends inside a conversion fails here, before the step that would move past
        // its terminator.
        if (conversion == L'\0') {
            return -1;
        }
        ++at;

        // Zeroing clears the prefix, the zeros and all three sources, so each case sets only what
        // it needs.
        FormatPiece piece = {};
        // The piece only points at its characters, so digits, single and upper must all stay alive
        // until SendPiece returns.
        WCHAR digits[DIGIT_BUFFER];
        WCHAR *digitsEnd = digits + DIGIT_BUFFER;
        BOOLEAN number = FALSE;
        ULONG64 value = 0;
        ULONG base = 10;
        WCHAR single[2] = {0, 0};

        switch (conversion) {
        case L'd': {
            LONG signedValue = va_arg(*Arguments, int);
            if (signedValue < 0) {
                piece.Prefix[0] = L'-';
                piece.PrefixLength = 1;
                // Widening before negating keeps the lowest int correct: -2147483648 becomes
                // 2147483648, which 32 signed bits cannot hold.
                value = (ULONG64)(0 - (ULONG64)(LONG64)signedValue);
            } else {
                value = (ULONG64)signedValue;
                // "+" wins when both "+" and a space are given.
                if ((flags & FORMAT_FLAG_PLUS) != 0) {
                    piece.Prefix[0] = L'+';
                    piece.PrefixLength = 1;
                } else if ((flags & FORMAT_FLAG_SPACE) != 0) {
                    piece.Prefix[0] = L' ';
                    piece.PrefixLength = 1;
                }
            }
            number = TRUE;
            break;
        }
        case L'u':
            value = va_arg(*Arguments, unsigned int);
            number = TRUE;
            break;
        case L'o':
            value = va_arg(*Arguments, unsigned int);
            base = 8;
            if ((flags & FORMAT_FLAG_ALTERNATE) != 0) {
                piece.Prefix[0] = L'0';
                piece.PrefixLength = 1;
            }
            number = TRUE;
            break;
        case L'x':
        case L'X':
        case L'p':
            // A pointer is read at its full width, the other two as 32 bits.
            value = conversion == L'p' ? (ULONG64)(ULONG_PTR)va_arg(*Arguments, void *)
                                       : (ULONG64)va_arg(*Arguments, unsigned int);
            base = 16;
            if ((flags & FORMAT_FLAG_ALTERNATE) != 0) {
                piece.Prefix[0] = L'0';
                piece.Prefix[1] = conversion == L'x' ? L'x' : L'X';
                piece.PrefixLength = 2;
            }
            number = TRUE;
            break;
        case L'c':
            // The mask undoes sign extension: a char of 0xE9 that arrives as the int -23 becomes
            // 0xE9 again.
            single[0] = (WCHAR)(va_arg(*Arguments, int) & 0xFF);
            piece.Wide = single;
            piece.Length = 1;
            break;
        case L'C':
            single[0] = (WCHAR)(va_arg(*Arguments, int) & 0xFFFF);
            piece.Wide = single;
            piece.Length = 1;
            break;
        case L's':
        case L'b': {
            const VOID *text = va_arg(*Arguments, const VOID *);
            ULONG64 count = 0;
            BOOLEAN counted = conversion == L'b';
            if (counted) {
                // The count follows the pointer as a 64-bit argument and is in characters, not
                // bytes. It is read before the null test so that a null text still consumes both
                // arguments and later conversions stay in step.
                count = va_arg(*Arguments, ULONG64);
            }
            BOOLEAN bounded = (flags & FORMAT_FLAG_PRECISION) != 0;
            if (text == NULL) {
                SetNullText(&piece, flags, precision);
            } else if ((flags & FORMAT_FLAG_WIDE) != 0) {
                piece.Wide = (const WCHAR *)text;
                // A counted text is not searched for a terminator, so embedded zeros are sent too.
                // The uncounted form stops at the first zero or at the precision.
                piece.Length =
                    counted ? CutToPrecision(count, flags, precision) : WideLength(piece.Wide, bounded, precision);
            } else {
                piece.Bytes = (const UCHAR *)text;
                piece.Length =
                    counted ? CutToPrecision(count, flags, precision) : NarrowLength(piece.Bytes, bounded, precision);
            }
            break;
        }
        case L'S':
        case L'B': {
            const UCHAR *text = va_arg(*Arguments, const UCHAR *);
            ULONG64 count = 0;
            if (conversion == L'B') {
                count = va_arg(*Arguments, ULONG64);
            }
            if (text == NULL) {
                SetNullText(&piece, flags, precision);
            } else {
                // Counts and precision are in characters here as well, each two bytes of the
                // source.
                piece.Unaligned = text;
                piece.Length = conversion == L'B'
                                   ? CutToPrecision(count, flags, precision)
                                   : UnalignedLength(text, (flags & FORMAT_FLAG_PRECISION) != 0, precision);
            }
            break;
        }
        case L'e':
        case L'f':
        case L'g':
        case L'E':
        case L'G':
            piece.Wide = NoFloatsText;
            piece.Length = sizeof(NoFloatsText) / sizeof(WCHAR) - 1;
            break;
        case L'%':
            // Sent as an ordinary piece, so a width pads it like any other.
            single[0] = L'%';
            piece.Wide = single;
            piece.Length = 1;
            break;
        case L':': {
            PCWSTR nested = va_arg(*Arguments, PCWSTR);
            va_list *nestedArguments = va_arg(*Arguments, va_list *);
            if (nested == NULL || nestedArguments == NULL) {
                return -1;
            }
            va_list copy;
            // The nested format works on a copy, so the caller's list is not advanced and can be
            // used again.
            va_copy(copy, *nestedArguments);
            // The nested output goes straight to the same sink. The flags, width and precision of
            // the outer conversion have no effect, because the continue below skips SendPiece.
            LONG produced = FormatWideList(Sink, SinkContext, nested, &copy);
            va_end(copy);
            if (produced < 0) {
                return -1;
            }
            total += produced;
            continue;
        }
        default:
            // An unknown letter is echoed with its "%" and consumes no argument: "%y" prints as
            // "%y".
            single[0] = L'%';
            single[1] = conversion;
            piece.Wide = single;
            piece.Length = 2;
            break;
        }

        WCHAR upper[DIGIT_BUFFER]; // holds digits, one or two characters, or the float text
        if (number) {
            // Digits are always made in lower case; for X the step below turns them into capitals.
            WCHAR *first = DigitsToBuffer(value, base, FALSE, digitsEnd);
            piece.Wide = first;
            piece.Length = (ULONG)(digitsEnd - first);
            // Without a precision at least one digit is wanted, so 0 has no digits and one zero
            // and prints "0", while "%.0d" of 0 prints no digit. For 42 with "%.5u" there are 2
            // digits and 3 zeros: "00042".
            ULONG wanted = (flags & FORMAT_FLAG_PRECISION) != 0 ? precision : 1;
            piece.Zeros = wanted > piece.Length ? wanted - piece.Length : 0;
        }
        // An upper-case conversion upper-cases what it produced (not the
        // prefix); S and B give their characters as they stand.
        BOOLEAN upperConversion = conversion >= L'A' && conversion <= L'Z' && conversion != L'S' && conversion != L'B';
        // Works on a copy because the source may be the constant NoFloatsText. For 255 with "%X"
        // the digits "ff" become "FF"; the prefix was chosen earlier and is not touched.
        if (upperConversion && piece.Wide != NULL && piece.Length <= sizeof(upper) / sizeof(WCHAR)) {
            RtlCopyMemory(upper, piece.Wide, piece.Length * sizeof(WCHAR));
            UpperCase(upper, piece.Length);
            piece.Wide = upper;
        }
        LONG produced = SendPiece(Sink, SinkContext, &piece, flags, width);
        if (produced < 0) {
            return -1;
        }
        total += produced;
    }
}

} // namespace

LONG FormatWide(FormatSinkRoutine Sink, PVOID SinkContext, PCWSTR Format, va_list Arguments)
{
    if (Sink == NULL || Format == NULL) {
        return -1;
    }
    va_list arguments;
    // The copy gives FormatWideList a list object whose address it can take and advance, and it
    // needs its own va_end on the way out.
    va_copy(arguments, Arguments);
    LONG total = FormatWideList(Sink, SinkContext, Format, &arguments);
    va_end(arguments);
    return total;
}
