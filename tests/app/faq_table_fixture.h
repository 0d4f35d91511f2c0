// The program's FAQ table made for a window test: quillmere.dat in a
// directory, with the subjects given.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>
#include <vector>

#include "access/faqschema.h"
#include "access/table.h"
#include "app/mainform.h"
#include "engine/base/fielddef.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "framework/fields.h"

namespace Quill {

struct TSubject {
  const char* faq;
  const char* subject;
  const char* note;
};

// The FAQ table in dir (access/faqschema.h, Subject of subjectSize, the
// primary index only) holding the subjects in order.
inline void MakeFaqTable(const QString& dir, const std::vector<TSubject>& subjects, int subjectSize = 100) {
  using namespace Dbbase;
  if (!VellumInitialized()) InitializeVellum();
  const std::string path = QFile::encodeName(dir + kDataFileName).toStdString();
  {
    std::vector<TFieldDefinition> f = Dbcomps::FaqTableFields(static_cast<std::uint8_t>(subjectSize));
    std::vector<Dbindx::TKeyDefinition> keys = Dbcomps::FaqTableKeys(false);
    Dbdata::TDataFile t;
    t.SetFileName(path);
    t.SetExclusive(true);
    t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 5, f.data(), 0, keys.data(), false);
  }
  Dbcomps::TVellumTable t;
  t.SetTableName(path);
  t.Open();
  for (const TSubject& s : subjects) {
    t.Append();
    t.FieldByName("FAQName")->SetAsString(s.faq);
    t.FieldByName("Subject")->SetAsString(s.subject);
    t.FieldByName("DateAdded")->SetAsString("12/1/2026");
    t.FieldByName("Note")->SetAsString(s.note);
    t.Post();
  }
  t.Close();
}

// Writes a whole file (faq.lst and the like); a file that cannot be
// written fails the test where it is read.
inline void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// The FAQ table with the subjects given, and faq.lst holding faqList.
inline void MakeFaqFiles(const QString& dir, const std::vector<TSubject>& subjects, const QByteArray& faqList) {
  MakeFaqTable(dir, subjects);
  WriteAll(dir + kFaqListName, faqList);
}

}  // namespace Quill
