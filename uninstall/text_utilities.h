// Bounded text helpers over fixed-size char buffers. Every routine keeps the
// buffer NUL-terminated; a routine that reports false has stored only what fit.
#pragma once

#include "user_api.h"

// Copies `text` into `buffer`; false (and a truncated copy) when it does not fit.
BOOL CopyText(char *buffer, size_t bufferSize, const char *text);
// Appends `text` to the text in `buffer`; false (and a truncated result) when
// it does not fit.
BOOL AppendText(char *buffer, size_t bufferSize, const char *text);
// Appends the decimal form of `value`.
BOOL AppendDecimal(char *buffer, size_t bufferSize, LONG value);

char LowerAscii(char c);
// True when `text` begins with `prefix`, comparing ASCII letters without case.
BOOL StartsWithIgnoringCase(const char *text, const char *prefix);
// Whole texts equal, ASCII letters compared without case.
BOOL EqualsIgnoringCase(const char *a, const char *b);
// True when `text` contains `part`, ASCII letters compared without case.
BOOL ContainsIgnoringCase(const char *text, const char *part);
// Lower-cases the ASCII letters of `text` in place.
void LowerText(char *text);
// The last '\' of `text`, or NULL.
const char *LastBackslash(const char *text);
// Copies the parts into `buffer`; false (and an empty buffer) when they do
// not fit, so that a cut path is never used.
BOOL JoinText3(char *buffer, size_t bufferSize, const char *a, const char *b, const char *c);
