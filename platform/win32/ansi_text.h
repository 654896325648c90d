// Conversions between the machine's ANSI code page (932) and the UTF-16 that
// the registry and the kernel keep, and to UTF-8 for the console and tests.
#pragma once

#include <string>
#include <string_view>

namespace tq58::sim::win32 {

// Bytes that are no valid code page 932 text become replacement
// characters (U+FFFD) rather than being dropped.
std::u16string ansiToWide(std::string_view ansi);
// Characters that code page 932 cannot hold become '?', as WideCharToMultiByte does.
std::string wideToAnsi(std::u16string_view wide);
std::string ansiToUtf8(std::string_view ansi);
std::string utf8ToAnsi(std::string_view utf8);

} // namespace tq58::sim::win32
