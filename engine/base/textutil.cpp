/*
 * Implements the byte-wise text, path and file-listing routines declared in textutil.h. Most
 * routines build a new std::string from a string_view and convert between the header's 1-based,
 * 0-for-missing positions and the 0-based offsets of std::string_view. The path helpers share
 * TrimBlanks and the Strip helpers share RemoveChars. ListFiles splits its mask into a directory
 * and a pattern, walks the directory and filters names through MatchesMask, which folds only ASCII
 * letters through Fold.
 */
#include "engine/base/textutil.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Dbbase {

namespace {

// Only the space character is dropped; tabs and line ends stay, matching the header's meaning of
// "trimmed".
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Keeps each byte of s that does not occur in drop, in order; an empty drop returns s unchanged.
std::string RemoveChars(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (drop.find(ch) == std::string_view::npos) out.push_back(ch);
  return out;
}

// Folds A to Z onto a to z; bytes 128 and up pass through, so cp1252 accented letters compare
// exactly.
inline unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// "*" matches any run of bytes, "?" any one byte, everything else itself
// without regard to ASCII case.  Greedy with one backtrack point: linear in
// practice and never recursive.
bool MatchesMask(std::string_view name, std::string_view pattern) {
  // starP is the position of the last "*" seen and starN is where that star's match currently ends
  // in the name; npos means no star yet, so a mismatch fails at once.
  std::size_t n = 0, p = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string AllTrim(std::string_view s, char c) { return RightTrim(LeftTrim(s, c), c); }

std::string LeftTrim(std::string_view s, char c) {
  auto at = s.find_first_not_of(c);
  return at == std::string_view::npos ? std::string() : std::string(s.substr(at));
}

std::string RightTrim(std::string_view s, char c) {
  auto at = s.find_last_not_of(c);
  return at == std::string_view::npos ? std::string() : std::string(s.substr(0, at + 1));
}

std::string PadLeft(std::string_view s, std::int32_t length, char c) {
  std::string out;
  if (length > 0 && s.size() < static_cast<std::size_t>(length))
    out.assign(static_cast<std::size_t>(length) - s.size(), c);
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, std::int32_t length, char c) {
  std::string out(s);
  if (length > 0 && out.size() < static_cast<std::size_t>(length)) out.resize(static_cast<std::size_t>(length), c);
  return out;
}

std::string Replicate(std::string_view s, std::int32_t count) {
  std::string out;
  if (count <= 0 || s.empty()) return out;
  out.reserve(s.size() * static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.append(s);
  return out;
}

std::string GetLeft(std::string_view s, std::int32_t count) {
  if (count <= 0) return {};
  return std::string(s.substr(0, static_cast<std::size_t>(count)));
}

std::string GetRight(std::string_view s, std::int32_t count) {
  if (count <= 0) return {};
  std::size_t n = std::min(s.size(), static_cast<std::size_t>(count));
  return std::string(s.substr(s.size() - n));
}

std::string Substr(std::string_view s, std::int32_t start, std::int32_t count) {
  if (count <= 0) return {};
  // Position 1 maps to offset 0; substr itself stops at the end, so Substr("abc", 2, 9) gives
  // "bc".
  std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start) - 1;
  if (from >= s.size()) return {};
  return std::string(s.substr(from, static_cast<std::size_t>(count)));
}

std::int32_t At(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  auto at = s.find(sub);
  // Turns the 0-based find offset into a 1-based position, so At("b", "abc") is 2.
  return at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at) + 1;
}

std::int32_t Rat(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  auto at = s.rfind(sub);
  return at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at) + 1;
}

std::int32_t Occurs(char c, std::string_view s) {
  return static_cast<std::int32_t>(std::count(s.begin(), s.end(), c));
}

// A null pointer is handed back untouched; otherwise the zero terminator is moved left past the
// trailing blanks, writing into the caller's buffer.
char* TrimSpaces(char* text) {
  if (!text) return text;
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = '\0';
  return text;
}

std::string TrimSpaces(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  return RightTrim(text, ' ');
}

std::string StripSlash(std::string_view s) { return RemoveChars(s, "/"); }
std::string StripCRLFs(std::string_view s) { return RemoveChars(s, "\r\n"); }
std::string StripQuotes(std::string_view s) { return RemoveChars(s, "\"'"); }

std::string AddBS(std::string_view path) {
  std::string out(TrimBlanks(path));
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string AddFS(std::string_view path) { return AddBS(path); }

std::string RemoveBS(std::string_view path) {
  std::string out(TrimBlanks(path));
  // size > 1 keeps "/" itself, and "//" becomes "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string RemoveFS(std::string_view path) { return RemoveBS(path); }

std::string ExtractFileRoot(std::string_view name) {
  auto dot = name.find_last_of('.');
  auto slash = name.find_last_of('/');
  // A dot before the last slash belongs to a directory name, so the name is returned whole;
  // ".profile" with no slash becomes empty.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot));
}

bool ContainsDirectory(std::string_view path) { return path.empty() || path.find('/') != std::string_view::npos; }

bool IsAlpha(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= 129 && u <= 254);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAlphaNumeric(char c) { return IsAlpha(c) || IsDigit(c); }

void ListFiles(std::vector<std::string>& list, std::string_view mask) {
  namespace fs = std::filesystem;
  list.clear();
  auto slash = mask.find_last_of('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                   ? std::string("/")
                                                   : std::string(mask.substr(0, slash));
  std::string_view pattern = slash == std::string_view::npos ? mask : mask.substr(slash + 1);
  // A mask ending in "/" names no pattern and gives an empty list.
  if (pattern.empty()) return;
  if (pattern == "*.*") pattern = "*";  // the traditional "every file", dot or not

  // The error_code overloads keep the walk from throwing: a directory that cannot be opened leaves
  // the list empty, and an error during the walk ends the loop with the names gathered so far.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Directories are skipped, and so are entries whose type cannot be read.
    if (!it->is_regular_file(typeError)) continue;
    std::string name = it->path().filename().string();
    if (MatchesMask(name, pattern)) list.push_back(std::move(name));
  }
  // std::string compares chars as unsigned bytes, so upper-case names sort before lower-case ones.
  std::sort(list.begin(), list.end());
}

}  // namespace Dbbase
