#include "app/codepage.h"

#include <stdexcept>

namespace Quill {

namespace {

// cp1252 bytes 0x80..0x9F; 0 marks the five undefined bytes.
constexpr char16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t ByteToUnicode(unsigned char b) {
  if (b < 0x80 || b >= 0xA0) return b;
  char16_t u = kHigh[b - 0x80];
  return u ? u : b;
}

bool UnicodeToByte(char16_t u, unsigned char& b) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    b = static_cast<unsigned char>(u);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] ? kHigh[i] == u : (0x80 + i) == u) {
      b = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ToCodePage(const QString& text, std::string& out, QChar* offending) {
  out.clear();
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) {
    unsigned char b;
    if (!UnicodeToByte(c.unicode(), b)) {
      if (offending) *offending = c;
      return false;
    }
    out.push_back(static_cast<char>(b));
  }
  return true;
}

std::string ToCodePageOrThrow(const QString& text) {
  std::string out;
  QChar bad;
  if (!ToCodePage(text, out, &bad))
    throw std::runtime_error(
        QStringLiteral("The character \"%1\" (U+%2) cannot be stored: Quillmere keeps its text in the "
                       "Windows-1252 character set.")
            .arg(bad)
            .arg(QString::number(bad.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')))
            .toStdString());
  return out;
}

QString FromCodePage(const std::string& bytes) {
  QString s;
  s.reserve(static_cast<qsizetype>(bytes.size()));
  for (char c : bytes) s.append(QChar(ByteToUnicode(static_cast<unsigned char>(c))));
  return s;
}

}  // namespace Quill
