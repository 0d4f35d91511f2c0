// Small text and path routines of the engine.
//
// Text is cp1252 bytes in std::string; every routine here works byte by byte
// and knows nothing of languages (no case mapping, no collation), so the
// results are the same under every language setting.  Results are not cut:
// a caller that stores one as a short string passes it through ShortString().
//
// Positions are counted from 1 and 0 means "not found", as in the engine's
// other text routines.  c is a single character (byte).
//
// Paths use "/" as the separator.  "Trimmed" means without leading and
// trailing blanks (the space character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Dbbase {

// s without its leading and trailing / leading / trailing runs of c.
std::string AllTrim(std::string_view s, char c = ' ');
std::string LeftTrim(std::string_view s, char c = ' ');
std::string RightTrim(std::string_view s, char c = ' ');

// s filled with c on the left / right up to length; a longer s is returned
// unchanged.
std::string PadLeft(std::string_view s, std::int32_t length, char c = ' ');
std::string PadRight(std::string_view s, std::int32_t length, char c = ' ');

// s repeated count times (empty for count <= 0).
std::string Replicate(std::string_view s, std::int32_t count);

// The first / last count bytes of s (all of s when it is shorter, empty for
// count <= 0).
std::string GetLeft(std::string_view s, std::int32_t count);
std::string GetRight(std::string_view s, std::int32_t count);
// count bytes of s from position start (1-based); a start below 1 counts
// from 1, the part beyond the end is dropped.
std::string Substr(std::string_view s, std::int32_t start, std::int32_t count);

// Position of the first / last occurrence of sub in s, 0 if none (and 0 for
// an empty sub).
std::int32_t At(std::string_view sub, std::string_view s);
std::int32_t Rat(std::string_view sub, std::string_view s);
// The number of occurrences of c in s.
std::int32_t Occurs(char c, std::string_view s);

// The zero-terminated text without trailing blanks, in place; a text of
// blanks only becomes empty.  Returns text.
char* TrimSpaces(char* text);
// The same on a string (stops at an embedded zero byte, like the text form).
std::string TrimSpaces(std::string_view text);

// s without any "/"; without any carriage return and line feed; without any
// double and single quote.
std::string StripSlash(std::string_view s);
std::string StripCRLFs(std::string_view s);
std::string StripQuotes(std::string_view s);

// The trimmed path with "/" appended unless it is empty or already ends with
// one.  AddFS is the same (both separators are "/" here).
std::string AddBS(std::string_view path);
std::string AddFS(std::string_view path);
// The trimmed path with one trailing "/" removed.  The root "/" stays as it
// is: removing its slash would turn it into the current directory.
std::string RemoveBS(std::string_view path);
std::string RemoveFS(std::string_view path);

// The name without its extension: without the part from the last "." that
// follows the last "/".  "/d.ir/faq.dat" -> "/d.ir/faq", "/d.ir/faq" unchanged.
std::string ExtractFileRoot(std::string_view name);

// True when the path is empty or holds a "/".
bool ContainsDirectory(std::string_view path);

// Letters: A to Z, a to z and the bytes 129 to 254.  Digits: 0 to 9.
bool IsAlpha(char c);
bool IsDigit(char c);
bool IsAlphaNumeric(char c);

// Replaces the contents of list with the names (without directory) of the
// regular files matching mask, a directory and a file-name pattern with "*"
// and "?" ("/data/*.dat"; no directory means the current one).  The pattern
// matches without regard to ASCII case, so "*.dat" also lists "FAQ.DAT";
// "*.*" lists every file, with or without a dot.
// Names come sorted by byte value; a missing or unreadable directory gives
// an empty list.
void ListFiles(std::vector<std::string>& list, std::string_view mask);

}  // namespace Dbbase
