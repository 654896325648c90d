// Helpers for the 16-bit wide text that the simulated kernel and its users
// keep as std::u16string: conversion from WCHAR buffers and to and from UTF-8
// (files and test text), and the case folding that the registry, the object
// namespace and the Rtl string routines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq58::sim::wide {

// Upper-case form of one UTF-16 code unit, as the kernel compares names: the
// ASCII and Latin-1 letters, Greek and Cyrillic basic letters; others unchanged.
char16_t upcase(char16_t c);

// Text with every code unit upcased; two names are equal ignoring case when
// their folded forms are equal, and folded forms sort names stably.
std::u16string fold(std::u16string_view text);

bool equalIgnoringCase(std::u16string_view a, std::u16string_view b);

// Compares like RtlCompareUnicodeString: <0, 0 or >0.
int compare(std::u16string_view a, std::u16string_view b, bool ignoreCase);

// A NUL-terminated wide string (null gives empty text).
std::u16string fromWide(const wchar_t *text);
// `bytes` bytes of wide text (an odd last byte is dropped).
std::u16string fromWide(const wchar_t *text, std::size_t bytes);

// UTF-8 <-> UTF-16. Malformed UTF-8 becomes U+FFFD; unpaired surrogates
// are written as the three-byte form of their code unit.
std::u16string fromUtf8(std::string_view text);
std::string toUtf8(std::u16string_view text);

// Appends text as the little-endian UTF-16 bytes a registry value holds.
void appendUtf16(std::vector<std::uint8_t> &bytes, std::u16string_view text);

} // namespace tq58::sim::wide
