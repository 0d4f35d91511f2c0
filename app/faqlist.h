// faq.lst: the names of the FAQs, one per line, in cp1252.
//
// Read: a line ends at CR, LF or CR LF; a last line without an end is still a
// name; an empty line is an empty name; nothing is sorted or merged.
// Write: every name followed by CR LF, the last one included.  The file is
// replaced atomically (written beside it, then renamed over it), so a crash
// or a full disk never leaves the user with a half-written or missing list.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

namespace Quill {

QStringList ParseFaqList(const std::string& bytes);
std::string FormatFaqList(const QStringList& names);  // throws for text cp1252 cannot hold

// Missing file: empty list.  Throws std::runtime_error when the file exists
// but cannot be read.
QStringList ReadFaqList(const QString& path);
// Throws std::runtime_error (with the reason) when the file cannot be written;
// the previous file is then left as it was.
void WriteFaqList(const QString& path, const QStringList& names);

}  // namespace Quill
