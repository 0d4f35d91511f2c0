/*
 * Builds the lines of an FAQ export and writes them to disk. HtmlExportLines and TextExportLines
 * take the name as Qt text and the subjects as the table's cp1252 bytes, and capitalise them
 * through ExportUpperCase. They check the name against cp1252 before building any line.
 * JoinExportLines ends each returned line with CR LF, and WriteExportFile stores the result in one
 * piece.
 */
#include "app/faqexport.h"

#include <QLocale>
#include <QSaveFile>
#include <stdexcept>

#include "app/codepage.h"

namespace Quill {

namespace {

// Upper case of cp1252 text, back in cp1252.
std::string UpperBytes(const std::string& bytes) { return ToCodePageOrThrow(ExportUpperCase(FromCodePage(bytes))); }

}  // namespace

QString ExportUpperCase(const QString& text) {
  const QLocale locale;
  QString whole = locale.toUpper(text);
  std::string bytes;
  // The whole text is capitalised at once first; the per-character pass runs only when that result
  // holds a character cp1252 lacks.
  if (ToCodePage(whole, bytes)) return whole;
  // Some capital has no place in cp1252: map character by character and
  // keep those characters as they are.
  QString out;
  // This is only a size hint: a character's capital may be longer than the character itself.
  out.reserve(text.size());
  for (QChar c : text) {
    const QString upper = locale.toUpper(QString(c));
    // Each character falls back to itself alone, so one capital that cp1252 lacks does not stop
    // the rest of the text from being capitalised.
    out += ToCodePage(upper, bytes) ? upper : QString(c);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // cp1252 has one byte per character, so scanning bytes visits each character exactly once.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::vector<std::string> HtmlExportLines(const QString& name, const std::vector<TExportSubject>& subjects) {
  const std::string title = HtmlEscape(ToCodePageOrThrow(name));
  const std::string heading = HtmlEscape(ToCodePageOrThrow(ExportUpperCase(name)));
  std::vector<std::string> lines = {"<HTML>",
                                    "<HEAD>",
                                    kHtmlCharsetLine,
                                    "<TITLE>" + title + "</TITLE>",
                                    "</HEAD>",
                                    "<BODY>",
                                    "<A NAME=\"top\">",
                                    "<B>" + heading + "</B><P>",
                                    "<HR>"};
  // Each subject's capitals are built once and used both in the index and above its note, so the
  // link text and the heading always match.
  std::vector<std::string> upper;
  upper.reserve(subjects.size());
  for (const TExportSubject& s : subjects) upper.push_back(HtmlEscape(UpperBytes(s.subject)));
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    // Numbers start at 1 and also serve as anchor names: the third subject links with #3 to <A
    // NAME="3">.
    const std::string n = std::to_string(i + 1);
    lines.push_back("<B>" + n + ": <A HREF=\"#" + n + "\">" + upper[i] + "</A></B><BR>");
  }
  lines.push_back("<HR>");
  lines.push_back("<P>");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    lines.push_back("<A NAME=\"" + n + "\">");
    lines.push_back("<B>" + n + ": " + upper[i] + "<B> <A HREF=\"#top\">Top<A>");
    lines.push_back("<BLOCKQUOTE><PRE>");
    lines.push_back(HtmlEscape(subjects[i].note));
    lines.push_back("</PRE></BLOCKQUOTE>");
  }
  lines.push_back("</BODY>");
  lines.push_back("</HTML>");
  return lines;
}

std::vector<std::string> TextExportLines(const QString& name, const std::vector<TExportSubject>& subjects) {
  std::vector<std::string> lines = {ToCodePageOrThrow(ExportUpperCase(name)), ""};
  std::vector<std::string> headings;
  headings.reserve(subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i)
    headings.push_back(std::to_string(i + 1) + ": " + UpperBytes(subjects[i].subject));
  // The numbered headings are kept so that the second section repeats them exactly above each
  // note.
  lines.insert(lines.end(), headings.begin(), headings.end());
  lines.push_back("");
  lines.push_back("");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    lines.push_back(headings[i]);
    lines.push_back(subjects[i].note);
  }
  return lines;
}

std::string JoinExportLines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  // Each line costs its bytes plus two for CR LF. {"A", ""} gives 1+2+0+2 = 5 bytes, "A\r\n\r\n";
  // an empty list gives an empty string.
  for (const std::string& l : lines) size += l.size() + 2;
  std::string out;
  out.reserve(size);
  for (const std::string& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void WriteExportFile(const QString& path, const std::vector<std::string>& lines) {
  const std::string bytes = JoinExportLines(lines);
  // Written beside the file and renamed over it: a full disk or a failed
  // write leaves the old file rather than half a page.  Where no file can be
  // made beside it (a directory we may not write, a file we may), the file
  // is written in place.
  QSaveFile f(path);
  f.setDirectWriteFallback(true);
  // Commit runs only after every byte has been written; otherwise the QSaveFile is dropped without
  // being committed.
  const bool ok = f.open(QIODevice::WriteOnly) &&
                  f.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()) &&
                  f.commit();
  if (!ok)
    throw std::runtime_error(MessageText(QStringLiteral("Cannot create file %1. %2").arg(path, f.errorString())));
}

}  // namespace Quill
