/*
 * Reads and writes faq.lst. ParseFaqList splits cp1252 bytes into names and FormatFaqList joins
 * names back into bytes. ReadFaqList and WriteFaqList move those bytes to and from the file
 * through QFile and QSaveFile.
 */
#include "app/faqlist.h"

#include <QFile>
#include <QSaveFile>
#include <stdexcept>

#include "app/codepage.h"

namespace Quill {

QStringList ParseFaqList(const std::string& bytes) {
  QStringList names;
  std::string line;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    char c = bytes[i];
    if (c == '\r' || c == '\n') {
      names.append(FromCodePage(line));
      line.clear();
      // A CR followed by an LF counts as one line end, so "a\r\r\nb" gives "a", "", "b".
      if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
    ++i;
  }
  // A file ending in CR LF adds no empty name here; only text left over after the last line end
  // becomes a name.
  if (!line.empty()) names.append(FromCodePage(line));
  return names;
}

std::string FormatFaqList(const QStringList& names) {
  std::string out;
  for (const QString& name : names) {
    out += ToCodePageOrThrow(name);
    out += "\r\n";
  }
  return out;
}

QStringList ReadFaqList(const QString& path) {
  QFile f(path);
  if (!f.exists()) return {};
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()).toStdString());
  QByteArray data = f.readAll();
  return ParseFaqList(std::string(data.constData(), static_cast<std::size_t>(data.size())));
}

void WriteFaqList(const QString& path, const QStringList& names) {
  // The names are converted before the file is opened, so a name cp1252 cannot hold throws while
  // faq.lst is still untouched.
  std::string bytes = FormatFaqList(names);
  QSaveFile f(path);
  bool ok = f.open(QIODevice::WriteOnly) &&
            f.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
  if (!ok || !f.commit())
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()).toStdString());
}

}  // namespace Quill
