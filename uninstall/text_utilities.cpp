#include "text_utilities.h"

BOOL CopyText(char *buffer, size_t bufferSize, const char *text)
{
    if (bufferSize == 0)
        return FALSE;
    buffer[0] = '\0';
    return AppendText(buffer, bufferSize, text);
}

BOOL AppendText(char *buffer, size_t bufferSize, const char *text)
{
    if (bufferSize == 0)
        return FALSE;
    size_t used = strlen(buffer);
    size_t length = strlen(text);
    size_t room = bufferSize - 1 - used;
    size_t copied = length < room ? length : room;
    memcpy(buffer + used, text, copied);
    buffer[used + copied] = '\0';
    return copied == length;
}

BOOL AppendDecimal(char *buffer, size_t bufferSize, LONG value)
{
    char digits[16];
    size_t count = 0;
    // Work on the magnitude as unsigned so the most negative value survives.
    ULONG magnitude = value < 0 ? (ULONG)0 - (ULONG)value : (ULONG)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    char text[16];
    size_t length = 0;
    if (value < 0)
        text[length++] = '-';
    while (count != 0)
        text[length++] = digits[--count];
    text[length] = '\0';
    return AppendText(buffer, bufferSize, text);
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

BOOL StartsWithIgnoringCase(const char *text, const char *prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || LowerAscii(*text) != LowerAscii(*prefix))
            return FALSE;
    }
    return TRUE;
}

BOOL EqualsIgnoringCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b))
            return FALSE;
    }
    return *a == *b;
}

BOOL ContainsIgnoringCase(const char *text, const char *part)
{
    for (; *text != '\0'; ++text) {
        if (StartsWithIgnoringCase(text, part))
            return TRUE;
    }
    return part[0] == '\0';
}

void LowerText(char *text)
{
    for (; *text != '\0'; ++text)
        *text = LowerAscii(*text);
}

const char *LastBackslash(const char *text)
{
    return strrchr(text, '\\');
}

BOOL JoinText3(char *buffer, size_t bufferSize, const char *a, const char *b, const char *c)
{
    if (CopyText(buffer, bufferSize, a) && AppendText(buffer, bufferSize, b) && AppendText(buffer, bufferSize, c))
        return TRUE;
    if (bufferSize != 0)
        buffer[0] = '\0';
    return FALSE;
}
