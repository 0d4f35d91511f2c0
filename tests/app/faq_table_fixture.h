// The program's FAQ table made for a window test: quillmere.dat in a
// directory, with the subjects given.
#pragma once

#include <QFile>
#include <QString>

#include <string>
#include <vector>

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

// The FAQ table in dir (Subject string subjectSize, DateAdded, Note memo,
// FAQName string 50, Auto auto-increment with the primary index) holding
// the subjects in order.
inline void MakeFaqTable(const QString& dir, const std::vector<TSubject>& subjects, int subjectSize = 100) {
  using namespace Dbbase;
  if (!VellumInitialized()) InitializeVellum();
  const std::string path = QFile::encodeName(dir + kDataFileName).toStdString();
  {
    std::vector<TFieldDefinition> f(5);
    const char* names[] = {"Subject", "DateAdded", "Note", "FAQName", "Auto"};
    const std::uint8_t types[] = {dtString, dtDate, dtBlob, dtString, dtInteger};
    for (int i = 0; i < 5; ++i) {
      f[static_cast<std::size_t>(i)].FieldNumber = static_cast<std::uint16_t>(i + 1);
      f[static_cast<std::size_t>(i)].FieldName = names[i];
      f[static_cast<std::size_t>(i)].DataType = types[i];
    }
    f[0].Size = static_cast<std::uint8_t>(subjectSize);
    f[2].SubType = stMemo;
    f[3].Size = 50;
    f[4].SubType = stAutoInc;
    Dbindx::TKeyDefinition key;
    key.KeyFields[0] = 5;
    key.KeyFieldCount = 1;
    key.KeyUnique = true;
    Dbdata::TDataFile t;
    t.SetFileName(path);
    t.SetExclusive(true);
    t.CreateDataFile(0, 0, 0, 0, false, "", "", 512, 5, f.data(), 0, &key, false);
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

}  // namespace Quill
