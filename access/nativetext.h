// Text helpers of the data-access layer for programs that hold text in the
// system's two 8-bit code pages: the ANSI code page (Windows-1252, what
// every table here stores) and the OEM code page of the same language
// (code page 850, which DOS-era files of Western European text use).  The
// engine and the components use none of them; they are for callers.
//
// Conversion maps byte by byte through ICU's converters (tables built once).
// A character the target code page lacks is never dropped silently: it
// becomes '?' and the call answers false.
//
// Comparison follows the user's locale (the environment's, as the rest of
// the user's settings; ICU's collator, case-insensitive at secondary
// strength): negative, 0 or positive.  length 0 compares the whole texts,
// otherwise their first length bytes (a buffer form stops at a zero byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Dbcomps {

// ANSI text into native: at most maxLength bytes, then a zero (native holds
// maxLength + 1 bytes).  False when a character had no native form.
bool AnsiToNative(std::string_view ansi, char* native, std::size_t maxLength);
// length bytes from source to dest (the same buffer is allowed).
bool AnsiToNativeBuf(const char* source, char* dest, std::size_t length);
// Native zero-terminated text back into ANSI.
bool NativeToAnsi(const char* native, std::string& ansi);
bool NativeToAnsiBuf(const char* source, char* dest, std::size_t length);

int NativeCompareStr(std::string_view a, std::string_view b, std::size_t length);
int NativeCompareStrBuf(const char* a, const char* b, std::size_t length);
int NativeCompareText(std::string_view a, std::string_view b, std::size_t length);
int NativeCompareTextBuf(const char* a, const char* b, std::size_t length);

}  // namespace Dbcomps
