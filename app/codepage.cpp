/*
 * Wraps the engine's cp1252 mapping for Qt strings. ToCodePage and FromCodePage convert in each
 * direction, ToCodePageOrThrow turns a refusal into a message for the user, and ExceptionText
 * chooses how to decode an exception's bytes.
 */
#include "app/codepage.h"

#include <stdexcept>

#include "engine/base/cp1252.h"

namespace Quill {

bool ToCodePage(const QString& text, std::string& out, QChar* offending) {
  std::size_t bad = 0;
  std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  if (Dbbase::Utf16ToCp1252(units, out, &bad)) return true;
  if (offending) *offending = text.at(static_cast<qsizetype>(bad));
  return false;
}

std::string ToCodePageOrThrow(const QString& text) {
  std::string out;
  QChar bad;
  // The code point is padded to four hex digits, so Ω (0x3A9) reads U+03A9.
  if (!ToCodePage(text, out, &bad))
    throw std::runtime_error(MessageText(
        QStringLiteral("The character \"%1\" (U+%2) cannot be stored: Quillmere keeps its text in the "
                       "Windows-1252 character set.")
            .arg(bad)
            .arg(QString::number(bad.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')))));
  return out;
}

QString FromCodePage(const std::string& bytes) {
  std::u16string units = Dbbase::Cp1252ToUtf16(bytes);
  return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

std::string MessageText(const QString& text) { return text.toStdString(); }

QString ExceptionText(const char* what) {
  const QByteArray bytes(what ? what : "");
  const QString text = QString::fromUtf8(bytes);
  // Valid UTF-8 comes back unchanged after decoding and re-encoding. A lone byte 0xE9 becomes
  // U+FFFD, which re-encodes to other bytes, so that text is read as cp1252 é instead.
  if (text.toUtf8() == bytes) return text;
  return FromCodePage(bytes.toStdString());
}

}  // namespace Quill
