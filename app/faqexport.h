// Export of one FAQ as an HTML page or a text file.
//
// The lines are built in memory from the FAQ's name and its subjects in
// table order, then written in one piece, every line followed by CR LF (the
// last one included), in cp1252.  Subjects are numbered from 1.  "Upper
// case" is the user's locale's capitals of the whole text; a character whose
// capital cp1252 cannot hold (the micro sign's is Greek) stays as it is.
//
// HTML page:
//   <HTML> / <HEAD> / the code page (kHtmlCharsetLine) / <TITLE>name</TITLE>
//   </HEAD> / <BODY> / <A NAME="top">
//   <B>NAME</B><P> / <HR>
//   per subject: <B>n: <A HREF="#n">SUBJECT</A></B><BR>
//   <HR> / <P>
//   per subject: <A NAME="n"> / <B>n: SUBJECT<B> <A HREF="#top">Top<A>
//                <BLOCKQUOTE><PRE> / the note as stored / </PRE></BLOCKQUOTE>
//   </BODY> / </HTML>
// The page's text (the name, the subjects and the notes) has "&", "<" and
// ">" written as &amp; &lt; &gt;, so that whatever a subject holds shows as
// text and never becomes markup.  The head names the page's code page:
// without it a browser guesses, and guesses wrong for some texts (a line of
// accented small letters comes out as Hebrew, one of capitals as Cyrillic).
//
// Text file:
//   NAME / (empty)
//   per subject: n: SUBJECT
//   (empty) / (empty)
//   per subject: n: SUBJECT / the note as stored
//
// A note is one line of the list: its own line breaks are kept as stored.
#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr const char* kHtmlCharsetLine =
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1252\">";

// One subject as the table holds it (cp1252).
struct TExportSubject {
  std::string subject;
  std::string note;
};

QString ExportUpperCase(const QString& text);
std::string HtmlEscape(std::string_view text);

// Throw std::runtime_error when the name holds a character cp1252 cannot.
std::vector<std::string> HtmlExportLines(const QString& name, const std::vector<TExportSubject>& subjects);
std::vector<std::string> TextExportLines(const QString& name, const std::vector<TExportSubject>& subjects);

// The file's bytes: every line followed by CR LF.
std::string JoinExportLines(const std::vector<std::string>& lines);
// Replaces the file with the lines; "Cannot create file <path>" (with the
// reason) when it cannot be written.  A file that existed stays as it was
// when the new one cannot be written whole.
void WriteExportFile(const QString& path, const std::vector<std::string>& lines);

}  // namespace Quill
