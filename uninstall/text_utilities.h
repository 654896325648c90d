// Bounded text helpers over fixed-size char buffers. Every routine keeps the
// buffer NUL-terminated; a routine that reports false has stored only what fit.
#pragma once

#include "user_api.h"

// Copies `Text` into `Buffer`; false (and a truncated copy) when it does not fit.
BOOL CopyText(char *Buffer, size_t BufferSize, const char *Text);
// Appends `Text` to the text in `Buffer`; false (and a truncated result) when
// it does not fit.
BOOL AppendText(char *Buffer, size_t BufferSize, const char *Text);
// Appends the decimal form of `Value`.
BOOL AppendDecimal(char *Buffer, size_t BufferSize, LONG Value);

char LowerAscii(char C);
// True when `Text` begins with `Prefix`, comparing ASCII letters without case.
BOOL StartsWithIgnoringCase(const char *Text, const char *Prefix);
// Whole texts equal, ASCII letters compared without case.
BOOL EqualsIgnoringCase(const char *A, const char *B);
// True when `Text` contains `Part`, ASCII letters compared without case.
BOOL ContainsIgnoringCase(const char *Text, const char *Part);
// Lower-cases the ASCII letters of `Text` in place.
void LowerText(char *Text);
// The last '\' of `Text`, or NULL.
const char *LastBackslash(const char *Text);
// Copies the parts into `Buffer`; false (and an empty buffer) when they do
// not fit, so that a cut path is never used.
BOOL JoinText3(char *Buffer, size_t BufferSize, const char *A, const char *B, const char *C);
