// The one place where the program converts between Qt's Unicode text and the
// system code page (Windows-1252) in which the engine, faq.lst and exported
// pages hold their text.
//
// ToCodePage refuses (returns false and names the first offending character)
// any text with a character cp1252 cannot hold; nothing is ever replaced
// silently.  FromCodePage maps every byte; the five bytes cp1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same
// value, so any byte string survives a round trip.  The mapping itself is
// the engine's (engine/base/cp1252.h).
#pragma once

#include <QString>
#include <string>

namespace Quill {

bool ToCodePage(const QString& text, std::string& out, QChar* offending = nullptr);
// Throws std::runtime_error with a clear message when text cannot be held.
std::string ToCodePageOrThrow(const QString& text);
QString FromCodePage(const std::string& bytes);
// A message for an exception: the text in UTF-8, every character as it is
// (the program's messages are Unicode).
std::string MessageText(const QString& text);
// The text of an exception's message for the user: UTF-8 when the bytes
// are valid UTF-8 (the program's own messages, engine messages naming
// files), otherwise cp1252 (an engine message quoting table text).
QString ExceptionText(const char* what);

}  // namespace Quill
