/*
 * Builds and compares NUL-terminated texts in buffers of fixed size. Copying, joining and number
 * output all end in AppendText, which cuts at the room left and returns FALSE, so a caller has to
 * check the result before relying on the text. Comparisons fold only the letters A to Z, whatever
 * the locale.
 */
#include "text_utilities.h"

BOOL CopyText(char *Buffer, size_t BufferSize, const char *Text)
{
    if (BufferSize == 0) {
        return FALSE;
    }
    Buffer[0] = '\0';
    return AppendText(Buffer, BufferSize, Text);
}

BOOL AppendText(char *Buffer, size_t BufferSize, const char *Text)
{
    if (BufferSize == 0) {
        return FALSE;
    }
    size_t used = strlen(Buffer);
    size_t length = strlen(Text);
    // Buffer must already hold a terminated text shorter than BufferSize, or this subtraction
    // wraps. With size 8 and "abc" the room is 4, so appending "defgh" stores "defg" and returns
    // FALSE.
    size_t room = BufferSize - 1 - used;
    size_t copied = length < room ? length : room;
    memcpy(Buffer + used, Text, copied);
    Buffer[used + copied] = '\0';
    return copied == length;
}

BOOL AppendDecimal(char *Buffer, size_t BufferSize, LONG Value)
{
    char digits[16];
    size_t count = 0;
    // Work on the magnitude as unsigned so the most negative value survives.
    ULONG magnitude = Value < 0 ? (ULONG)0 - (ULONG)Value : (ULONG)Value;
    // The digits come out lowest first and are reversed below. The test stands at the end so that
    // 0 still yields one digit.
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    char text[16];
    size_t length = 0;
    if (Value < 0) {
        text[length++] = '-';
    }
    while (count != 0) {
        text[length++] = digits[--count];
    }
    text[length] = '\0';
    return AppendText(Buffer, BufferSize, text);
}

char LowerAscii(char C)
{
    return (C >= 'A' && C <= 'Z') ? (char)(C - 'A' + 'a') : C;
}

BOOL StartsWithIgnoringCase(const char *Text, const char *Prefix)
{
    for (; *Prefix != '\0'; ++Text, ++Prefix) {
        if (*Text == '\0' || LowerAscii(*Text) != LowerAscii(*Prefix)) {
            return FALSE;
        }
    }
    // An empty prefix matches any text.
    return TRUE;
}

BOOL EqualsIgnoringCase(const char *A, const char *B)
{
    for (; *A != '\0' && *B != '\0'; ++A, ++B) {
        if (LowerAscii(*A) != LowerAscii(*B)) {
            return FALSE;
        }
    }
    // The loop stops at the end of the shorter text, so this is true only when both ended
    // together.
    return *A == *B;
}

BOOL ContainsIgnoringCase(const char *Text, const char *Part)
{
    for (; *Text != '\0'; ++Text) {
        if (StartsWithIgnoringCase(Text, Part)) {
            return TRUE;
        }
    }
    // Reached with an empty Part only when Text is empty as well.
    return Part[0] == '\0';
}

void LowerText(char *Text)
{
    for (; *Text != '\0'; ++Text) {
        *Text = LowerAscii(*Text);
    }
}

const char *LastBackslash(const char *Text)
{
    return strrchr(Text, '\\');
}

BOOL JoinText3(char *Buffer, size_t BufferSize, const char *A, const char *B, const char *C)
{
    if (CopyText(Buffer, BufferSize, A) && AppendText(Buffer, BufferSize, B) && AppendText(Buffer, BufferSize, C)) {
        return TRUE;
    }
    if (BufferSize != 0) {
        Buffer[0] = '\0';
    }
    return FALSE;
}
